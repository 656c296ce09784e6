/*
 * Turns command-line type names, library statuses and raw tag bytes into what the commands use and
 * print, and brackets the use of the library. The DataType that parse_type fills is what
 * value_text later needs to choose how many bytes to read and how to show them. Session reports a
 * failed start through print_failure, which, like status_text, has the library format the text and
 * strips its outer line breaks.
 */
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "cli.h"

namespace cli {

namespace {

constexpr int32_t kDefaultAsciiLength = 32;
constexpr int32_t kMaxAsciiLength = 4096;

// The cast matters: toupper is undefined for a negative char.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Lines of a formatted text without the empty first line.
std::string trimmed(const char* text) {
    // Null counts as empty, which lets callers pass a pointer the library left unset. Line breaks
    // inside the text stay.
    std::string s = text ? text : "";
    while (!s.empty() && (s.front() == '\n' || s.front() == '\r')) s.erase(s.begin());
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace

// Writes *out only on success, so a caller's default survives a bad name; a null out merely checks
// the text.
bool parse_type(const std::string& text, DataType* out) {
    DataType t;
    const std::string u = upper(text);
    if (u == "REAL")
        t = {DUNAX_TYPE_REAL, 4};
    else if (u == "DOUBLE")
        t = {DUNAX_TYPE_DOUBLE, 8};
    else if (u == "LONG")
        t = {DUNAX_TYPE_LONG, 4};
    else if (u == "SHORT")
        t = {DUNAX_TYPE_SHORT, 2};
    else if (u == "TIME")
        t = {DUNAX_TYPE_TIME, 8};
    else if (u == "ASCII")
        t = {DUNAX_TYPE_ASCII, kDefaultAsciiLength};
    else if (u.rfind("ASCII:", 0) == 0) {
        const std::string n = u.substr(6);
        // Five digits at most keep stoi within int. ASCII:00016 gives 16, while ASCII:5000 passes
        // here and fails the limit of 4096 below.
        if (n.empty() || n.size() > 5 || !std::all_of(n.begin(), n.end(), ::isdigit)) return false;
        const int len = std::stoi(n);
        if (len < 1 || len > kMaxAsciiLength) return false;
        t = {DUNAX_TYPE_ASCII, len};
    } else {
        return false;
    }
    if (out) *out = t;
    return true;
}

Session::Session(const Options& opt) {
    // The process id keeps programs running at the same time apart, as in CLI_4321.
    std::string name = opt.app_name.empty() ? "CLI_" + std::to_string(getpid()) : opt.app_name;
    DUNAX_ERRBLK blk;
    DUNAX_CLIENT_INIT(name.c_str(), &blk);
    if (blk.code[0] > 0) {
        print_failure("starting the library", blk);
        // ok_ stays false, so the destructor does not stop a library that never started.
        return;
    }
    // Nothing is in flight when this short-lived program ends.
    DUNAX_CLIENT_DISCONNECT_TIME(0);
    ok_ = true;
}

Session::~Session() {
    if (!ok_) return;
    DUNAX_ERRBLK blk;
    DUNAX_CLIENT_EXIT(&blk);
}

void print_failure(const std::string& what, const DUNAX_ERRBLK& blk) {
    char* text = nullptr;
    DUNAX_ERRBLK st;
    DUNAX_CLIENT_FMTBLK("dunax_cli", &blk, &text, &st);
    std::fprintf(stderr, "dunax_cli: %s failed:\n", what.c_str());
    if (text && *text) {
        std::fprintf(stderr, "%s\n", trimmed(text).c_str());
    } else {
        // Without a formatted text the raw pairs are printed, up to the -1 that ends a block which
        // is not full.
        for (int i = 0; i < DUNAX_ERRBLK_ENTRIES && blk.code[i] != -1; ++i)
            std::fprintf(stderr, "(%d, %d)\n", blk.facility[i], blk.code[i]);
    }
}

std::string status_text(const DUNAX_TAG_STATUS& st) {
    if (st.status == 0) return "good";
    char* text = nullptr;
    DUNAX_ERRBLK blk;
    DUNAX_CLIENT_FMTSTS("dunax_cli", 1, &st, &text, &blk);
    // The labels take 25 characters and three int values at most 11 each, so 58 and the NUL fit.
    char nums[96];
    std::snprintf(nums, sizeof nums, "status=%d facility=%d driver=%d", st.status, st.facility, st.driver);
    std::string t = trimmed(text);
    return t.empty() ? std::string(nums) : std::string(nums) + " (" + t + ")";
}

std::string time_text(const DUNAX_TIMESTAMP& ts) {
    const std::time_t secs = static_cast<std::time_t>(ts.seconds);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    // strftime returns the length written, where the fraction is appended. The remainder keeps it
    // at three digits: 1250 prints as .250, with no carry into the seconds.
    std::snprintf(buf + n, sizeof buf - n, ".%03u", ts.milliseconds % 1000u);
    return buf;
}

// p must point to as many bytes as the type holds. They are copied out with memcpy because p need
// not be aligned for the type.
std::string value_text(const DataType& t, const uint8_t* p) {
    char buf[64];
    switch (t.type) {
    case DUNAX_TYPE_REAL: {
        float v;
        std::memcpy(&v, p, sizeof v);
        std::snprintf(buf, sizeof buf, "%.7g", static_cast<double>(v));
        return buf;
    }
    case DUNAX_TYPE_DOUBLE: {
        double v;
        std::memcpy(&v, p, sizeof v);
        std::snprintf(buf, sizeof buf, "%.15g", v);
        return buf;
    }
    case DUNAX_TYPE_LONG: {
        int32_t v;
        std::memcpy(&v, p, sizeof v);
        return std::to_string(v);
    }
    case DUNAX_TYPE_SHORT: {
        int16_t v;
        std::memcpy(&v, p, sizeof v);
        return std::to_string(v);
    }
    case DUNAX_TYPE_TIME: {
        DUNAX_TIMESTAMP v;
        std::memcpy(&v, p, sizeof v);
        return time_text(v);
    }
    case DUNAX_TYPE_ASCII: {
        const char* s = reinterpret_cast<const char*>(p);
        // A text that fills its whole length has no NUL, so the length bounds the search; a
        // shorter one ends at its first NUL.
        return "\"" + std::string(s, strnlen(s, static_cast<size_t>(t.length))) + "\"";
    }
    default:
        return "?";
    }
}

}  // namespace cli
