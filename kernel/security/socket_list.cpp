/*
 * Filters inbound IPv4 peers by a list of address patterns. load() reads the registry, has parse()
 * build a fresh list and swaps it in under g_mu; allows() then matches each address against the
 * kept list. Log lines are gathered in a vector and recorded after the lock is released. A null or
 * empty list admits every address, so filtering starts only once at least one pattern has been
 * accepted.
 */
#include "kernel/security/socket_list.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "kernel/foundation/diag_hooks.h"
#include "kernel/platform/registry.h"

namespace dunax::security::socket_list {

namespace {

constexpr const char* kKey = "SOFTWARE\\Corvane\\DUNAX";
constexpr const char* kCategory = "SOCKET";
constexpr int32_t kEntry = 1018;

std::mutex g_mu;
List* g_list = nullptr;  // guarded by g_mu; replaced at every load

// Formats into a 600-byte buffer, so a longer line is cut to 599 characters.
#define DX_TEXT(...)                                  \
    [&] {                                             \
        char buf_[600];                               \
        std::snprintf(buf_, sizeof buf_, __VA_ARGS__); \
        return std::string(buf_);                     \
    }()

// Returns how many numbers were read, or a negative value for text that ends before the first.
// Text after the fourth number is ignored and ranges are not checked; a number above 255 equals no
// byte.
int four_numbers(const std::string& s, int (&b)[4]) {
    return std::sscanf(s.c_str(), "%d.%d.%d.%d", &b[0], &b[1], &b[2], &b[3]);
}

void to_diagnostics(const std::vector<std::string>& log) {
    // The line goes through "%s" because it can hold registry text, in which a percent sign must
    // not act as a format.
    for (const std::string& l : log) diag_hooks::record(kCategory, kEntry, "%s", l.c_str());
}

}  // namespace

List parse(std::optional<uint32_t> allows, const std::vector<std::string>& strings,
           std::vector<std::string>* log) {
    List out;
    std::vector<std::string> items;
    if (allows && !strings.empty()) {
        // Each "#" of the first string ends a pattern; the strings after it
        // follow, and the first empty one ends the list.
        const std::string& first = strings[0];
        size_t start = 0;
        for (;;) {
            size_t hash = first.find('#', start);
            items.push_back(first.substr(start, hash == std::string::npos ? std::string::npos
                                                                          : hash - start));
            if (hash == std::string::npos) break;
            start = hash + 1;
        }
        for (size_t i = 1; i < strings.size(); ++i) items.push_back(strings[i]);
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i].empty()) {
                items.resize(i);
                break;
            }
    }
    for (const std::string& s : items) {
        int b[4];
        if (four_numbers(s, b) == 4) {
            out.patterns.push_back(s);
        } else {
            // The item number is the count of patterns accepted so far, not the position: a bad
            // item after two good ones is logged as 2.
            log->push_back(DX_TEXT("Socket security read and REJECTED item %d: [%s].  Incorrect format.",
                                   static_cast<int>(out.patterns.size()), s.c_str()));
        }
    }
    if (!out.patterns.empty()) {
        log->push_back(DX_TEXT("Socket security read %d entries", static_cast<int>(out.patterns.size())));
        for (size_t i = 0; i < out.patterns.size(); ++i)
            log->push_back(DX_TEXT("Socket security using valid string %d=%s", static_cast<int>(i + 1),
                                   out.patterns[i].c_str()));
    }
    // An absent value gives false, but the list is then empty too, and an empty list admits
    // everyone.
    out.allows = allows && *allows != 0;
    if (out.patterns.empty()) log->push_back("Warning: could not read in socket security list.");
    return out;
}

void load() noexcept {
    std::vector<std::string> log;
    List* list = nullptr;
    try {
        std::optional<uint32_t> allows = pal::reg::get_dword(kKey, "DUNAXSocketSecurityAllows");
        if (!allows) {
            // The value may also be stored as binary. Up to four bytes are read, lowest first: 01
            // 00 gives 1 and 00 01 gives 256. An empty one gives 0, which still counts as present.
            if (auto bin = pal::reg::get_binary(kKey, "DUNAXSocketSecurityAllows")) {
                uint32_t v = 0;
                for (size_t i = 0; i < bin->size() && i < 4; ++i) v |= uint32_t((*bin)[i]) << (8 * i);
                allows = v;
            }
        }
        std::vector<std::string> strings;
        if (allows) {
            if (auto ms = pal::reg::get_multi_string(kKey, "DUNAXSocketSecurityList")) strings = *ms;
        }
        list = new List(parse(allows, strings, &log));
    } catch (...) {
        // Lines from the failed attempt are dropped. Adding the new ones may throw as well, hence
        // the inner try in this noexcept function.
        log.clear();
        try {
            log.push_back("Error: Could not create socket security list!  Using NULL list.");
            log.push_back("Warning: could not read in socket security list.");
        } catch (...) {
        }
        list = nullptr;
    }
    {
        // The old list is deleted under the lock because allows() reads it under the same one.
        std::lock_guard lk(g_mu);
        delete g_list;
        g_list = list;
    }
    to_diagnostics(log);
}

bool allows(const List& list, uint32_t addr_net, std::vector<std::string>* log) {
    if (list.patterns.empty()) return true;
    uint8_t peer[4];
    // In network order the first byte in memory is the first number of the address, so peer[0]
    // pairs with b[0].
    std::memcpy(peer, &addr_net, 4);
    bool matched = false;
    for (const std::string& p : list.patterns) {
        int b[4];
        int n = four_numbers(p, b);
        if (n != 4) {
            log->push_back(DX_TEXT("Socket security error: only read %d of 4 values.", n < 0 ? 0 : n));
            continue;
        }
        bool all = true;
        for (int i = 0; i < 4 && all; ++i) all = b[i] < 0 || b[i] == peer[i];
        if (all) {
            matched = true;
            break;
        }
    }
    // The flag sets the meaning of a match: when true, a match admits and the rest are refused;
    // when false, a match refuses and the rest are admitted.
    return matched ? list.allows : !list.allows;
}

bool allows(uint32_t addr_net) noexcept {
    try {
        std::vector<std::string> log;
        bool ok;
        {
            // Held for the whole match, since load() may delete the list as soon as the lock is
            // free.
            std::lock_guard lk(g_mu);
            ok = !g_list || allows(*g_list, addr_net, &log);
        }
        to_diagnostics(log);
        return ok;
    } catch (...) {
        // A failure while matching or logging refuses the peer.
        return false;
    }
}

}  // namespace dunax::security::socket_list
