// The tokenizer: splits a text at delimiters, optionally honouring double
// quotes. Its result is one process-wide array, kept until the next call by
// any thread; every call takes the tokenizer mutex (util::parsebuf_mutex()).
#pragma once

#include <cstdint>

namespace dunax::tok {

// Splits text at any of ndelims delimiters (one after the other, each
// NUL-terminated); with quoting, delimiters inside double quotes do not
// count and a quoted token loses its quotes. *out receives the array (null
// when there are no tokens), *count their number, *error 0. Any of the out
// pointers may be null.
void split(const char* text, char*** out, int32_t* count, int32_t ndelims, const char* delims,
           bool quoting, int32_t* error) noexcept;

// The same with the mutex held around the call; *error is -1 (and nothing
// else is written) when it cannot be taken.
void split_locked(const char* text, char*** out, int32_t* count, int32_t ndelims,
                  const char* delims, bool quoting, int32_t* error) noexcept;

}  // namespace dunax::tok
