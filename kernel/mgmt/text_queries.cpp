/*
 * Puts short questions to a node's manager as word commands and turns the answers into numbers or
 * a copied text. Apart from no_write_option, which is passed on to the client code, the questions
 * go through ask, which fills the fixed-size command, sends it and hands back the reply as words
 * or raw bytes. answer_letter then maps the reply of the two flag questions to 1, 0 or -1. Two
 * process-wide flags carry over between calls: g_snf_retry allows retries, and g_health_report
 * allows a failure to be logged.
 */
#include "kernel/mgmt/text_queries.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kernel/client/no_write.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/identity.h"
#include "kernel/foundation/message_log.h"
#include "kernel/mgmt/conversation.h"
#include "kernel/mgmt/wire.h"

namespace dunax::mgmt {

namespace {

constexpr size_t kMaxServiceChars = 32;
constexpr int kSnfAttempts = 3;
constexpr int32_t kSnfTenthsPerAttempt = 10;

// Cleared when a sf_enabled_flag call ends; from then on a failing question gets one attempt
// instead of three.
std::atomic<bool> g_snf_retry{true};
// Cleared by the first waiting health-check question that is answered or logged, so later failures
// are not logged again.
std::atomic<bool> g_health_report{true};

// The application name the query lines are written under: the service
// half of this program's identity.
std::string app_name() { return name32_text(identity::application_address().service); }

// Null and empty names count as well, so a false result means 1 to 32 characters that can go into
// a command.
bool too_long(const char* s) { return !s || !*s || strnlen(s, kMaxServiceChars + 1) > kMaxServiceChars; }

// Sends the command words to the manager of node; the reply's words go to
// *words when waiting. False with the failure in blk.
bool ask(const DUNAX_ADDRESS& own, const char* node, int32_t timeout,
         const std::vector<std::string>& words, bool wait, std::vector<std::string>* reply,
         const uint8_t** data, uint32_t* length, DUNAX_ERRBLK* blk) {
    uint8_t buf[kCommandBytes];
    if (!command_buffer(words, buf)) {
        push(blk, err::SRV_MSG_TEMPLATE_SIZE_FAILED);
        return false;
    }
    const uint8_t* rd = nullptr;
    uint32_t rl = 0;
    send_message(own, node, timeout, buf, kCommandBytes, wait, &rd, &rl, blk);
    // Success is judged by blk alone; send_message gives no result that is looked at here.
    if (failed(blk)) return false;
    if (reply) *reply = reply_words(rd, rl);
    // This points at the reply where send_message left it and is no copy, which is why list_query
    // duplicates the bytes before it returns.
    if (data) *data = rd;
    if (length) *length = rl;
    return true;
}

// The answer letter of the flag questions: the first letter of the third
// word. Any other letter leaves result as it was.
void answer_letter(const std::vector<std::string>& words, int32_t* result) {
    if (words.size() < 3 || words[2].empty()) return;
    // Only the first letter counts and its case matters: a third word "Yes" gives 1, "yes" changes
    // nothing.
    switch (words[2][0]) {
    case 'Y': *result = 1; break;
    case 'N': *result = 0; break;
    case 'X': *result = -1; break;
    default: break;
    }
}

const char* health_word(int32_t v) { return v == 0 ? "Disabled" : v == 1 ? "Enabled" : "Unknown"; }

}  // namespace

int32_t no_write_option(const DUNAX_ADDRESS& own, const char* node, int32_t timeout,
                        DUNAX_ERRBLK* blk) noexcept {
    return client::no_write_option(own, node, timeout, blk);
}

int32_t list_query(ListKind kind, const DUNAX_ADDRESS& own, const char* node, const char* parameter,
                   int32_t timeout, char** list, int32_t* length, DUNAX_ERRBLK* blk) noexcept {
    try {
        const bool opc = kind == ListKind::OpcUaEndpoints;
        const uint8_t* data = nullptr;
        uint32_t n = 0;
        if (!ask(own, node ? node : "", timeout,
                 {opc ? "ListOpcUaEndPoints" : "ListProcessDataSources", parameter ? parameter : ""}, true,
                 nullptr, &data, &n, blk)) {
            const std::string app = app_name();
            log::messagef(app.c_str(),
                          opc ? "Error listing OPC UA Endpoints from node [%s] via DUNAX Manager at [%s]\n"
                              : "Error listing Process Data Sources from node [%s] via DUNAX Manager at [%s]\n",
                          node ? node : "", parameter ? parameter : "");
            log::block(app.c_str(), blk);
            return -1;
        }
        if (length) *length = 0;
        // An empty list is a success that leaves *list unset, so callers must look at the length
        // before they use the pointer.
        if (n == 0) return 0;
        // The length is handed out as int32_t and one byte is added for the terminator, hence the
        // limit.
        if (n > INT32_MAX - 1) {
            push(blk, err::GET_NO_MEMORY);
            return -1;
        }
        auto* copy = static_cast<char*>(std::calloc(1, static_cast<size_t>(n) + 1));
        if (!copy) {
            push(blk, err::GET_NO_MEMORY);
            return -1;
        }
        std::memcpy(copy, data, n);
        // The copy passes to the caller, who releases it with free; its extra zero byte from
        // calloc ends the text. Without a list pointer only the length is reported.
        if (list)
            *list = copy;
        else
            std::free(copy);
        if (length) *length = static_cast<int32_t>(n);
        return 0;
    } catch (...) {
        push(blk, err::GET_NO_MEMORY);
        return -1;
    }
}

int32_t sf_enabled_flag(const char* service, const char* node, DUNAX_ERRBLK* blk) noexcept {
    int32_t result = -1;
    try {
        const DUNAX_ADDRESS own = identity::application_address();
        // A longer name would not fit the command; it is refused unsent.
        if (too_long(service)) {
            push(blk, err::SRV_MSG_TEMPLATE_SIZE_FAILED);
            g_snf_retry = false;
            return -1;
        }
        // The time-outs grow with the attempt: 10, 20, then 30 tenths of a second.
        for (int attempt = 1; attempt <= kSnfAttempts; ++attempt) {
            // Drops the failure of the attempt before, so blk ends with the outcome of the last
            // one.
            clear(blk);
            std::vector<std::string> words;
            if (ask(own, node ? node : "", kSnfTenthsPerAttempt * attempt, {"GetSNFEnabledFlag", service}, true,
                    &words, nullptr, nullptr, blk)) {
                // A reply ends the loop even when its letter is unknown; result then stays -1.
                answer_letter(words, &result);
                break;
            }
            result = -1;
            if (!g_snf_retry) break;
        }
    } catch (...) {
        push(blk, err::SRV_MSG_NO_MEMORY);
        result = -1;
    }
    g_snf_retry = false;
    return result;
}

int32_t health_check_flag(const char* service, const char* node, int32_t operation,
                          int32_t timeout_seconds, int32_t* flag, int32_t wait,
                          DUNAX_ERRBLK* blk) noexcept {
    if (!flag) return -1;
    // The value handed in is the fallback: a refused, unanswered or unwaited question returns it.
    int32_t result = *flag;
    if (too_long(service) || too_long(node)) return result;
    if (operation != 0 && operation != 1) return result;
    if (operation == 1 && *flag != 0 && *flag != 1) return result;
    // Operation 0 sends a zero as its last word. When no answer arrives *flag stays 0, and the
    // earlier value comes back only as the return value.
    if (operation == 0) *flag = 0;
    try {
        const DUNAX_ADDRESS own = identity::application_address();
        std::vector<std::string> words;
        // ask takes tenths of a second, so a time-out of 3 seconds is passed as 30.
        const bool ok = ask(own, node, timeout_seconds * 10,
                            {"SetHealthCheckFlag", service, std::to_string(operation), std::to_string(*flag)},
                            wait != 0, &words, nullptr, nullptr, blk);
        if (!wait) return result;
        if (ok) {
            answer_letter(words, &result);
            *flag = result;
            g_health_report = false;
        } else if (g_health_report.exchange(false)) {
            const std::string app = app_name();
            log::messagef(app.c_str(),
                          "SetHealthCheckFlag: Health check flag value read MGMT_SEND_MESSAGE failed, status "
                          "assumed as [%s]\n",
                          health_word(result));
            log::block(app.c_str(), blk);
        }
    } catch (...) {
        push(blk, err::SRV_MSG_NO_MEMORY);
    }
    return result;
}

void testing_reset_text_query_flags() noexcept {
    g_snf_retry = true;
    g_health_report = true;
}

}  // namespace dunax::mgmt
