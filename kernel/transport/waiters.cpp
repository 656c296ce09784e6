#include "kernel/transport/waiters.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "kernel/foundation/clock.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/name_field.h"
#include "kernel/foundation/status.h"
#include "kernel/platform/socket.h"
#include "kernel/transport/framing.h"
#include "kernel/transport/transport_block.h"

namespace dunax::transport::waiters {

// The waiters of one peer, in the order they registered, and which of them
// holds the receive token.
struct Channel {
    std::mutex mu;
    Wait::Slot* head = nullptr;
    Wait::Slot* tail = nullptr;
    Wait::Slot* reader = nullptr;  // holds the token, or has been handed it
    uint64_t received = 0;         // messages its waiters read from the peer
    int count = 0;
};

namespace {

using Slot = Wait::Slot;
using State = Wait::State;

// A peer's node and service, each up to its first NUL and zero-padded.
struct Key {
    char bytes[2 * DUNAX_NAME_LEN];
    Key() noexcept { std::memset(bytes, 0, sizeof bytes); }
    Key(const char* node, const char* service) noexcept : Key() {
        std::memcpy(bytes, node, strnlen(node, DUNAX_NAME_LEN));
        std::memcpy(bytes + DUNAX_NAME_LEN, service, strnlen(service, DUNAX_NAME_LEN));
    }
    bool operator<(const Key& o) const noexcept { return std::memcmp(bytes, o.bytes, sizeof bytes) < 0; }
    bool operator==(const Key& o) const noexcept { return std::memcmp(bytes, o.bytes, sizeof bytes) == 0; }
};

// Tables are never removed, so a pointer to one stays valid; the number of
// distinct peers of one process is small.
std::mutex g_channels_mu;
std::map<Key, std::unique_ptr<Channel>> g_channels;

Channel* find_channel(const char* node, const char* service, bool add) noexcept {
    const Key key(node, service);
    // A thread talks to the same peer again and again: its last one is kept.
    static thread_local Key last_key;
    static thread_local Channel* last = nullptr;
    if (last && key == last_key) return last;
    try {
        std::lock_guard lk(g_channels_mu);
        auto it = g_channels.find(key);
        if (it == g_channels.end()) {
            if (!add) return nullptr;
            it = g_channels.emplace(key, std::make_unique<Channel>()).first;
        }
        last_key = key;
        last = it->second.get();
        return last;
    } catch (...) {
        return nullptr;
    }
}

// With the channel's mutex held.
void link(Channel& ch, Slot* s) noexcept {
    s->prev = ch.tail;
    s->next = nullptr;
    if (ch.tail)
        ch.tail->next = s;
    else
        ch.head = s;
    ch.tail = s;
    s->linked = true;
    ++ch.count;
}

// The token goes to the longest waiting thread whose request is out; with
// none, to the next that comes to wait.
void pass_token(Channel& ch) noexcept {
    ch.reader = nullptr;
    for (Slot* s = ch.head; s; s = s->next) {
        if (s->state != State::Waiting || !s->awaiting) continue;
        ch.reader = s;
        s->cv.notify_one();
        return;
    }
}

void unlink(Channel& ch, Slot* s) noexcept {
    if (!s->linked) return;
    if (s->prev)
        s->prev->next = s->next;
    else
        ch.head = s->next;
    if (s->next)
        s->next->prev = s->prev;
    else
        ch.tail = s->prev;
    s->prev = s->next = nullptr;
    s->linked = false;
    --ch.count;
    if (ch.reader == s) pass_token(ch);
}

// The waiter of a reply numbered trans_num, other than self.
Slot* waiter_of(Channel& ch, uint32_t trans_num, const Slot* self) noexcept {
    for (Slot* s = ch.head; s; s = s->next)
        if (s != self && s->state == State::Waiting && s->trans_num == trans_num) return s;
    return nullptr;
}

int64_t now_ms() noexcept { return pal::net::coarse_ms(); }

}  // namespace

Wait::Wait(const char* node, const char* service, uint32_t trans_num) noexcept {
    util::copy_name(node_, node);
    util::copy_name(service_, service);
    slot_.trans_num = trans_num;
    channel_ = find_channel(node_, service_, true);
    if (!channel_) return;
    std::lock_guard lk(channel_->mu);
    link(*channel_, &slot_);
    seen_ = channel_->received;
}

Wait::~Wait() { leave(); }

void Wait::leave(bool read_one) noexcept {
    if (!channel_) return;
    void* left_over = nullptr;
    {
        std::lock_guard lk(channel_->mu);
        if (read_one) ++channel_->received;
        unlink(*channel_, &slot_);
        left_over = slot_.msg;
        slot_.msg = nullptr;
    }
    std::free(left_over);
}

// As for a thread reading alone: a time-out after other messages came is
// the exchange's; with none, the receive's "nothing arrived".
Outcome Wait::timed_out(DUNAX_ERRBLK* blk) noexcept {
    const bool others = others_came();
    leave();
    if (others) return Outcome::Timeout;
    clear(blk);
    push(blk, err::MSG_RECV_TIMEOUT);
    return Outcome::Failed;
}

bool Wait::others_came() noexcept {
    if (!channel_) return others_alone_;
    std::lock_guard lk(channel_->mu);
    return channel_->received != seen_;
}

Outcome Wait::await(uint32_t start_tenths, int32_t timeout, DUNAX_MESSAGE** reply, uint32_t* reply_size,
                    DUNAX_ERRBLK* blk) noexcept {
    // The time-out bounds the whole exchange: each receive waits only for
    // what is left of it, for the header and the body alike (a reply is
    // handed out only once it is whole).
    const int64_t deadline_ms = timeout > 0 ? now_ms() + int64_t{timeout} * 100 : -1;
    if (!channel_) return read(start_tenths, timeout, deadline_ms, reply, reply_size, blk);
    Channel& ch = *channel_;
    std::unique_lock lk(ch.mu);
    slot_.awaiting = true;
    for (;;) {
        if (slot_.state == State::Reply) {
            void* m = slot_.msg;
            const uint32_t size = slot_.size;
            slot_.msg = nullptr;
            unlink(ch, &slot_);
            lk.unlock();
            {
                auto tb = thread_block();
                tb->lastReceived.reset(m, size);
            }
            clear(blk);
            if (reply) *reply = static_cast<DUNAX_MESSAGE*>(m);
            if (reply_size) *reply_size = size;
            return Outcome::Reply;
        }
        if (slot_.state == State::Failed) {
            *blk = slot_.failure;
            unlink(ch, &slot_);
            return Outcome::Failed;
        }
        if (!ch.reader) ch.reader = &slot_;
        if (ch.reader == &slot_) break;
        if (deadline_ms < 0) {
            slot_.cv.wait(lk);
            continue;
        }
        const int64_t left = deadline_ms - now_ms();
        if (left <= 0) {
            lk.unlock();
            return timed_out(blk);
        }
        slot_.cv.wait_for(lk, std::chrono::milliseconds(left));
    }
    lk.unlock();
    return read(start_tenths, timeout, deadline_ms, reply, reply_size, blk);
}

// The token holder's loop (or a thread's that reads alone).
Outcome Wait::read(uint32_t start_tenths, int32_t timeout, int64_t deadline_ms, DUNAX_MESSAGE** reply,
                   uint32_t* reply_size, DUNAX_ERRBLK* blk) noexcept {
    for (;;) {
        if (timeout > 0 && clk::difftime(clk::tenths(), start_tenths) >= static_cast<uint32_t>(timeout))
            return timed_out(blk);
        int32_t left = timeout;
        if (deadline_ms >= 0) {
            const int64_t ms = deadline_ms - now_ms();
            if (ms <= 0) return timed_out(blk);
            left = ms < 100 ? 1 : static_cast<int32_t>(ms / 100);
        }
        uint32_t size = 0;
        DUNAX_MESSAGE* m = nullptr;
        receive_msg(node_, service_, left, left, &size, &m, blk);
        if (failed(blk) || !m) {
            if (blk->code[0] == err::MSG_RECV_TIMEOUT.code) {
                // The wait for what was left ran out after other messages
                // came: the exchange's time-out passed, as at the top.
                const bool others = deadline_ms >= 0 && others_came();
                leave();
                return others ? Outcome::Timeout : Outcome::Failed;
            }
            // Every other failure ends the wait of every waiter alike.
            if (channel_) {
                std::lock_guard lk(channel_->mu);
                for (Slot* s = channel_->head; s; s = s->next) {
                    if (s == &slot_ || s->state != State::Waiting) continue;
                    s->failure = *blk;
                    s->state = State::Failed;
                    s->cv.notify_one();
                }
            }
            leave();
            return Outcome::Failed;
        }
        const DUNAX_MSG_HEADER& h = m->header;
        const bool no_signature = h.msgsig != DUNAX_MSG_SIGNATURE;
        // Unsolicited data carries numbers from its sender's own clock, which
        // may meet a request's by chance: it is never a reply.
        const bool reply_type = h.transType != DUNAX_TT_UNS;
        if (!no_signature && reply_type && h.transNum == slot_.trans_num) {
            // Its own reply is another message to the others.
            leave(true);
            if (reply) *reply = m;
            if (reply_size) *reply_size = size;
            return Outcome::Reply;
        }
        if (!channel_) {
            if (no_signature) return Outcome::NoSignature;
            others_alone_ = true;
            continue;
        }
        // Another waiter's reply moves into its thread's receive buffer.
        void* handed = nullptr;
        if (!no_signature && reply_type) {
            auto tb = thread_block();
            if (tb->lastReceived.get() == m) handed = tb->lastReceived.release();
        }
        {
            std::lock_guard lk(channel_->mu);
            ++channel_->received;
            if (handed) {
                if (Slot* s = waiter_of(*channel_, h.transNum, &slot_)) {
                    s->msg = handed;
                    s->size = size;
                    s->state = State::Reply;
                    s->cv.notify_one();
                    handed = nullptr;
                }
            }
        }
        // A late reply (its waiter gave up) is dropped.
        std::free(handed);
        if (no_signature) {
            leave();
            return Outcome::NoSignature;
        }
    }
}

int waiting(const char* node, const char* service) noexcept {
    char n[DUNAX_NAME_LEN], s[DUNAX_NAME_LEN];
    util::copy_name(n, node);
    util::copy_name(s, service);
    Channel* ch = find_channel(n, s, false);
    if (!ch) return 0;
    std::lock_guard lk(ch->mu);
    return ch->count;
}

}  // namespace dunax::transport::waiters
