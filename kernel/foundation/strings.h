// String helpers: trimming, case, conversion and line ends. The exported
// string operations are thin entries over these; code inside the library
// calls these directly.
#pragma once

#include <cstdint>

namespace dunax::str {

// Cuts blanks (space and control characters) off the end of the first
// length characters of text (never past its terminator). Null or length <= 0:
// nothing.
void trim_end(char* text, int32_t length) noexcept;

// Removes blanks from both ends of text, in place. Null stays null.
char* trim(char* text) noexcept;

// Copies text without white space at either end into dest, at most n
// characters and the NUL. Null text or n <= 0 gives an empty dest; null
// dest is returned as it is.
char* trim_copy(const char* text, int32_t n, char* dest) noexcept;

// Removes every blank, in place, unless that would leave the text empty
// (then it stays as it is).
char* pack(char* text) noexcept;

// Case in place (null stays null), and into dest (null text or dest:
// dest returned untouched).
char* upper(char* text) noexcept;
char* lower(char* text) noexcept;
char* upper_copy(const char* text, char* dest) noexcept;
char* lower_copy(const char* text, char* dest) noexcept;

// Converts text (blanks around it allowed; decimal, 0x hex or 0 octal) to
// an int32 in *value. *error: 0 converted, -1 no text or only blanks, -2
// characters left over or nothing converted, ERANGE beyond int32, ENOMEM
// out of memory. *value is written only on success; error may be null.
void to_int32(const char* text, int32_t* value, int32_t* error) noexcept;

// A final "\r\n" of text becomes "\n" (keep_lf) or is removed. Null text
// gives a newly allocated "No English error message text found\n" (the
// caller frees it; null when out of memory).
char* filter_crlf(char* text, bool keep_lf) noexcept;

}  // namespace dunax::str
