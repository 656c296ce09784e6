// The client runtime's per-thread block: the client transactions' own
// buffers (requests built, replies kept for the caller); see
// kernel/foundation/thread_context.h for the mechanism.
//
// The client runtime adds its fields here, each an OwnedBuf (or a value
// with no resources), and frees them in free_all().
#pragma once

#include <cstdlib>

#include "dunax/dunax_types.h"
#include "kernel/foundation/owned_buf.h"
#include "kernel/foundation/thread_context.h"

namespace dunax::client {

// Every buffer is replaced by the next operation of the same kind in the
// same thread and freed at thread exit; callers read them, never free them.
struct ClientBlock {
    OwnedBuf getValues;      // values of the thread's last SYNC GET
    OwnedBuf getStatus;      // its tag statuses
    OwnedBuf getTimestamps;  // its timestamps
    OwnedBuf getRequest;     // the buffer of its last GET request, for the next one to reuse
    OwnedBuf putTimestamps;  // timestamps of the last SYNC PUT
    OwnedBuf putStatus;      // its tag statuses
    OwnedBuf declStatus;     // tag statuses of the last SYNC DECLARE
    OwnedBuf cancStatus;     // tag statuses of the last SYNC CANCEL
    char rcvDevice[DUNAX_NAME_LEN] = {};  // device of the last message RECEIVE took apart
    OwnedBuf rcvTagNames, rcvIntids, rcvTemplate, rcvValues, rcvStatus, rcvTimestamps;
    OwnedBuf rcvOptypes;         // output types (PUT replies)
    OwnedBuf rcvDeadbands;       // deadbands (DECLARE replies)
    OwnedBuf rcvHistCounts;      // per-tag value counts (history replies)
    OwnedBuf rcvHistStartTimes;  // per-tag start times
    OwnedBuf rcvHistEndTimes;    // per-tag end times
    OwnedBuf histValues;         // values of the last SYNC GETHIST
    OwnedBuf histStatus;         // its tag statuses, one per value
    OwnedBuf histTimestamps;     // its timestamps, one per value
    // READ's buffers: the device name and each part of the last message the
    // thread's READ took apart.
    char readDevice[DUNAX_NAME_LEN] = {};
    OwnedBuf readTagNames, readIntids, readTemplate, readValues, readStatus, readTimestamps,
        readOptypes, readDeadbands;
    DUNAX_TIMESTAMP lastPing = {0, 0};  // time of the thread's last accepted PING

    // Frees every buffer and clears every field; the block stays usable.
    void free_all() noexcept;
};

// Room for n bytes in one of the block's buffers that leaves the buffer
// as it is until keep(): the buffer itself when it is known to hold n
// bytes, else a new one, which keep() puts in its place and which is freed
// when it is not kept. So a reply is copied without an allocation per
// operation, and an operation that fails half-way keeps the last outputs.
class Room {
public:
    Room(OwnedBuf& slot, std::size_t n) noexcept : slot_(slot), n_(n ? n : 1) {
        if (slot.get() && slot.capacity() >= n_)
            p_ = slot.get();
        else
            p_ = fresh_ = std::malloc(n_);
    }
    ~Room() { std::free(fresh_); }
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;
    void* get() const noexcept { return p_; }
    void keep() noexcept {
        if (fresh_) slot_.reset(fresh_, n_);
        fresh_ = nullptr;
    }

private:
    OwnedBuf& slot_;
    std::size_t n_;
    void* p_ = nullptr;
    void* fresh_ = nullptr;
};

ctx::BlockRef<ClientBlock> thread_block() noexcept;
ctx::Kind& thread_block_kind() noexcept;

}  // namespace dunax::client
