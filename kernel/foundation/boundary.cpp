// The exported operations of the status blocks, their text and the message
// log.
//
// Push and clear work on the block they are given (it is their object, not
// their status), so they enter without a status rule. The formatters run
// with the null block when the caller passes none: they then hand back the
// thread's current text. The logging operations do nothing without a
// status block.
#include "dunax/dunax_client.h"
#include "dunax/dunax_server.h"
#include "kernel/foundation/boundary.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/error_text.h"
#include "kernel/foundation/message_log.h"
#include "kernel/foundation/status.h"

namespace {

namespace bd = dunax::boundary;
namespace log = dunax::log;
namespace errtext = dunax::errtext;
namespace err = dunax::err;
using dunax::boundary::kNoCode;

// Shared body of the three FMTBLK exports. enter() clears status before format_block reads blk, so
// the two must be different blocks: with the same one, the codes to format would be gone before
// they are read. An exception returns null and pushes FMTBLK_NO_MEMORY if there is a status block.
char* fmtblk(const char* caller, const DUNAX_ERRBLK* blk, char** out, DUNAX_ERRBLK* status) noexcept {
    return bd::enter(status, bd::kPassNull, err::FMTBLK_NO_MEMORY, static_cast<char*>(nullptr),
                     [&](DUNAX_ERRBLK* s) { return errtext::format_block(caller, blk, out, s); });
}

char* fmtsts(const char* caller, int32_t count, const DUNAX_TAG_STATUS* statuses, char** out,
             DUNAX_ERRBLK* status) noexcept {
    // Follows the rule of fmtblk with its own code: a null status reaches format_statuses as null,
    // and an exception gives a null result, with FMTSTS_NO_MEMORY pushed if a block was passed.
    return bd::enter(status, bd::kPassNull, err::FMTSTS_NO_MEMORY, static_cast<char*>(nullptr),
                     [&](DUNAX_ERRBLK* s) {
                         return errtext::format_statuses(caller, count, statuses, out, s);
                     });
}

// With kReturn, a null status means that the text is not logged at all. kNoCode has facility 0,
// which fails the test for a positive facility in enter(), so an exception ends the call with
// nothing pushed on status.
void logmsg(const char* caller, const char* text, DUNAX_ERRBLK* status) noexcept {
    bd::enter(status, bd::kReturn, kNoCode,
              [&](DUNAX_ERRBLK* s) { log::log_message(caller, text, s); });
}

// The block to log and the status block must not be the same: status is cleared first, and
// log_block would then see an already cleared block.
void logblk(const char* caller, const DUNAX_ERRBLK* blk, DUNAX_ERRBLK* status) noexcept {
    bd::enter(status, bd::kReturn, kNoCode, [&](DUNAX_ERRBLK* s) { log::log_block(caller, blk, s); });
}

// Returns 0 on each path: after logging, on a null status and after an exception. The result
// therefore can't tell a caller whether anything was logged; status can only show what
// log_block_ex itself reports there.
int32_t logblk_ex(const char* caller, const DUNAX_ERRBLK* blk, const char* leading,
                  DUNAX_ERRBLK* status) noexcept {
    return bd::enter(status, bd::kReturn, kNoCode, int32_t{0}, [&](DUNAX_ERRBLK* s) {
        log::log_block_ex(caller, blk, leading, s);
        return int32_t{0};
    });
}

}  // namespace

extern "C" {

// Uses enter_plain() because the block is the thing worked on: there is no separate status to
// clear or to push a failure on.
DUNAX_API void DUNAX_SERVER_INITBLK(DUNAX_ERRBLK* blk) noexcept {
    bd::enter_plain([&] { dunax::clear(blk); });
}

DUNAX_API void DUNAX_CLIENT_INITBLK(DUNAX_ERRBLK* blk) noexcept {
    bd::enter_plain([&] { dunax::clear(blk); });
}

// Must not go through a rule that clears the block: codes loaded by earlier calls would be wiped
// before push_raw adds the new one. Returns the result of push_raw, or 0 after an exception.
DUNAX_API int32_t DUNAX_SERVER_LDBLK(int32_t facility, int32_t code, DUNAX_ERRBLK* blk) noexcept {
    return bd::enter_plain(int32_t{0}, [&] { return dunax::push_raw(blk, facility, code); });
}

DUNAX_API int32_t DUNAX_CLIENT_LDBLK(int32_t facility, int32_t code, DUNAX_ERRBLK* blk) noexcept {
    return bd::enter_plain(int32_t{0}, [&] { return dunax::push_raw(blk, facility, code); });
}

// The FMTBLK exports differ in name only. A change to their behaviour belongs in the shared fmtblk
// helper, so that the variants stay alike.
DUNAX_API char* DUNAX_ERR_FMTBLK(const char* caller, const DUNAX_ERRBLK* blk, char** out,
                                 DUNAX_ERRBLK* status) noexcept {
    return fmtblk(caller, blk, out, status);
}

DUNAX_API char* DUNAX_SERVER_FMTBLK(const char* caller, const DUNAX_ERRBLK* blk, char** out,
                                    DUNAX_ERRBLK* status) noexcept {
    return fmtblk(caller, blk, out, status);
}

DUNAX_API char* DUNAX_CLIENT_FMTBLK(const char* caller, const DUNAX_ERRBLK* blk, char** out,
                                    DUNAX_ERRBLK* status) noexcept {
    return fmtblk(caller, blk, out, status);
}

DUNAX_API char* DUNAX_SERVER_FMTSTS(const char* caller, int32_t count,
                                    const DUNAX_TAG_STATUS* statuses, char** out,
                                    DUNAX_ERRBLK* status) noexcept {
    return fmtsts(caller, count, statuses, out, status);
}

DUNAX_API char* DUNAX_CLIENT_FMTSTS(const char* caller, int32_t count,
                                    const DUNAX_TAG_STATUS* statuses, char** out,
                                    DUNAX_ERRBLK* status) noexcept {
    return fmtsts(caller, count, statuses, out, status);
}

DUNAX_API void DUNAX_SERVER_LOGMSG(const char* caller, const char* text, DUNAX_ERRBLK* status) noexcept {
    logmsg(caller, text, status);
}

DUNAX_API void DUNAX_CLIENT_LOGMSG(const char* caller, const char* text, DUNAX_ERRBLK* status) noexcept {
    logmsg(caller, text, status);
}

DUNAX_API void DUNAX_SERVER_LOGBLK(const char* caller, const DUNAX_ERRBLK* blk,
                                   DUNAX_ERRBLK* status) noexcept {
    logblk(caller, blk, status);
}

DUNAX_API void DUNAX_CLIENT_LOGBLK(const char* caller, const DUNAX_ERRBLK* blk,
                                   DUNAX_ERRBLK* status) noexcept {
    logblk(caller, blk, status);
}

DUNAX_API int32_t DUNAX_SERVER_LOGBLK_EX(const char* caller, const DUNAX_ERRBLK* blk,
                                         const char* leading, DUNAX_ERRBLK* status) noexcept {
    return logblk_ex(caller, blk, leading, status);
}

DUNAX_API int32_t DUNAX_CLIENT_LOGBLK_EX(const char* caller, const DUNAX_ERRBLK* blk,
                                         const char* leading, DUNAX_ERRBLK* status) noexcept {
    return logblk_ex(caller, blk, leading, status);
}

DUNAX_API void DUNAX_LOAD_DEBUG_TRACE_LEVEL(void) noexcept {
    bd::enter_plain([] { log::load_trace_level(); });
}

// A result of 0 is also the fallback after an exception, so it doesn't prove that level 0 was set.
DUNAX_API int32_t DUNAX_DEBUG_TRACE_LEVEL(void) noexcept {
    return bd::enter_plain(int32_t{0}, [] { return log::trace_level(); });
}

}  // extern "C"
