/*
 * Trims, packs, recases and converts NUL-terminated text, mostly in place in the caller's buffer.
 * Two ideas of a blank exist side by side: trim_end, trim and pack drop characters below 33,
 * control characters included, while trim_copy drops what isspace accepts. Characters are cast to
 * unsigned char first, because a negative char is not a valid argument for the ctype functions and
 * would count as below 33.
 */
#include "kernel/foundation/strings.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace dunax::str {

namespace {

// Space and control characters.
inline bool blank(char c) { return static_cast<unsigned char>(c) < 33; }

inline bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

constexpr const char* kNoText = "No English error message text found\n";

}  // namespace

void trim_end(char* text, int32_t length) noexcept {
    if (!text || length <= 0) return;
    // Only the first `length` characters, and never past the terminator.
    std::size_t n = strnlen(text, static_cast<std::size_t>(length));
    while (n > 0 && blank(text[n - 1])) text[--n] = '\0';
}

char* trim(char* text) noexcept {
    if (!text) return text;
    std::size_t len = std::strlen(text);
    std::size_t start = 0;
    while (start < len && blank(text[start])) ++start;
    std::size_t end = len;
    while (end > start && blank(text[end - 1])) --end;
    // Source and target overlap, hence memmove. For " ab " start is 1 and end is 3, so two
    // characters move down and the NUL lands at index 2.
    std::memmove(text, text + start, end - start);
    text[end - start] = '\0';
    return text;
}

char* trim_copy(const char* text, int32_t n, char* dest) noexcept {
    if (!dest) return dest;
    if (!text || n <= 0) {
        dest[0] = '\0';
        return dest;
    }
    std::size_t len = std::strlen(text);
    std::size_t start = 0;
    while (start < len && space(text[start])) ++start;
    std::size_t end = len;
    while (end > start && space(text[end - 1])) --end;
    std::size_t count = end - start;
    // The limit applies after trimming, so "ab cd" with n = 3 gives "ab " with its blank kept.
    // dest needs room for n + 1 characters.
    if (count > static_cast<std::size_t>(n)) count = static_cast<std::size_t>(n);
    std::memmove(dest, text + start, count);
    dest[count] = '\0';
    return dest;
}

char* pack(char* text) noexcept {
    if (!text) return text;
    // The first pass only counts, because the second overwrites the text and could not restore one
    // made of blanks alone.
    std::size_t w = 0;
    for (std::size_t r = 0; text[r]; ++r)
        if (!blank(text[r])) ++w;
    if (w == 0) return text;  // would become empty: left as it is
    w = 0;
    for (std::size_t r = 0; text[r]; ++r)
        if (!blank(text[r])) text[w++] = text[r];
    text[w] = '\0';
    return text;
}

char* upper(char* text) noexcept {
    if (text)
        for (char* p = text; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    return text;
}

char* lower(char* text) noexcept {
    if (text)
        for (char* p = text; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return text;
}

char* upper_copy(const char* text, char* dest) noexcept {
    if (!text || !dest) return dest;
    std::size_t i = 0;
    for (; text[i]; ++i) dest[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    dest[i] = '\0';
    return dest;
}

char* lower_copy(const char* text, char* dest) noexcept {
    if (!text || !dest) return dest;
    std::size_t i = 0;
    for (; text[i]; ++i) dest[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    dest[i] = '\0';
    return dest;
}

void to_int32(const char* text, int32_t* value, int32_t* error) noexcept {
    int32_t dummy = 0;
    if (!error) error = &dummy;
    *error = 0;
    if (!text || !*text) {
        *error = -1;
        return;
    }
    try {
        // trim() writes into its argument, so it works on a copy. Making the copy can throw, which
        // the handler below turns into ENOMEM.
        std::string copy(text);
        trim(copy.data());
        const char* s = copy.c_str();
        if (!*s) {  // nothing but blanks
            *error = -1;
            return;
        }
        char* end = nullptr;
        // strtol sets errno only on an error and never resets it, so an old value would look like
        // a range error.
        errno = 0;
        // Base 0 lets the prefix choose: "0x1F" gives 31 and "010" gives 8.
        long v = std::strtol(s, &end, 0);
        int range = errno;
        // The value is an int32: longs beyond it are a range error as well.
        if (!range && (v > INT32_MAX || v < INT32_MIN)) range = ERANGE;
        // Range comes first, so "99999999999x" reports ERANGE and not -2.
        if (range) {
            *error = range;
        } else if (end == s || *end != '\0') {
            // Nothing converted ("abc") counts as characters left over.
            *error = -2;
        } else if (value) {
            *value = static_cast<int32_t>(v);
        }
    } catch (...) {
        *error = ENOMEM;
    }
}

char* filter_crlf(char* text, bool keep_lf) noexcept {
    // Only this path allocates; otherwise the caller's own pointer comes back, so whether to free
    // the result depends on what was passed in.
    if (!text) return strdup(kNoText);
    char* crlf = std::strstr(text, "\r\n");
    if (crlf && crlf[2] == '\0') {
        if (keep_lf) {
            crlf[0] = '\n';
            crlf[1] = '\0';
        } else {
            crlf[0] = '\0';
        }
    }
    return text;
}

}  // namespace dunax::str
