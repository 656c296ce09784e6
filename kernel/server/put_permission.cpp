/*
 * Decides whether PUT requests are let through and remembers the decision for the process. The
 * first request that reaches puts_allowed runs determine under g_mutex; later ones read the stored
 * result from the atomics without locking. put_request_accepted joins that answer with the
 * no-write mode. For server kinds other than 1 and 4 no file is read and PUTs stay allowed.
 */
#include "kernel/server/put_permission.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "kernel/foundation/puts_operations.h"
#include "kernel/foundation/identity.h"
#include "kernel/foundation/status.h"
#include "kernel/message/header.h"
#include "kernel/server/server_state.h"

namespace dunax::server {

namespace {

constexpr int32_t kMissingFile = 15050;

// Also guards g_all_tags and g_some_tags, so put_file_values waits while a decision is being made.
std::mutex g_mutex;                // held while the permission is determined
std::atomic<bool> g_checked{false};
std::atomic<int32_t> g_allowed{1};
int32_t g_all_tags = 1, g_some_tags = 0;  // under g_mutex

// strnlen stops at the field's end, so a name that fills its field without a terminator is not
// read past.
std::string text_of(const char* field) { return std::string(field, strnlen(field, DUNAX_NAME_LEN)); }

bool reads_file(int32_t kind) { return kind == 1 || kind == 4; }

// Called with g_mutex held. The results are stored at the very end, so an exception on the way
// leaves the previous values in place.
void determine(const DUNAX_MSG_HEADER& h) {
    uint32_t enabled = 1;
    int32_t all = 1, some = 0;
    std::string error_text;
    if (reads_file(identity::server_kind())) {
        // Whatever the first PUT is addressed to: the server's own file
        // decides for every later PUT as well.
        const std::string name = server_name().substr(0, DUNAX_NAME_LEN - 1);
        DUNAX_ERRBLK blk = cleared_block();
        puts::read(name.c_str(), &enabled, &all, &some, &blk);
        // Code 15050 is let through and keeps whatever values stand after the read; other failures
        // set all three values to 0.
        if (failed(blk) && blk.code[0] != kMissingFile) {
            enabled = 0;
            all = some = 0;
            char buf[200];
            std::snprintf(buf, sizeof buf,
                          "\nAn error, other than file not found, detected while accesing config file, "
                          "facilty:[%d]-code[%d]",
                          blk.facility[0], blk.code[0]);
            error_text = buf;
        }
        char line[512];
        std::snprintf(line, sizeof line,
                      "Initialization, %sPUTs allowed for service [%s], rejected message from [node = %s, "
                      "service = %s].%s\n",
                      enabled ? "" : "No ", text_of(h.msgDest.service).c_str(), text_of(h.msgSrc.node).c_str(),
                      text_of(h.msgSrc.service).c_str(), error_text.c_str());
        log_text(application_service().c_str(), line);
    }
    g_all_tags = all;
    g_some_tags = some;
    g_allowed.store(enabled ? 1 : 0);
}

}  // namespace

int32_t puts_allowed(const void* put_request) noexcept {
    // Without a request there is nothing to log, so this reports the current value and starts no
    // decision: 1 until one has been made.
    if (!put_request) return g_allowed.load();
    try {
        const DUNAX_MSG_HEADER& h = *msg::header(put_request);
        if (!g_checked.load(std::memory_order_acquire)) {
            std::lock_guard lk(g_mutex);
            // Second look under the lock: a thread that waited here while another decided must not
            // read the file again.
            if (!g_checked.load(std::memory_order_relaxed)) {
                determine(h);
                // Set after determine has stored g_allowed; the release pairs with the acquire
                // above, so a thread that sees true also sees the decision.
                g_checked.store(true, std::memory_order_release);
            }
        }
        const int32_t allowed = g_allowed.load();
        if (!allowed) {
            char line[200];
            std::snprintf(line, sizeof line, "PUT request message rejected from [node = %s, service = %s].\n",
                          text_of(h.msgSrc.node).c_str(), text_of(h.msgSrc.service).c_str());
            log_text(application_service().c_str(), line);
        }
        return allowed;
    } catch (...) {
        // Keeps exceptions inside this noexcept function. If determine threw, g_checked is still
        // false and the next PUT tries again.
        return g_allowed.load();
    }
}

int32_t no_write_mode() noexcept { return 0; }

bool put_request_accepted(const void* put_request) noexcept {
    // The order matters: with no-write mode on, puts_allowed would not run, so nothing would be
    // decided or logged.
    return no_write_mode() <= 0 && puts_allowed(put_request) != 0;
}

void put_file_values(int32_t* all_tags, int32_t* some_tags) noexcept {
    std::lock_guard lk(g_mutex);
    if (all_tags) *all_tags = g_all_tags;
    if (some_tags) *some_tags = g_some_tags;
}

void reset_put_permission_for_tests() noexcept {
    std::lock_guard lk(g_mutex);
    g_checked.store(false);
    g_allowed.store(1);
    g_all_tags = 1;
    g_some_tags = 0;
}

}  // namespace dunax::server
