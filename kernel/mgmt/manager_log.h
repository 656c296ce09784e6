// The management log lines: written to the message log under the name
// "DUNAXManager", with a line naming their source first when the registry
// value "DUNAXTestMessages" is nonzero.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace dunax::mgmt {

constexpr const char* kManagerLogName = "DUNAXManager";
constexpr std::size_t kLogTextChars = 2048;    // formatted text, with its NUL
constexpr std::size_t kLogPrefixChars = 1024;  // the source line, with its NUL

// Writes text as it is (no format).
void log_text(const char* file, const char* function, int32_t line, const char* text) noexcept;
// Formats into 2048 characters (longer text is cut) and writes it.
void log_vformat(const char* file, const char* function, int32_t line, const char* format,
                 va_list args) noexcept __attribute__((format(printf, 4, 0)));
void log_format(const char* file, const char* function, int32_t line, const char* format, ...) noexcept
    __attribute__((format(printf, 4, 5)));

}  // namespace dunax::mgmt
