// The server steps of DUNAX_SERVER_INIT and EXIT (the runtime runs them, see
// kernel/runtime/runtime.cpp) and the server identity.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dunax/dunax_server.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/diag_hooks.h"
#include "kernel/foundation/identity.h"
#include "kernel/foundation/message_log.h"
#include "kernel/foundation/name_field.h"
#include "kernel/foundation/node_name.h"
#include "kernel/foundation/status.h"
#include "kernel/platform/registry.h"
#include "kernel/server/file_version.h"
#include "kernel/server/server_state.h"
#include "kernel/server/startup.h"
#include "kernel/server/transport_link.h"

namespace dunax::server {

namespace {

inline constexpr char kRegistryKey[] = "SOFTWARE\\Corvane\\DUNAX";
inline constexpr char kQueueLimitValue[] = "DUNAXQueueLimit";
inline constexpr char kShutOwnNodeOnlyValue[] = "DUNAXShutOwnNodeOnly";
// The store-and-forward shutdown helper runs under this name and has no
// service of its own to check.
inline constexpr char kShutdownHelper[] = "dunax_sf_shutdown";

void upper_into(char (&dst)[DUNAX_NAME_LEN], const char* src) {
    std::memset(dst, 0, DUNAX_NAME_LEN);
    for (int i = 0; i < DUNAX_NAME_LEN - 1 && src[i]; ++i)
        dst[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(src[i])));
}

// The name at most 32 characters long, as the warnings print it.
std::string cut32(const char* s) { return util::name_text(s, 32); }

// Returns false when the message log that is to carry the warning cannot
// be started (its codes are then in blk).
bool warn_if_service_undefined(const char* service, DUNAX_ERRBLK* blk) {
    const link::ServiceCheck r = link::check_service(service);
    if (r == link::ServiceCheck::Defined) return true;
    if (!log::start(service, blk)) return false;
    const std::string text = r == link::ServiceCheck::Unverifiable
                                 ? "Warning: Unable to verify if service " + cut32(service) + " is defined.\n"
                                 : "Warning: Service not defined --> " + cut32(service) + "\n";
    // Which database was asked, for whoever reads the log.
    const std::string context = "(services file " + link::services_file() + ")\n";
    log_text(service, text + context);
    return true;
}

void report_library_file(const char* service) {
    const std::string path = library_file_path();
    if (path.empty() || !diag_hooks::logging_on()) return;
    int32_t v[4] = {0, 0, 0, 0};
    if (product_version(path.c_str(), &v[0], &v[1], &v[2], &v[3]) == kVersionFail) return;
    char head[1200];
    std::snprintf(head, sizeof head, "Info: Path for dunax.dll is [%s v%d.%d.%d.%d]. ", path.c_str(),
                  v[0], v[1], v[2], v[3]);
    log_text(service, std::string(head) + cut32(service) + "\n");
}

}  // namespace

bool start_checks(int32_t kind, const char* service, const DUNAX_ADDRESS* address, DUNAX_ERRBLK* blk) {
    if (!service || !*service || strnlen(service, DUNAX_NAME_LEN) >= DUNAX_NAME_LEN) {
        push(blk, err::SRV_BAD_SERVICE_NAME);
        return false;
    }
    if (!address || !address->service[0]) {
        push(blk, err::SRV_BAD_ADDRESS_BUFFER);
        return false;
    }
    identity::set_server_kind(kind);
    set_server_name(address->service);

    // A service missing from the services database only warns here; its
    // listener then fails below.
    return std::strcmp(service, kShutdownHelper) == 0 || warn_if_service_undefined(service, blk);
}

void start_identity(const char* service, DUNAX_ADDRESS* address) {
    DUNAX_ADDRESS me{};
    char node[DUNAX_NAME_LEN] = {};
    if (!link::node_name(node)) std::memcpy(node, identity::application_address().node, DUNAX_NAME_LEN);
    upper_into(me.node, node);
    upper_into(me.service, service);
    identity::set_server_address(me);
    *address = me;

    // Without DUNAXDEF no node name file is read: the server's identity is
    // then the machine's host name, which may not be the node's configured
    // name. Said, not kept silent.
    const char* def = std::getenv("DUNAXDEF");
    if ((!def || !*def) && node::name_is_host_name()) {
        const std::string text = "Warning: DUNAXDEF is not set, so no node name file was read: " + cut32(service) +
                                 " runs under the host name " + util::name_text(me.node) + "\n";
        std::fputs(text.c_str(), stderr);
        log_text(service, text);
    }

    const auto limit = pal::reg::get_dword(kRegistryKey, kQueueLimitValue);
    set_queue_limit(limit ? static_cast<int32_t>(*limit) : 0);
    const auto own_node_only = pal::reg::get_dword(kRegistryKey, kShutOwnNodeOnlyValue);
    set_shut_own_node_only(!own_node_only || *own_node_only != 0);
}

void start_queues(const char* service, DUNAX_ERRBLK* blk) {
    if (!server_mutex_create()) push(blk, err::SRV_MUTEX_CREATE_FAILED);
    report_library_file(service);
    // No-write mode is off in this library: nothing to set up for it.
}

void stop(DUNAX_ERRBLK* blk) noexcept {
    if (!server_mutex_destroy()) push(blk, err::SRV_MUTEX_DESTROY_FAILED);
}

void adopt_identity(const DUNAX_ADDRESS* address) noexcept {
    if (!address || !address->node[0] || !address->service[0]) return;
    const DUNAX_ADDRESS cur = identity::server_address();
    if (cur.node[0] || cur.service[0]) return;
    DUNAX_ADDRESS a = *address;
    a.node[DUNAX_NAME_LEN - 1] = a.service[DUNAX_NAME_LEN - 1] = '\0';
    identity::set_server_address(a);
}

}  // namespace dunax::server
