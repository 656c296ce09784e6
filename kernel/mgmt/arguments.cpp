/*
 * Reads settings out of a component's command line and rewrites single options in it. The
 * store-and-forward parser splits the arguments at blanks and lets the kind of executable decide
 * what each word means. The OPC DA parser finds option names by substring search, hands out
 * pointers into the caller's text and then cuts that text into terminated pieces. The option
 * setter builds a new text instead. The last "-tcpservice" copy and the last text made are
 * process-wide, replaced under one mutex, so a pointer to either lasts until a later call replaces
 * it.
 */
#include "kernel/mgmt/arguments.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/foundation/codes.h"

namespace dunax::mgmt {

namespace {

// ---- store-and-forward settings ---------------------------------------------

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII letters only, whatever the locale. A null b matches nothing, which is how a null skip1 or
// skip2 comes to skip no word.
bool ieq(std::string_view a, const char* b) {
    if (!b) return false;
    const std::string_view bv(b);
    if (a.size() != bv.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(bv[i])) return false;
    return true;
}

// The decimal prefix of a word as the C library reads it (sign allowed,
// none is 0), held to the range of 32 bits.
int64_t leading_number(std::string_view w) {
    // "12ab" gives 12, "-5x" gives -5 and "abc" gives 0, so a word without leading digits fails
    // every "greater than" test below.
    size_t i = 0;
    bool neg = false;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) neg = w[i++] == '-';
    int64_t v = 0;
    for (; i < w.size() && w[i] >= '0' && w[i] <= '9'; ++i) {
        v = v * 10 + (w[i] - '0');
        // Holds v at 2147483648 once it passes the range, so further digits cannot overflow 64
        // bits. One above INT32_MAX is kept because its negative is exactly INT32_MIN; the last
        // line brings the positive case down to INT32_MAX.
        if (v > INT32_MAX) v = int64_t{INT32_MAX} + 1;
    }
    v = neg ? -v : v;
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v;
}

// Cuts a word longer than N - 1 characters and terminates the field in either case. Bytes behind
// the terminator keep their old contents.
template <size_t N>
void copy_word(char (&field)[N], std::string_view w) {
    const size_t n = w.size() < N - 1 ? w.size() : N - 1;
    std::memcpy(field, w.data(), n);
    field[n] = '\0';
}

template <size_t N>
void set_one(char (&field)[N]) {
    field[0] = '1';
    field[1] = '\0';
}

enum class Kind { none, store, scanner, forward };

// ---- OPC DA options -----------------------------------------------------------

constexpr const char* kOptions[] = {"-tcpservice", "-opcserver", "-nodename",   "-nowrite",
                                    "-alternatenodename", "-wdtag", "-wdmaxtime", "-snfenabled",
                                    "-infinite", "-opchdanode", "-opchdaserver",
                                    "-historyrecoveryinterval", "-end"};

// A prefix is enough, since a value may follow its option name without a blank.
bool option_at(std::string_view text, size_t i) {
    for (const char* o : kOptions)
        if (text.substr(i).starts_with(o)) return true;
    return false;
}

// Where the value that starts at from ends: the first '-' that begins an
// option name, or the end.
size_t value_end(std::string_view text, size_t from) {
    // A hyphen inside a value does not end it: from 9, "-nodenamemy-host-nowrite" runs on past
    // "-host" and stops at "-nowrite". Blanks before the next option belong to the value.
    for (size_t i = from; i < text.size(); ++i)
        if (text[i] == '-' && option_at(text, i)) return i;
    return text.size();
}

// Guards the two pointers below, not the use of the texts by callers that already hold them.
std::mutex g_texts_mu;
char* g_tcp_service = nullptr;  // the last "-tcpservice" copy
char* g_set_result = nullptr;   // the last option text made

// A writable array because wdMaxTime is handed out as a plain char pointer. It is static and
// shared by all callers, so it must not be freed or changed.
char g_default_wd_max_time[] = "5";

// Uses malloc and returns null on failure, so it can be called outside a try block; the text is
// released with std::free.
char* new_text(std::string_view s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (!p) return nullptr;
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

}  // namespace

// Writes only the settings whose words are found, so the caller sets the defaults beforehand. A
// null component, settings, arguments or executable leaves everything as it was.
void parse_snf_arguments(const DUNAX_SERVER_COMPONENT* component, const char* skip1,
                         const char* skip2, DUNAX_SNF_SETTINGS* st) noexcept {
    if (!component || !st || !component->arguments || !component->executable) return;
    const char* exe = component->executable;
    // The name may stand anywhere in the path, in exactly this case; if several occur, the first
    // test in this order wins.
    const Kind kind = std::strstr(exe, "Dunax_sf_store")     ? Kind::store
                      : std::strstr(exe, "Dunax_sf_scanner") ? Kind::scanner
                      : std::strstr(exe, "Dunax_sf_forward") ? Kind::forward
                                                             : Kind::none;
    if (kind == Kind::none) return;
    // Bounds the scan to kMaxArgumentChars; a word that crosses the limit is cut there.
    const std::string_view args(component->arguments, strnlen(component->arguments, kMaxArgumentChars));
    // Views into the component's arguments, which must stay unchanged until the loop below is
    // done.
    std::vector<std::string_view> words;
    try {
        for (size_t i = 0; i < args.size();) {
            while (i < args.size() && args[i] == ' ') ++i;
            const size_t b = i;
            while (i < args.size() && args[i] != ' ') ++i;
            if (i > b) words.push_back(args.substr(b, i - b));
        }
    } catch (...) {
        // The function is noexcept and growing the list can throw. No setting has been written by
        // then.
        return;
    }
    // "Default" as skip2 switches that skip off.
    const bool skip2_default = ieq("Default", skip2);
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string_view w = words[i];
        if (ieq(w, skip1)) continue;
        // Unlike skip1, which drops a word entirely, skip2 only bars it from the branches that
        // test value; NOTAGINFO, DEVICE and MSGS are still recognised.
        const bool value = !ieq(w, "-infinity") && (skip2_default || !ieq(w, skip2));
        const bool has_next = i + 1 < words.size();
        switch (kind) {
        case Kind::store:
            if (ieq(w, "NOTAGINFO")) {
                set_one(st->storeNoTagInfo);
            } else if (!value) {
            } else if (ieq(w, "-MaxTimeInQueue")) {
                // Leaves the switch, not the loop: an option without a following word changes
                // nothing.
                if (!has_next) break;
                const int64_t v = leading_number(words[++i]);
                // Outside 1 to 8760 the setting becomes 72: "24" gives 24, "0" and "abc" give 72.
                // The ++i consumed the word, so it is not read again as a store value.
                st->maxTimeInQueue = v < 1 || v > 8760 ? 72 : static_cast<int32_t>(v);
            } else if (ieq(w, "-MaxQueueFileSize")) {
                if (!has_next) break;
                const int64_t v = leading_number(words[++i]);
                st->maxQueueFileSize = v < 0 || v > 1000000 ? 0 : static_cast<int32_t>(v);
            } else if (leading_number(w) > 3) {
                // The whole word is kept, not its number: "10abc" is stored as it stands. A later
                // match replaces an earlier one.
                copy_word(st->storeValue, w);
            }
            break;
        case Kind::scanner:
            if (ieq(w, "NOTAGINFO"))
                set_one(st->scannerNoTagInfo);
            else if (ieq(w, "DEVICE"))
                set_one(st->scannerDevice);
            else if (value && leading_number(w) > 3)
                copy_word(st->scannerValue, w);
            break;
        case Kind::forward:
            if (ieq(w, "MSGS")) {
                if (!has_next) break;
                const std::string_view n = words[++i];
                // "MSGS 1" keeps the old count, yet the 1 is consumed.
                if (leading_number(n) > 1) copy_word(st->forwardMsgCount, n);
            } else if (value && leading_number(w) > 5) {
                copy_word(st->forwardValue, w);
            }
            break;
        case Kind::none:
            break;
        }
    }
}

void parse_opcda_arguments(char* text, char** tcp_service, int32_t* write_flag, int32_t* snf_flag,
                           DUNAX_OPCDA_OPTIONS* o, int32_t* infinite_flag, DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    *write_flag = 1;
    *snf_flag = 0;
    *infinite_flag = 0;
    // An option that is absent keeps its null pointer, also when text is null.
    std::memset(o, 0, sizeof *o);
    if (!text) return;
    const std::string_view all(text);
    // Nothing after "-end" is read.
    const size_t stop = all.find("-end");
    const std::string_view t = all.substr(0, stop);
    struct Found {
        size_t at = std::string_view::npos;  // the option name
        size_t value = 0, end = 0;           // its value
    };
    // Takes the first occurrence, in exact case. The end is sought in the whole text, where "-end"
    // is itself an option name, so no value reaches past stop.
    auto find = [&](const char* name) {
        Found f;
        f.at = t.find(name);
        if (f.at != std::string_view::npos) {
            f.value = f.at + std::strlen(name);
            f.end = value_end(all, f.value);
        }
        return f;
    };
    auto present = [](const Found& f) { return f.at != std::string_view::npos; };
    const Found tcp = find("-tcpservice"), server = find("-opcserver"), node = find("-nodename"),
                nowrite = find("-nowrite"), alt = find("-alternatenodename"), wdtag = find("-wdtag"),
                wdmax = find("-wdmaxtime"), snf = find("-snfenabled"), inf = find("-infinite"),
                hda_node = find("-opchdanode"), hda_server = find("-opchdaserver"),
                recovery = find("-historyrecoveryinterval");
    if (present(tcp)) {
        // Copied before the text is cut, and outside the lock. If this fails, the text is
        // untouched and the earlier copy stays in place.
        char* copy = new_text(all.substr(tcp.value, tcp.end - tcp.value));
        if (!copy) {
            push(blk, err::GET_NO_MEMORY);
            return;
        }
        std::lock_guard lk(g_texts_mu);
        std::free(g_tcp_service);
        g_tcp_service = copy;
        if (tcp_service) *tcp_service = copy;
    }
    // Points just behind the option name, leading blanks included, and lives only as long as the
    // caller's text.
    auto value = [&](const Found& f) { return present(f) ? text + f.value : nullptr; };
    o->opcServer = value(server);
    o->nodeName = value(node);
    o->alternateNodeName = value(alt);
    o->wdTag = value(wdtag);
    // The time has meaning only beside a "-wdtag"; without one it stays null even if "-wdmaxtime"
    // is given.
    if (present(wdtag)) o->wdMaxTime = present(wdmax) ? value(wdmax) : g_default_wd_max_time;
    o->opcHdaNode = value(hda_node);
    o->opcHdaServer = value(hda_server);
    o->historyRecoveryInterval = value(recovery);
    if (present(nowrite)) *write_flag = 0;
    if (present(snf)) *snf_flag = 1;
    if (present(inf)) *infinite_flag = 1;
    // Every value becomes a terminated piece of the text: a terminator where
    // the option after it begins, and at the flags and the end mark.
    std::vector<size_t> cuts;
    // Positions are collected first and written last, so a failed allocation leaves the text
    // uncut. For "-nodenameA-nowrite" the value starts at 9 and both loops give 10; the repeated
    // cut does no harm, and nodeName reads "A".
    try {
        for (const Found* f : {&tcp, &server, &node, &alt, &wdtag, &wdmax, &hda_node, &hda_server, &recovery})
            if (present(*f) && f->end < all.size() && (f != &wdmax || present(wdtag))) cuts.push_back(f->end);
        for (const Found* f : {&nowrite, &snf, &inf})
            if (present(*f)) cuts.push_back(f->at);
        if (stop != std::string_view::npos) cuts.push_back(stop);
    } catch (...) {
        push(blk, err::GET_NO_MEMORY);
        return;
    }
    for (size_t c : cuts) text[c] = '\0';
}

// Returns a text owned by this module, valid until the next call gets as far as replacing it. With
// remove set, value may be null.
char* set_opcda_argument(const char* text, const char* option, const char* value, bool remove,
                         DUNAX_ERRBLK* blk) noexcept {
    if (!text || !*text || !option || !*option || (!remove && !value)) {
        push(blk, err::MGMT_OPTION_BAD_ARGUMENTS);
        return nullptr;
    }
    std::string result;
    try {
        // All work is done on copies, so text may be the string an earlier call returned: result
        // is complete before that string is freed.
        const std::string work(text);
        const std::string_view t(work);
        const size_t at = t.find(option);
        if (at == std::string_view::npos) {
            result = work;
            if (!remove) result.append(option).append(value);
        } else {
            // Option and value are joined without a blank. Setting "-nodename" to "B" turns
            // "-nodenameA-nowrite" into "-nodenameB-nowrite"; removing it leaves "-nowrite".
            // Blanks before the next option go with the old value.
            const size_t next = value_end(t, at + std::strlen(option));
            result.assign(t.substr(0, at));
            if (!remove) result.append(option).append(value);
            result.append(t.substr(next));
        }
    } catch (...) {
        push(blk, err::MGMT_OPTION_WORK_COPY_FAILED);
        return nullptr;
    }
    std::lock_guard lk(g_texts_mu);
    std::free(g_set_result);
    g_set_result = new_text(result);
    if (!g_set_result) push(blk, err::GET_NO_MEMORY);
    return g_set_result;
}

// Ends the life of every text handed out from here; the null pointers make a repeated call
// harmless.
void testing_free_argument_texts() noexcept {
    std::lock_guard lk(g_texts_mu);
    std::free(g_tcp_service);
    std::free(g_set_result);
    g_tcp_service = g_set_result = nullptr;
}

}  // namespace dunax::mgmt
