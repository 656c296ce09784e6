/*
 * Finds out service ports by exchanging word commands with the managers of other nodes. One query
 * asks a node for the port of a service; the agreement functions choose a local candidate, propose
 * it and repeat with the answers until the sides match. Questions share one send-and-parse step
 * that judges success by the error block, so the block has to be cleared before each of them. The
 * query is also offered to the transport through a hook table registered at load time.
 */
#include "kernel/mgmt/ports.h"

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/foundation/clock.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/identity.h"
#include "kernel/foundation/message_log.h"
#include "kernel/mgmt/conversation.h"
#include "kernel/mgmt/services_file.h"
#include "kernel/mgmt/wire.h"
#include "kernel/runtime/runtime.h"
#include "kernel/transport/connections.h"
#include "kernel/transport/manager_hooks.h"

namespace dunax::mgmt {

namespace {

constexpr const char* kRemoteCommand = "GetRemoteServicePort";
constexpr const char* kAgreeCommand = "AgreeOnPort";
// The second try waits twice as long as the first.
constexpr int32_t kFirstTenths = 10, kSecondTenths = 20;

}  // namespace

// The port is the third word of an answer. Returns -1 for a missing word, a non-digit, 0 or a
// number above kLastPort.
int32_t port_word(const std::vector<std::string>& words) {
    // At most five digits are accepted, so the sum below cannot pass 99999 and cannot overflow.
    if (words.size() < 3 || words[2].empty() || words[2].size() > 5) return -1;
    int32_t v = 0;
    for (char c : words[2]) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v >= 1 && v <= services_file::kLastPort ? v : -1;
}

namespace {

// blk must be clear on entry: success is read from it after the send, so an old error would look
// like a failure of this question. reply is only set on success.
bool ask(const DUNAX_ADDRESS& own, const char* node, int32_t timeout,
         const std::vector<std::string>& words, std::vector<std::string>* reply, DUNAX_ERRBLK* blk) {
    uint8_t buf[kCommandBytes];
    if (!command_buffer(words, buf)) {
        push(blk, err::SRV_MSG_TEMPLATE_SIZE_FAILED);
        return false;
    }
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    // The whole fixed-size buffer is sent, however short the words are.
    send_message(own, node, timeout, buf, kCommandBytes, true, &data, &length, blk);
    if (failed(blk)) return false;
    *reply = reply_words(data, length);
    return true;
}

void log_failure(const char* app, const DUNAX_ERRBLK* blk) {
    log::message(app, "MGMT_SEND_MESSAGE FAILED\n");
    log::block(app, blk);
}

bool name_ok(const char* s) {
    // The scan stops one character past the limit, which is enough to tell that a name is too long
    // without reading on.
    return s && *s && strnlen(s, services_file::kMaxServiceChars + 1) <= services_file::kMaxServiceChars;
}

// Port choice on a private copy of the service name (the caller's text and
// what is sent stay as given).
int32_t choose(const char* service, const int32_t* proposal) {
    // Zero-filled and one byte longer than the longest name, so the copy always ends with a NUL.
    char copy[services_file::kMaxServiceChars + 1] = {};
    std::memcpy(copy, service, strnlen(service, services_file::kMaxServiceChars));
    int32_t found = 0;
    return services_file::check_port_number(copy, proposal, &found);
}

// One "AgreeOnPort" question: the answer's port, or -1 when the question
// failed (logged under app) or the answer is no port.
int32_t propose(const DUNAX_ADDRESS& own, const char* app, const char* service, const char* node,
                int32_t port, int32_t timeout, DUNAX_ERRBLK* blk) {
    std::vector<std::string> words;
    // Errors of an earlier question are dropped here, so after a series blk speaks of the last one
    // only.
    clear(blk);
    if (!ask(own, node, timeout, {kAgreeCommand, service, std::to_string(port)}, &words, blk)) {
        log_failure(app, blk);
        return -1;
    }
    const int32_t answer = port_word(words);
    // The exchange worked but its answer holds no port, so the error has to be added here.
    if (answer < 0) push(blk, err::SRV_MSG_RECEIVE_FAILED);
    return answer;
}

}  // namespace

// Returns 0 both on failure and when the node answers without a usable port. Only the first case
// puts an error in blk.
int32_t remote_service_port(const char* service, const char* node, DUNAX_ERRBLK* blk) noexcept {
    try {
        if (!name_ok(service) || !node || !*node) {
            push(blk, err::SRV_MSG_TEMPLATE_SIZE_FAILED);
            return 0;
        }
        const DUNAX_ADDRESS own = identity::application_address();
        std::vector<std::string> words;
        clear(blk);
        if (!ask(own, node, kFirstTenths, {kRemoteCommand, service}, &words, blk)) {
            // The error of the first try is neither logged nor kept; only a second failure is
            // reported.
            clear(blk);
            if (!ask(own, node, kSecondTenths, {kRemoteCommand, service}, &words, blk)) {
                log_failure(kRemoteCommand, blk);
                return 0;
            }
        }
        const int32_t port = port_word(words);
        const DUNAX_ADDRESS mgr = manager_address(node);
        char mnode[DUNAX_NAME_LEN] = {};
        // Copies one byte less than the zeroed array holds, which keeps the final NUL.
        std::memcpy(mnode, mgr.node, DUNAX_NAME_LEN - 1);
        // Reached for any answer from the node, even one without a port.
        transport::conn::set_peer_version(mnode, kManagerService, -1, nullptr, clk::now().seconds);
        return port > 0 ? port : 0;
    } catch (...) {
        push(blk, err::SRV_MSG_NO_MEMORY);
        return 0;
    }
}

// Returns the agreed port or -1. Both the number of rounds and the total time are limited, but the
// time is only tested between rounds, so a question under way can run past it.
int32_t agree_on_port(const DUNAX_ADDRESS& own, const char* service, const char* node,
                      int32_t timeout, DUNAX_ERRBLK* blk) noexcept {
    try {
        clear(blk);
        if (!name_ok(service) || !node || !*node) {
            push(blk, err::SRV_MSG_TEMPLATE_SIZE_FAILED);
            return -1;
        }
        const std::string app = name32_text(own.service);
        int32_t candidate = choose(service, nullptr);
        if (candidate < 0) return -1;
        // Answers are at least 1, so 0 cannot match one in the first round.
        int32_t previous = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kAgreeMaxSeconds);
        for (int round = 0; round < kAgreeMaxRounds && std::chrono::steady_clock::now() < until; ++round) {
            candidate = choose(service, &candidate);
            if (candidate < 0) return -1;
            const int32_t answer = propose(own, app.c_str(), service, node, candidate, timeout, blk);
            if (answer < 0) return -1;
            // The talk ends when the peer accepts the candidate or repeats its last answer. If
            // 5000 is answered with 5010, then 5010 becomes the next proposal, and a second 5010
            // settles it.
            if (answer == candidate || answer == previous) return answer;
            candidate = previous = answer;
        }
        // A peer that keeps changing its answer.
        push(blk, err::SRV_MSG_TIMEOUT);
        return -1;
    } catch (...) {
        push(blk, err::SRV_MSG_NO_MEMORY);
        return -1;
    }
}

// Looks for one port that suits this side and both nodes. The highest of the three opening choices
// is the starting point.
int32_t agree_on_port2(const DUNAX_ADDRESS& own, const char* service, const char* node_a,
                       const char* node_b, int32_t timeout, DUNAX_ERRBLK* blk) noexcept {
    try {
        clear(blk);
        if (!name_ok(service) || !node_a || !*node_a || !node_b || !*node_b) {
            push(blk, err::SRV_MSG_TEMPLATE_SIZE_FAILED);
            return -1;
        }
        const std::string app = name32_text(own.service);
        int32_t result = choose(service, nullptr);
        // "0": no proposal; each node answers with its own choice.
        const int32_t a0 = propose(own, app.c_str(), service, node_a, 0, timeout, blk);
        // A failed opening question gives -1 and cannot raise the result, so the other choices
        // still count. In the loop below, a failed question ends the attempt.
        if (a0 > result) result = a0;
        const int32_t b0 = propose(own, app.c_str(), service, node_b, 0, timeout, blk);
        if (b0 > result) result = b0;
        if (result < 0) return -1;
        for (int disagreement = 0;;) {
            // The value may come from a node, so the local check runs again before it is proposed.
            result = choose(service, &result);
            if (result < 0) return -1;
            const int32_t a = propose(own, app.c_str(), service, node_a, result, timeout, blk);
            if (a < 0) return -1;
            const int32_t b = propose(own, app.c_str(), service, node_b, result, timeout, blk);
            if (b < 0) return -1;
            // Both nodes must return exactly the proposed port in the same round.
            if (a == result && b == a) return result;
            ++disagreement;
            // The first disagreement adopts the answer of node_a as the next proposal, the second
            // that of node_b. With 5000 proposed and answers 5010 and 5000, the next round starts
            // from 5010.
            if (disagreement == 1)
                result = a;
            else if (disagreement == 2)
                result = b;
            else
                return result;
        }
    } catch (...) {
        push(blk, err::SRV_MSG_NO_MEMORY);
        return -1;
    }
}

// ---- the management table of the transport ----------------------------------
// Supplied to the runtime when the library is loaded (this unit is part of
// every program that asks remote ports).

namespace {

// The hook receives the node first, while the function takes the service first.
int32_t hook_remote_port(void*, const char* node, const char* service, DUNAX_ERRBLK* blk) noexcept {
    return remote_service_port(service, node, blk);
}

const transport::manager::Table kTable{nullptr, hook_remote_port};

// The table is a static constant, so starting only hands out its address and stopping has nothing
// to free.
const transport::manager::Table* runtime_start(const char*, bool) noexcept { return &kTable; }
void runtime_stop() noexcept {}

// Registered when the library is loaded; it only stores two pointers.
const bool g_supplied = [] {
    runtime::supply_management({runtime_start, runtime_stop});
    return true;
}();

}  // namespace

}  // namespace dunax::mgmt
