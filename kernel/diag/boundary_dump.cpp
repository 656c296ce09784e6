// Exported operations: raw dumps.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dunax/dunax_diag.h"
#include "kernel/diag/dump.h"
#include "kernel/foundation/boundary.h"

using namespace dunax;
namespace bd = dunax::boundary;

namespace {
void copy_out(const std::string& text, char* out, int32_t size) {
    // Without a buffer, or with a size of 0 or less, nothing is written, not even a terminator.
    if (!out || size <= 0) return;
    // One place is kept for the terminator: with size 8 and a text of 20 characters, 7 are copied
    // and out[7] ends them.
    const size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}
}  // namespace

extern "C" {

DUNAX_API void DUNAX_DAL_HEXDUMP(const char* title, const void* bytes, int32_t count, char* out,
                                 int32_t size) noexcept {
    bd::enter_plain(
        [&] { copy_out(diag::hex_dump(title, static_cast<const uint8_t*>(bytes), count), out, size); });
}

DUNAX_API void DUNAX_DAL_ASCDUMP(const char* title, const void* bytes, int32_t count, char* out,
                                 int32_t size) noexcept {
    bd::enter_plain(
        [&] { copy_out(diag::asc_dump(title, static_cast<const uint8_t*>(bytes), count), out, size); });
}

DUNAX_API void DUNAX_DAL_DUMP(const void* bytes, int32_t count) noexcept {
    bd::enter_plain([&] {
        const std::string text = diag::byte_dump(static_cast<const uint8_t*>(bytes), count);
        // Written by its length, so nothing in the text is taken as a format or as an end.
        std::fwrite(text.data(), 1, text.size(), stdout);
    });
}

}  // extern "C"
