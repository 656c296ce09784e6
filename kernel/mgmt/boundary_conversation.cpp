// Exported operations of the manager conversation: the text command, the
// decoders, the management log lines and the heap calls.
#include <cstdarg>
#include <cstdlib>

#include "dunax/dunax_mgmt.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/identity.h"
#include "kernel/mgmt/boundary.h"
#include "kernel/mgmt/conversation.h"
#include "kernel/mgmt/decoders.h"
#include "kernel/mgmt/links.h"
#include "kernel/mgmt/manager_log.h"

using namespace dunax;

extern "C" {

// The result goes out through blk, so a null blk ends the call before anything is sent. A null own
// is replaced by the application's own address and a null node by an empty string. The reply
// outputs are written only when wait is non-zero and blk shows no failure; otherwise the caller's
// variables keep their old values, so they should be set beforehand.
DUNAX_API void DUNAX_MGMT_SEND_MESSAGE(const DUNAX_ADDRESS* own, const char* node, int32_t timeout,
                                       const void* data, uint32_t length, int32_t wait,
                                       void** reply_data, uint32_t* reply_length,
                                       DUNAX_ERRBLK* blk) noexcept {
    if (!blk) return;
    clear(blk);
    // The address look-up runs inside the guarded body too: this function is noexcept, so an
    // exception that got past guarded would end the process.
    mgmt::guarded(blk, err::SRV_MSG_NO_MEMORY, [&] {
        const DUNAX_ADDRESS me = own ? *own : identity::application_address();
        const uint8_t* rd = nullptr;
        uint32_t rl = 0;
        mgmt::send_message(me, node ? node : "", timeout, data, length, wait != 0, &rd, &rl, blk);
        if (wait && !failed(blk)) {
            if (reply_data) *reply_data = const_cast<uint8_t*>(rd);
            if (reply_length) *reply_length = rl;
        }
    });
}

DUNAX_API const char* DUNAX_MGMT_DecodeTT(int32_t trans_type) noexcept {
    return mgmt::decode_transaction_type(trans_type);
}

DUNAX_API const char* DUNAX_MGMT_DecodeMT(int32_t msg_type) noexcept {
    return mgmt::decode_message_type(msg_type);
}

DUNAX_API const char* DUNAX_MGMT_DecodeSFCommand(int32_t command) noexcept {
    return mgmt::decode_sf_command(command);
}

// The variable arguments are formatted inside log_vformat, so format is a real printf format. Text
// that may hold a '%' has to be passed as an argument to "%s".
DUNAX_API void DUNAX_MGMT_LogMessage(const char* file, const char* function, int32_t line,
                                     const char* format, ...) noexcept {
    va_list ap;
    va_start(ap, format);
    mgmt::log_vformat(file, function, line, format, ap);
    va_end(ap);
}

// Returns the diagnostics state unchanged when it is not 0, and then neither formats nor logs.
// With state 2, for example, the caller gets 2 and no line; 0 means the text was handed to the
// log.
DUNAX_API int32_t DUNAX_MGMT_Diag_LogMessage(const char* file, const char* function, int32_t line,
                                             const char* format, ...) noexcept {
    const int32_t state = mgmt::links::diagnostics_state();
    if (state != 0) return state;
    char text[mgmt::kLogTextChars];
    // Keeps the buffer a valid empty string when format is null, because vsnprintf is then
    // skipped.
    text[0] = '\0';
    va_list ap;
    va_start(ap, format);
    // Longer text is cut to kLogTextChars - 1 characters plus the terminator.
    if (format) std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // The formatted text goes on as it is: a '%' in it is no format.
    mgmt::log_text(file, function, line, text);
    return 0;
}

// The block is both returned and stored in result, when that is given. A failed or refused
// allocation stores null there as well, so either place can be tested.
DUNAX_API void* DUNAX_MGMT_MallocFromDll(void** result, int32_t size) noexcept {
    // The sign is tested before the cast: -1 as a size_t would ask for the largest possible size.
    // A size of 0 gives null as well.
    void* p = size > 0 ? std::malloc(static_cast<size_t>(size)) : nullptr;
    if (result) *result = p;
    return p;
}

// Counterpart of DUNAX_MGMT_MallocFromDll: the block goes back to the C runtime heap it came from,
// which matters where modules link different runtimes. Null is allowed, as free ignores it.
DUNAX_API void DUNAX_MGMT_FreeFromDll(void* block) noexcept { std::free(block); }

}  // extern "C"
