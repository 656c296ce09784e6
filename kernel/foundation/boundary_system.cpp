// The exported operations on the process and its environment: directories,
// threads and mutexes, process queries and the node name.
//
// The thread and mutex operations clear the block they are given and run
// with the null block when there is none (their failures then go
// unreported); the others have no status block.
#include "dunax/dunax_client.h"
#include "dunax/dunax_server.h"
#include "dunax/dunax_utils.h"
#include "kernel/foundation/boundary.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/directories.h"
#include "kernel/foundation/node_name.h"
#include "kernel/foundation/process_queries.h"
#include "kernel/foundation/threads.h"

namespace {

namespace bd = dunax::boundary;
namespace err = dunax::err;
namespace util = dunax::util;
namespace procq = dunax::procq;
using dunax::boundary::kNoCode;

// Shared by the three GETHOSTNAME exports. The result is that of node_name, or -1 for a length of
// zero or less and for an exception, so a caller can't tell these two failures apart.
int32_t host_name(char* buffer, int32_t length) noexcept {
    return bd::enter_plain(int32_t{-1}, [&] {
        // Has to come before the cast: a length of -1 would turn into the largest std::size_t
        // value, and node_name would take the buffer for almost unlimited.
        if (length <= 0) return -1;
        return dunax::node::node_name(buffer, static_cast<std::size_t>(length));
    });
}

}  // namespace

extern "C" {

// Has no status block and no result, so a caller isn't told when an exception cut the filling
// short.
DUNAX_API void DUNAX_SERVER_ENVIRONMENT(DUNAX_DIRECTORIES* dirs) noexcept {
    bd::enter_plain([&] { dunax::dirs::fill(dirs); });
}

DUNAX_API void DUNAX_CLIENT_ENVIRONMENT(DUNAX_DIRECTORIES* dirs) noexcept {
    bd::enter_plain([&] { dunax::dirs::fill(dirs); });
}

DUNAX_API void DUNAX_THR_INIT_ATTR(DUNAX_THREAD_ATTR* attr, DUNAX_ERRBLK* blk) noexcept {
    // The body ignores its block and kNoCode pushes nothing, so blk comes back cleared whatever
    // happens here. An empty block is no proof that the attribute was set up.
    bd::enter(blk, bd::kPassNull, kNoCode, [&](DUNAX_ERRBLK*) { util::init_attr(attr); });
}

DUNAX_API void DUNAX_THR_SET_STACKSIZE(DUNAX_THREAD_ATTR* attr, uint32_t stackSize,
                                       DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kPassNull, kNoCode,
              [&](DUNAX_ERRBLK*) { util::set_stack_size(attr, stackSize); });
}

DUNAX_API void DUNAX_THR_CREATE_THREAD(DUNAX_THREAD* thread, const DUNAX_THREAD_ATTR* attr,
                                       DUNAX_THREAD_ROUTINE routine, void* arg,
                                       DUNAX_ERRBLK* blk) noexcept {
    // Failures can reach blk in two ways: create_thread gets the block and can push on it, and an
    // exception adds THR_CREATE_THREAD_FAILED. With a null blk both are dropped, and the call
    // returns nothing else to test.
    bd::enter(blk, bd::kPassNull, err::THR_CREATE_THREAD_FAILED,
              [&](DUNAX_ERRBLK* b) { util::create_thread(thread, attr, routine, arg, b); });
}

// Not entered through the helper and not noexcept: ending the thread unwinds
// its stack, and a catch-all or a noexcept frame on the way would stop that
// unwinding and abort the process.
DUNAX_API void DUNAX_THR_EXIT_THREAD(uint32_t exitCode) { util::exit_thread(exitCode); }

DUNAX_API void DUNAX_THR_CREATE_MUTEX(DUNAX_MUTEX* mutex, DUNAX_ERRBLK* blk) noexcept {
    // The null name is what makes this the unnamed variant; both create operations use the same
    // routine and the same exception code.
    bd::enter(blk, bd::kPassNull, err::THR_CREATE_MUTEX_FAILED,
              [&](DUNAX_ERRBLK* b) { util::create_mutex(mutex, nullptr, b); });
}

// Passes name on unchecked, so a null name makes exactly the call that DUNAX_THR_CREATE_MUTEX
// makes.
DUNAX_API void DUNAX_THR_CREATE_NAMED_MUTEX(DUNAX_MUTEX* mutex, const char* name,
                                            DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kPassNull, err::THR_CREATE_MUTEX_FAILED,
              [&](DUNAX_ERRBLK* b) { util::create_mutex(mutex, name, b); });
}

// The handle arrives by value, so the caller's own variable still holds the old value afterwards
// and has to be reset by the caller.
DUNAX_API void DUNAX_THR_DESTROY_MUTEX(DUNAX_MUTEX mutex, DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kPassNull, err::THR_DESTROY_MUTEX_FAILED,
              [&](DUNAX_ERRBLK* b) { util::destroy_mutex(mutex, b); });
}

DUNAX_API int32_t DUNAX_THR_GET_MUTEX(DUNAX_MUTEX mutex, int32_t waitMs, DUNAX_ERRBLK* blk) noexcept {
    // An exception returns DUNAX_WAIT_FAILED, so even a caller without a status block can see that
    // it doesn't hold the mutex. It must test the result before it enters the guarded code.
    return bd::enter(blk, bd::kPassNull, err::THR_GET_MUTEX_FAILED, int32_t{DUNAX_WAIT_FAILED},
                     [&](DUNAX_ERRBLK* b) { return util::get_mutex(mutex, waitMs, b); });
}

DUNAX_API void DUNAX_THR_RELEASE_MUTEX(DUNAX_MUTEX mutex, DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kPassNull, err::THR_RELEASE_MUTEX_FAILED,
              [&](DUNAX_ERRBLK* b) { util::release_mutex(mutex, b); });
}

// Returns 1 when the lock was taken and 0 when it was not, an exception included. Only a caller
// that got 1 should go on to the matching release.
DUNAX_API int32_t DUNAX_USR_GET_PARSEBUF_MUTEX(void) noexcept {
    return bd::enter_plain(int32_t{0}, [] { return util::lock_parsebuf() ? 1 : 0; });
}

DUNAX_API int32_t DUNAX_USR_RELEASE_PARSEBUF_MUTEX(void) noexcept {
    return bd::enter_plain(int32_t{0}, [] { return util::unlock_parsebuf() ? 1 : 0; });
}

// Follows the same 1 or 0 convention as the parse buffer pair, on the time text mutex.
DUNAX_API int32_t DUNAX_USR_GET_DIAGASCTIME_MUTEX(void) noexcept {
    return bd::enter_plain(int32_t{0}, [] { return util::lock_asctime() ? 1 : 0; });
}

DUNAX_API int32_t DUNAX_USR_RELEASE_DIAGASCTIME_MUTEX(void) noexcept {
    return bd::enter_plain(int32_t{0}, [] { return util::unlock_asctime() ? 1 : 0; });
}

DUNAX_API uint32_t dunax_GetLastError(void) noexcept {
    return bd::enter_plain(uint32_t{0}, [] { return procq::last_error(); });
}

// An exception leaves the outputs as far as last_error_ex had set them, so callers should give
// them a start value.
DUNAX_API void dunax_GetLastErrorEx(int32_t* crtErrno, uint32_t* lastError, int32_t* fileNotFound) noexcept {
    bd::enter_plain([&] { procq::last_error_ex(crtErrno, lastError, fileNotFound); });
}

DUNAX_API int32_t DUNAX_UTILS_ISUSERADMINISTRATOR(void) noexcept {
    return bd::enter_plain(int32_t{0}, [] { return procq::is_administrator() ? 1 : 0; });
}

// No 32-bit emulation exists here: nothing is emulated, nothing redirected.
DUNAX_API int32_t DUNAX_IsWow64(void) noexcept {
    return bd::enter_plain(int32_t{0}, [] { return 0; });
}

DUNAX_API int32_t DUNAX_MyWow64Disable(void** oldValue) noexcept {
    return bd::enter_plain(int32_t{0}, [&] {
        // Gives the caller a defined value to hand to DUNAX_MyWow64Revert later, which ignores it.
        // A null oldValue is allowed.
        if (oldValue) *oldValue = nullptr;
        return 0;
    });
}

DUNAX_API int32_t DUNAX_MyWow64Revert(void* /*oldValue*/) noexcept {
    return bd::enter_plain(int32_t{0}, [] { return 0; });
}

DUNAX_API uint32_t GetDunaxRegSamViewFlag(void) noexcept {
    return bd::enter_plain(uint32_t{0}, [] { return procq::dunax_view_flag(); });
}

// A fixed 0, unlike GetDunaxRegSamViewFlag, which asks procq for its value.
DUNAX_API uint32_t GetHalvernRegSamViewFlag(void) noexcept {
    return bd::enter_plain(uint32_t{0}, [] { return 0u; });
}

// Turns the query's answer into 1 or 0; an exception also gives 0 and so reads as a plain no.
DUNAX_API int32_t DUNAX_isHalvern_64Bit(void) noexcept {
    return bd::enter_plain(int32_t{0}, [] { return procq::historian_is_64bit() ? 1 : 0; });
}

DUNAX_API int32_t DUNAX_GETHOSTNAME(char* buffer, int32_t length) noexcept {
    return host_name(buffer, length);
}

DUNAX_API int32_t DUNAX_SERVER_GETHOSTNAME(char* buffer, int32_t length) noexcept {
    return host_name(buffer, length);
}

DUNAX_API int32_t DUNAX_CLIENT_GETHOSTNAME(char* buffer, int32_t length) noexcept {
    return host_name(buffer, length);
}

}  // extern "C"
