#include "kernel/foundation/tokenizer.h"

#include <cstring>
#include <string>
#include <vector>

#include "dunax/dunax_utils.h"
#include "kernel/foundation/threads.h"

namespace dunax::tok {

namespace {

struct Tokens {
    std::vector<std::string> text;
    std::vector<char*> ptrs;
};

Tokens& tokens() {
    static auto* t = new Tokens();  // lives to process end
    return *t;
}

inline bool blank(char c) { return static_cast<unsigned char>(c) < 33; }

void add_token(Tokens& t, const char* begin, std::size_t len) {
    // A quoted token (more than one character) loses its quotes.
    if (len > 1 && begin[0] == '"' && begin[len - 1] == '"') {
        ++begin;
        len -= 2;
    }
    if (len > DUNAX_TOKEN_MAX) len = DUNAX_TOKEN_MAX;
    t.text.emplace_back(begin, len);
}

void split_into(const char* text, int32_t ndelims, const char* delims, bool quoting, Tokens& t) {
    std::vector<std::string> ds;
    for (int32_t i = 0; delims && i < ndelims; ++i) {
        std::string d(delims);
        delims += d.size() + 1;
        if (!d.empty()) ds.push_back(d);  // an empty delimiter would match everywhere
    }
    std::string copy(text);
    while (!copy.empty() && blank(copy.back())) copy.pop_back();
    if (copy.empty()) return;
    if (ds.empty()) {
        add_token(t, copy.data(), copy.size());
        return;
    }
    // The text always ends with the first delimiter, so the last token is
    // ended like all the others.
    const std::string& first = ds[0];
    if (copy.size() < first.size() || copy.compare(copy.size() - first.size(), first.size(), first) != 0)
        copy += first;
    const std::size_t last = copy.size() - first.size();

    std::size_t start = 0;
    bool quoted = false;
    for (std::size_t i = 0; i <= last;) {
        if (quoting && copy[i] == '"') {
            quoted = !quoted;
            ++i;
            continue;
        }
        if (quoted) {
            ++i;
            continue;
        }
        std::size_t matched = 0;
        for (const auto& d : ds) {
            if (copy.compare(i, d.size(), d) == 0) {
                matched = d.size();
                break;
            }
        }
        if (!matched) {
            ++i;
            continue;
        }
        add_token(t, copy.data() + start, i - start);
        i += matched;
        start = i;
    }
}

}  // namespace

void split(const char* text, char*** out, int32_t* count, int32_t ndelims, const char* delims,
           bool quoting, int32_t* error) noexcept {
    if (error) *error = 0;
    // The array is shared by the whole process: even callers that skip the
    // locked form must not corrupt it for each other.
    auto& mu = util::parsebuf_mutex();
    mu.lock();
    Tokens& t = tokens();
    t.text.clear();
    t.ptrs.clear();
    if (count) *count = 0;
    if (out) *out = nullptr;  // never left pointing at the freed tokens
    int32_t n = 0;
    try {
        if (text && *text) split_into(text, ndelims, delims, quoting, t);
        for (auto& s : t.text) t.ptrs.push_back(s.data());
        t.ptrs.push_back(nullptr);
        n = static_cast<int32_t>(t.text.size());
    } catch (...) {  // out of memory: no tokens
        t.text.clear();
        t.ptrs.clear();
    }
    if (count) *count = n;
    if (out && n > 0) *out = t.ptrs.data();
    mu.unlock();
}

void split_locked(const char* text, char*** out, int32_t* count, int32_t ndelims,
                  const char* delims, bool quoting, int32_t* error) noexcept {
    auto& mu = util::parsebuf_mutex();
    if (!mu.lock()) {
        if (error) *error = -1;
        return;
    }
    split(text, out, count, ndelims, delims, quoting, error);
    mu.unlock();
}

}  // namespace dunax::tok
