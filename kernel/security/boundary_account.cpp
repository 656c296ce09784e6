// The exported account helpers.
#include <cstring>
#include <string>

#include "dunax/dunax_security.h"
#include "kernel/foundation/boundary.h"
#include "kernel/security/account.h"

using namespace dunax;
namespace bd = dunax::boundary;

namespace {

// Writes s into buffer of cap bytes: at most cap - 1 characters and the NUL.
size_t put(char* buffer, size_t cap, const std::string& s) {
    // cap must be at least 1, or cap - 1 would wrap around; both callers rule out 0 first.
    const size_t n = std::min(s.size(), cap - 1);
    std::memcpy(buffer, s.data(), n);
    buffer[n] = '\0';
    return n;
}

}  // namespace

extern "C" {

DUNAX_API void DUNAX_SERVER_GET_USERNAME(char* buffer, uint32_t* len) noexcept {
    bd::enter_plain(0, [&] {
        // *len is the capacity on entry and the length without the NUL on return: with 5 and the
        // name "operator", the buffer gets "oper" and *len becomes 4. On these early returns
        // nothing is written.
        if (!buffer || !len || *len == 0) return 0;
        buffer[0] = '\0';
        *len = static_cast<uint32_t>(put(buffer, *len, security::account::user()));
        return 0;
    });
}

DUNAX_API void DUNAX_SERVER_GET_DOMAIN(char* buffer, int32_t len) noexcept {
    bd::enter_plain(0, [&] {
        if (!buffer || len <= 0) return 0;
        buffer[0] = '\0';
        // No length is handed back here, so a cut name cannot be told from a whole one.
        const size_t cap = std::min<size_t>(static_cast<size_t>(len), security::account::kFieldLen);
        put(buffer, cap, security::account::domain());
        return 0;
    });
}

}  // extern "C"
