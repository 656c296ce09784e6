#include "kernel/transport/security.h"

#include "kernel/platform/process.h"

namespace dunax::transport::security {

namespace {
// Base64 of "N/A": the credential sent when the authorized users file names
// none for this account.
constexpr const char* kDefaultCredential = "Ti9B";
// The domain of an account that has none.
constexpr const char* kNoDomain = "  ";
}  // namespace

void load_socket_security_list() noexcept {}

bool socket_security_allows(uint32_t) noexcept { return true; }

int32_t own_security_mode() noexcept { return 0; }

std::string own_user_name() {
    auto u = dunax::pal::env("USER");
    return u ? *u : std::string();
}

std::string own_domain() { return kNoDomain; }

std::string own_credential() { return kDefaultCredential; }

bool authenticate_as_client(int32_t, DUNAX_ERRBLK*) noexcept { return true; }

bool authenticate_as_server(const DUNAX_ADDRESS&, int32_t) noexcept { return true; }

bool authenticate_user(const DUNAX_ADDRESS&, const char*, const char*, const char*) noexcept {
    return true;
}

bool peer_may_request(const DUNAX_ADDRESS&) noexcept { return true; }

void release_peer(const DUNAX_ADDRESS&) noexcept {}

}  // namespace dunax::transport::security
