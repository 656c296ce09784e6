// Configuration, filters and the log request frame (internal).
//
// The configuration file "dunax_diag.cfg" of the definitions directory is
// read at initialisation and again at a log request when the reload
// interval has passed and the file changed (its modification time, size or
// identity). Each read starts from the default settings and empty lists.
#pragma once

#include <cstdint>
#include <string>

#include "dunax/dunax_types.h"
#include "kernel/diag/state.h"

namespace dunax::diag {

// The program's service name for the message log (at most 31 characters).
std::string caller_name();

// Rereads the configuration when due (force: now). Runs under the
// exclusive hold. Failures are pushed onto blk and written to the message
// log.
void reread(bool force, DUNAX_ERRBLK* blk) noexcept;

// Finds value in the slot's list: the entry's position, or kNoMatch.
int32_t lookup(int slot, const std::string& value) noexcept;

// Whether a range entry ("a", "a-b", "a-", "a-*", "*-b") takes number n.
bool range_matches(const std::string& entry, int64_t n) noexcept;

// Decides the record described by c (lookups are cached in c). On true the
// files it goes to are in files[0..*count) (at most kMaxRecordFiles).
bool decide(Context& c, int32_t* files, int* count) noexcept;

// The item test of a message record: -1 and nullptr stand for "not given".
bool item_passes(int64_t list_id, int64_t item, const char* tag) noexcept;

// A log request: takes the lock exclusively, rereads when due, and fills
// the program-level slots of ctx. active() tells whether records are being
// written (log state ON); the destructor releases whatever is held.
class Request {
public:
    explicit Request(Context& ctx) noexcept;
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    bool active() const noexcept { return active_; }
    bool exclusive() const noexcept { return exclusive_; }
    void to_shared() noexcept;
    // Hands the shared hold to the caller (DUNAX_DIAG_GETLOGFILES).
    void keep_shared() noexcept { kept_ = true; }

private:
    bool held_ = false, exclusive_ = false, active_ = false, kept_ = false;
};

// The operations of the interface.
void init(DUNAX_ERRBLK* blk) noexcept;
void exit(DUNAX_ERRBLK* blk) noexcept;
void set_task(const char* text, DUNAX_ERRBLK* blk) noexcept;
void set_app(const char* text, DUNAX_ERRBLK* blk) noexcept;
void set_device(const char* text, DUNAX_ERRBLK* blk) noexcept;
void set_device_service(const char* service, DUNAX_ERRBLK* blk) noexcept;
int32_t log_state() noexcept;
// True while records are written; no lock, no reread.
inline bool switched_on() noexcept { return state().log_state.load(std::memory_order_relaxed) == kStateOn; }
inline bool disabled() noexcept {
    return state().log_state.load(std::memory_order_relaxed) == kStateDisable;
}
// True when no record can be written now (log state not ON, or no filter
// entry switched ON); the caller then only calls poll_config().
inline bool quiet() noexcept {
    const State& s = state();
    return s.log_state.load(std::memory_order_relaxed) != kStateOn ||
           !s.anything_on.load(std::memory_order_relaxed);
}
// Rereads the configuration when it is due (a cheap clock check otherwise).
void poll_config() noexcept;
// A device server takes its DEVICE attribute from the first message.
void take_device_from_messages(bool on) noexcept;
// Sets the DEVICE slot from a message, once per process (under the
// exclusive hold), and writes the filter summary; true when it did.
bool device_from_message(const char* device) noexcept;

// The names the configuration and the message records use.
const char* transaction_name(int32_t trans_type) noexcept;  // nullptr: none
const char* message_type_name(int32_t msg_type) noexcept;   // nullptr: none

// For tests: forgets everything (no other thread may use diagnostics).
void testing_reset() noexcept;

}  // namespace dunax::diag
