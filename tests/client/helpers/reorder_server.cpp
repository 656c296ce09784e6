// A device server of this library for the tests of requests in flight: it
// answers GET requests of LONG tags out of the order they came in, and the
// first tag's name of a request says when:
//
//   V<n>   its value is 3n + 1; held until BATCH such requests are in hand
//          (or the oldest has waited HOLD_MS), then the batch is answered
//          newest first;
//   LATE, WAIT  held until a request for FREE arrives, which answers them in
//          the order they came and then itself;
//   HOLD   never answered.
//
// Every tag of a request gets its own name's value (LATE 1001, WAIT 1002,
// FREE 1003, others 0 with a bad tag status), so a reply shows which
// request it belongs to. After each request it prints "held N" (requests
// not answered yet) and "most N" whenever more V requests were held at once
// than before; "reversed N" counts the replies that went out before one
// that came in earlier. Ends on SIGTERM (at once, closing its connections)
// or after 120 seconds.
//
//   reorder_server SERVICE BATCH HOLD_MS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dunax/dunax.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kSendTimeout = 50;  // tenths
constexpr int32_t kLong = DUNAX_TYPE_LONG;

struct Held {
    std::vector<uint8_t> bytes;
    Clock::time_point since;
    const DUNAX_MESSAGE* msg() const { return reinterpret_cast<const DUNAX_MESSAGE*>(bytes.data()); }
};

int32_t value_of(const std::string& name, bool* known) {
    *known = true;
    if (name.size() > 1 && name[0] == 'V') return static_cast<int32_t>(std::strtol(name.c_str() + 1, nullptr, 10) * 3 + 1);
    if (name == "LATE") return 1001;
    if (name == "WAIT") return 1002;
    if (name == "FREE") return 1003;
    *known = false;
    return 0;
}

// The tag names of a GET request; empty when it is not one of LONG tags.
std::vector<std::string> tag_names(const DUNAX_MESSAGE* m) {
    DUNAX_ERRBLK blk;
    int32_t n = 0;
    const DUNAX_TEMPLATE_ITEM* tpl = nullptr;
    const char* names = nullptr;
    DUNAX_SERVER_PARSE_GETREQ(m, nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr, &tpl, nullptr, &names,
                              &blk);
    std::vector<std::string> out;
    if (blk.code[0] > 0 || !tpl || !names || n <= 0 || tpl[0].length != n) return out;
    for (int32_t i = 1; i <= n; ++i)
        if (tpl[i].type != kLong || tpl[i].count != 1) return out;
    const size_t width = std::strlen(names) + 1;
    for (int32_t i = 0; i < n; ++i) {
        const char* s = names + static_cast<size_t>(i) * width;
        std::string name(s, strnlen(s, width));
        while (!name.empty() && name.back() == ' ') name.pop_back();
        out.push_back(name);
    }
    return out;
}

uint64_t g_answered_seq = 0;   // arrival number of the newest request answered
uint64_t g_reversed = 0;

bool answer(const Held& h, uint64_t seq) {
    const std::vector<std::string> names = tag_names(h.msg());
    std::vector<int32_t> values(names.size());
    std::vector<DUNAX_TAG_STATUS> st(names.size());
    std::vector<DUNAX_TIMESTAMP> ts(names.size(), DUNAX_TIMESTAMP{0, 1700000000});
    for (size_t i = 0; i < names.size(); ++i) {
        bool known = false;
        values[i] = value_of(names[i], &known);
        st[i] = known ? DUNAX_TAG_STATUS{0, 0, 0} : DUNAX_TAG_STATUS{1, 4, 4};
    }
    DUNAX_ERRBLK status, blk;
    DUNAX_SERVER_INITBLK(&status);
    DUNAX_MESSAGE* reply = nullptr;
    DUNAX_SERVER_BLD_GETREPLY(h.msg(), &status, values.data(), st.data(), ts.data(), &reply, &blk);
    if (blk.code[0] > 0 || !reply) return false;
    DUNAX_SERVER_SEND(kSendTimeout, reply, &blk);
    if (seq < g_answered_seq) ++g_reversed;
    if (seq > g_answered_seq) g_answered_seq = seq;
    return blk.code[0] <= 0;
}

struct Queue {
    std::vector<Held> items;
    std::vector<uint64_t> seqs;
    void push(Held h, uint64_t seq) {
        items.push_back(std::move(h));
        seqs.push_back(seq);
    }
    void answer_all(bool newest_first) {
        const size_t n = items.size();
        for (size_t k = 0; k < n; ++k) {
            const size_t i = newest_first ? n - 1 - k : k;
            answer(items[i], seqs[i]);
        }
        items.clear();
        seqs.clear();
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: reorder_server SERVICE BATCH HOLD_MS\n");
        return 2;
    }
    const size_t batch = static_cast<size_t>(std::max(1, std::atoi(argv[2])));
    const auto hold = std::chrono::milliseconds(std::max(1, std::atoi(argv[3])));
    DUNAX_ERRBLK blk;
    DUNAX_ADDRESS me{};
    std::strncpy(me.service, argv[1], sizeof me.service - 1);
    DUNAX_SERVER_INIT(1, argv[1], &me, &blk);
    if (blk.code[0] > 0) {
        std::fprintf(stderr, "reorder_server: start failed (%d,%d)\n", blk.facility[0], blk.code[0]);
        return 2;
    }
    DUNAX_CLIENT_DISCONNECT_TIME(0);
    std::printf("serving\n");
    std::fflush(stdout);

    Queue values, parked;
    std::vector<Held> never;
    size_t most = 0;
    uint64_t seq = 0;
    const auto end = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < end) {
        while (DUNAX_SERVER_ACCEPT(&blk) == 1) {
        }
        DUNAX_MESSAGE* m = nullptr;
        const int32_t size = DUNAX_SERVER_RECEIVE(1, &m, &blk);
        if (m && size >= static_cast<int32_t>(DUNAX_HEADER_SIZE) && m->header.transType == DUNAX_TT_GET &&
            m->header.msgType == DUNAX_MT_REQUEST) {
            const std::vector<std::string> names = tag_names(m);
            Held h;
            const auto* p = reinterpret_cast<const uint8_t*>(m);
            h.bytes.assign(p, p + size);
            h.since = Clock::now();
            const std::string first = names.empty() ? "" : names[0];
            ++seq;
            if (first == "HOLD") {
                never.push_back(std::move(h));
            } else if (first == "LATE" || first == "WAIT") {
                parked.push(std::move(h), seq);
            } else if (first == "FREE") {
                parked.answer_all(false);
                answer(h, seq);
            } else {
                values.push(std::move(h), seq);
                if (values.items.size() > most) {
                    most = values.items.size();
                    std::printf("most %zu\n", most);
                }
                if (values.items.size() >= batch) values.answer_all(true);
            }
            std::printf("held %zu\nreversed %llu\n", values.items.size() + parked.items.size() + never.size(),
                        static_cast<unsigned long long>(g_reversed));
            std::fflush(stdout);
        }
        if (!values.items.empty() && Clock::now() - values.items.front().since >= hold) {
            values.answer_all(true);
            std::printf("reversed %llu\n", static_cast<unsigned long long>(g_reversed));
            std::fflush(stdout);
        }
    }
    DUNAX_SERVER_EXIT(&blk);
    return 0;
}
