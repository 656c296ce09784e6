/*
 * Writes management log lines, either as given or formatted first. The formatting functions pass
 * their result down to the plain one, which asks the registry whether a source line should precede
 * the text.
 */
#include "kernel/mgmt/manager_log.h"

#include <cstdio>
#include <cstring>

#include "kernel/foundation/message_log.h"
#include "kernel/platform/registry.h"

namespace dunax::mgmt {

namespace {

constexpr const char* kDunaxKey = "SOFTWARE\\Corvane\\DUNAX";
constexpr const char* kTestMessagesValue = "DUNAXTestMessages";

// The registry is read for each log line, so a changed setting applies from the next one. A
// missing value or an exception counts as off.
bool test_messages() noexcept {
    try {
        const auto v = pal::reg::get_dword(kDunaxKey, kTestMessagesValue);
        return v && *v != 0;
    } catch (...) {
        return false;
    }
}

// The file name without its directory (after the last backslash or slash).
const char* base_name(const char* path) noexcept {
    if (!path) return "";
    const char* b = path;
    for (const char* p = path; *p; ++p)
        if (*p == '\\' || *p == '/') b = p + 1;
    return b;
}

}  // namespace

void log_text(const char* file, const char* function, int32_t line, const char* text) noexcept {
    if (!text) text = "";
    if (test_messages()) {
        char prefix[kLogPrefixChars];
        // Length is that of the whole text, even when this prefix is cut to its buffer.
        std::snprintf(prefix, sizeof prefix, "%s Line:%d %s Length:%d", base_name(file), line,
                      function ? function : "", static_cast<int>(std::strlen(text)));
        log::message(kManagerLogName, prefix);
    }
    log::message(kManagerLogName, text);
}

void log_vformat(const char* file, const char* function, int32_t line, const char* format,
                 va_list args) noexcept {
    char text[kLogTextChars];
    // Keeps the text empty when format is null.
    text[0] = '\0';
    if (format) std::vsnprintf(text, sizeof text, format, args);
    log_text(file, function, line, text);
}

void log_format(const char* file, const char* function, int32_t line, const char* format, ...) noexcept {
    va_list ap;
    va_start(ap, format);
    // args is used up by this call, and va_end stays with the function that started the list.
    log_vformat(file, function, line, format, ap);
    va_end(ap);
}

}  // namespace dunax::mgmt
