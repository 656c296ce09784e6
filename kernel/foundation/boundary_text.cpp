// The exported string helpers and the tokenizer. None has a status block;
// an exception (none is expected) returns the text pointer the caller gave
// or leaves the outputs as they were.
#include "dunax/dunax_utils.h"
#include "kernel/foundation/boundary.h"
#include "kernel/foundation/strings.h"
#include "kernel/foundation/tokenizer.h"

namespace {

namespace bd = dunax::boundary;
namespace str = dunax::str;
namespace tok = dunax::tok;

}  // namespace

extern "C" {

// Works in the caller's buffer and gives no result; dunax_trimBlanksEx does the same trim for
// callers that want the pointer back.
DUNAX_API void dunax_trimblanks(char* text, int32_t length) noexcept {
    bd::enter_plain([&] { str::trim_end(text, length); });
}

DUNAX_API char* dunax_trimBlanksEx(char* text, int32_t length) noexcept {
    return bd::enter_plain(text, [&] {
        str::trim_end(text, length);
        // The end is trimmed in place, so the start of the text, and with it the returned pointer,
        // stays the same.
        return text;
    });
}

// Returns the pointer that str::trim gives, and the caller's own text only as the fallback.
// Callers should go on with the result.
DUNAX_API char* dunax_lefttrim(char* text) noexcept {
    return bd::enter_plain(text, [&] { return str::trim(text); });
}

DUNAX_API char* dunax_lefttrim_r(const char* text, int32_t n, char* dest) noexcept {
    // The fallback is dest, not text: the source is const and the result belongs in the caller's
    // second buffer. The other copying variants, dunax_upper_r and dunax_lower_r, follow the same
    // rule.
    return bd::enter_plain(dest, [&] { return str::trim_copy(text, n, dest); });
}

DUNAX_API char* dunax_leftpack(char* text) noexcept {
    return bd::enter_plain(text, [&] { return str::pack(text); });
}

DUNAX_API char* dunax_upper(char* text) noexcept {
    return bd::enter_plain(text, [&] { return str::upper(text); });
}

DUNAX_API char* dunax_lower(char* text) noexcept {
    return bd::enter_plain(text, [&] { return str::lower(text); });
}

DUNAX_API char* dunax_upper_r(const char* text, char* dest) noexcept {
    return bd::enter_plain(dest, [&] { return str::upper_copy(text, dest); });
}

DUNAX_API char* dunax_lower_r(const char* text, char* dest) noexcept {
    return bd::enter_plain(dest, [&] { return str::lower_copy(text, dest); });
}

// Reports through value and error only, so a caller must look at error before it uses value.
DUNAX_API void dunax_atoi(const char* text, int32_t* value, int32_t* error) noexcept {
    bd::enter_plain([&] { str::to_int32(text, value, error); });
}

// Both CRLF filters run the same routine and differ only in its last argument, true here and false
// in DUNAX_FILTER_ALL_CRLF.
DUNAX_API char* DUNAX_FILTER_CRLF(char* text) noexcept {
    return bd::enter_plain(text, [&] { return str::filter_crlf(text, true); });
}

DUNAX_API char* DUNAX_FILTER_ALL_CRLF(char* text) noexcept {
    return bd::enter_plain(text, [&] { return str::filter_crlf(text, false); });
}

DUNAX_API void dunax_parsebuf(const char* text, char*** out, int32_t* count, int32_t ndelims,
                              const char* delims, int32_t quoting, int32_t* error) noexcept {
    // Any nonzero quoting switches quoting on: 2 or -1 counts the same as 1.
    bd::enter_plain([&] { tok::split(text, out, count, ndelims, delims, quoting != 0, error); });
}

// Takes the same arguments as dunax_parsebuf and differs only in going through split_locked
// instead of split.
DUNAX_API void dunax_parsebuf_wrapper(const char* text, char*** out, int32_t* count,
                                      int32_t ndelims, const char* delims, int32_t quoting,
                                      int32_t* error) noexcept {
    bd::enter_plain(
        [&] { tok::split_locked(text, out, count, ndelims, delims, quoting != 0, error); });
}

}  // extern "C"
