// Several requests in flight on one connection: the threads that wait for
// replies from one peer (node, service), each for its own transaction number.
//
// A thread registers its number before it sends the request, so that a quick
// reply always finds it. One waiting thread at a time holds the receive
// token: it reads messages from the peer's connection and hands every reply
// to the waiter of its number (the message buffer moves into that thread's
// receive buffer, nothing is copied) and wakes it. A reply that finds no
// waiter (one that came after its waiter gave up) is dropped, and so is
// unsolicited data (transaction type UNS), whose numbers come from its
// sender's clock and are never a reply. The holder keeps reading until its
// own reply has come, its time-out passes or the receive fails; then it
// passes the token to the longest waiting thread whose request is out (one
// still sending might wait for a peer that waits for its replies to be
// read). A receive that fails for any reason but a time-out (the connection
// closed, a bad message) fails every waiter of the peer with the holder's
// codes: what each would have got reading alone. Each waiter has its own
// time-out; the holder's is the wait of its receives.
//
// The waiter table of a peer has its own mutex, a leaf lock: it is held for
// the table's bookkeeping only, never across a socket call or while another
// lock is taken.
#pragma once

#include <condition_variable>
#include <cstdint>

#include "dunax/dunax_server.h"

namespace dunax::transport::waiters {

struct Channel;

// What the wait came to.
enum class Outcome {
    Reply,         // *reply, *reply_size: the message, in the thread's receive buffer
    Timeout,       // the time-out passed after other messages came
    Failed,        // blk holds the receive's codes (a time-out without other messages: 3090)
    NoSignature,   // the message this thread read lacks the signature
};

// One thread's wait for the reply numbered trans_num from (node, service)
// (names of at most 31 characters, NUL-terminated). Registered when made,
// before the request is sent; taken out of the table when it ends. Should
// the peer's table not be had (no memory), the thread reads alone.
class Wait {
public:
    Wait(const char* node, const char* service, uint32_t trans_num) noexcept;
    ~Wait();
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

    // Waits until start_tenths + timeout tenths (the library's tenths clock;
    // timeout <= 0: no limit). Call once, after the request went out.
    Outcome await(uint32_t start_tenths, int32_t timeout, DUNAX_MESSAGE** reply, uint32_t* reply_size,
                  DUNAX_ERRBLK* blk) noexcept;

    // The waiter's entry in its peer's table (guarded by the table's mutex).
    enum class State { Waiting, Reply, Failed };
    struct Slot {
        uint32_t trans_num = 0;
        State state = State::Waiting;
        void* msg = nullptr;         // a reply handed over, malloc-owned
        uint32_t size = 0;
        DUNAX_ERRBLK failure{};      // the holder's codes when the receive failed
        std::condition_variable cv;  // woken for a reply, a failure or the token
        Slot* prev = nullptr;
        Slot* next = nullptr;
        bool linked = false;
        bool awaiting = false;       // its request is out: it may take the token
    };

private:
    // Out of the table (and the token passed on); read_one: counting a
    // message this thread read.
    void leave(bool read_one = false) noexcept;

    Outcome read(uint32_t start_tenths, int32_t timeout, int64_t deadline_ms, DUNAX_MESSAGE** reply,
                 uint32_t* reply_size, DUNAX_ERRBLK* blk) noexcept;
    bool others_came() noexcept;
    Outcome timed_out(DUNAX_ERRBLK* blk) noexcept;

    Channel* channel_ = nullptr;
    Slot slot_;
    uint64_t seen_ = 0;           // the peer's message count when the wait began
    bool others_alone_ = false;   // reading alone: other messages came
    char node_[DUNAX_NAME_LEN];
    char service_[DUNAX_NAME_LEN];
};

// The number of waiters registered for (node, service) now (for tests).
int waiting(const char* node, const char* service) noexcept;

}  // namespace dunax::transport::waiters
