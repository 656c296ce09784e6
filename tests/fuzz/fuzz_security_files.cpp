// Arbitrary bytes as the denied-clients and authorized-users files: the
// readers must stay within the text, never hand out more than the capacity
// asked for, and agree with the pattern rule on the names they were given.
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "kernel/security/files.h"

using namespace dunax;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > fuzz::kMaxInput || size < 2) return 0;
    // The first byte picks a capacity, the next line names the account.
    const size_t capacity = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t nl = rest.find('\n');
    const std::string_view who = rest.substr(0, nl == std::string_view::npos ? 0 : nl);
    const std::string_view text = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    const size_t blank = who.find(' ');
    const std::string_view first = who.substr(0, blank);
    const std::string_view second = blank == std::string_view::npos ? std::string_view() : who.substr(blank + 1);

    const std::string c = security::files::credential_from(text, first, second, capacity);
    if (capacity < 5 ? !c.empty() : c.size() > capacity - 1) fuzz::broken("credential beyond the capacity");
    if (c != "Ti9B" && !c.empty() && text.find(c) == std::string_view::npos)
        fuzz::broken("a credential that is not in the file");

    const bool denied = security::files::denied_by(text, first, second);
    if (text.empty() && denied) fuzz::broken("an empty file denies");
    // A line of the names themselves (short enough to be read whole) denies them.
    if (!first.empty() && !second.empty() && first.size() <= 32 && second.size() <= 32 &&
        first.find_first_of(" \t\r\n") == std::string_view::npos &&
        second.find_first_of(" \t\r\n") == std::string_view::npos) {
        std::string own(first);
        own += ' ';
        own += second;
        own += '\n';
        own.append(text);
        if (!security::files::denied_by(own, first, second)) fuzz::broken("own names not denied");
    }
    return 0;
}
