/*
 * Splits one string into arguments in a single scan from left to right. Each pass of the outer
 * loop builds one argument, while the inner loop consumes backslash runs, quotes and plain
 * characters until it meets a blank outside quotes.
 */
#include "kernel/mgmt/command_line.h"

namespace dunax::mgmt {

std::vector<std::string> split_command_line(const std::string& s) {
    std::vector<std::string> out;
    const size_t n = s.size();
    size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (i < n && blank(s[i])) ++i;
    while (i < n) {
        std::string arg;
        bool quoted = false, had_quotes = false;
        while (i < n) {
            const char c = s[i];
            if (blank(c) && !quoted) break;
            if (c == '\\') {
                size_t k = 0;
                while (i + k < n && s[i + k] == '\\') ++k;
                // Three backslashes and a quote give k = 3: one backslash and a literal quote are
                // appended, and i moves past all four characters.
                if (i + k < n && s[i + k] == '"') {
                    arg.append(k / 2, '\\');
                    if (k % 2) {
                        arg += '"';
                        i += k + 1;
                    } else {
                        i += k;  // the quote is read next
                    }
                } else {
                    arg.append(k, '\\');
                    i += k;
                }
                continue;
            }
            if (c == '"') {
                had_quotes = true;
                if (quoted && i + 1 < n && s[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
                continue;
            }
            arg += c;
            ++i;
        }
        // had_quotes keeps an argument that was written as an empty pair of quotes.
        if (!arg.empty() || had_quotes) out.push_back(std::move(arg));
        while (i < n && blank(s[i])) ++i;
    }
    return out;
}

}  // namespace dunax::mgmt
