// Exported READ, RECEIVE, ACK and REJECT.
#include "dunax/dunax_client.h"
#include "kernel/client/receive.h"
#include "kernel/foundation/boundary.h"
#include "kernel/foundation/codes.h"

using namespace dunax;

extern "C" {

// The parts handed out come from the thread's read buffers, which are separate from those of
// RECEIVE. A READ therefore leaves the parts of the thread's last RECEIVE in place, and the other
// way round.
DUNAX_API void DUNAX_CLIENT_READ(int32_t timeout, int32_t* trans_type, char** device, int32_t* unit,
                                 int32_t* list_id, int32_t* num_tags, int32_t* frequency, char** tag_names,
                                 int32_t** intids, DUNAX_TEMPLATE_ITEM** tpl, void** values,
                                 DUNAX_TAG_STATUS** statuses, DUNAX_TIMESTAMP** timestamps, int32_t** optypes,
                                 void** deadbands, DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::READ_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        // The braces fill the output structure by position, so their order must match its fields.
        // READ has no history outputs, and the last three are passed as null.
        client::read_message(timeout,
                             {trans_type, device, unit, list_id, num_tags, frequency, tag_names, intids, tpl,
                              values, statuses, timestamps, optypes, deadbands, nullptr, nullptr, nullptr},
                             b);
    });
}

// Compared with READ it also hands out per-tag history counts and start and end times, and it
// returns a pointer.
DUNAX_API char* DUNAX_CLIENT_RECEIVE(int32_t timeout, int32_t* trans_type, char** device, int32_t* unit,
                                     int32_t* list_id, int32_t* num_tags, int32_t* frequency, char** tag_names,
                                     int32_t** intids, DUNAX_TEMPLATE_ITEM** tpl, void** values,
                                     DUNAX_TAG_STATUS** statuses, DUNAX_TIMESTAMP** timestamps,
                                     int32_t** optypes, void** deadbands, int32_t** hist_counts,
                                     DUNAX_TIMESTAMP** hist_start, DUNAX_TIMESTAMP** hist_end, DUNAX_ERRBLK* blk) noexcept {
    // The null fallback is the result when an exception is caught, and RCV_NO_MEMORY is then in
    // blk.
    return boundary::enter(blk, boundary::kReturn, err::RCV_NO_MEMORY, static_cast<char*>(nullptr),
                           [&](DUNAX_ERRBLK* b) {
                               // Fills the same structure as READ, here with all seventeen
                               // outputs, again by position.
                               return client::receive_message(
                                   timeout,
                                   {trans_type, device, unit, list_id, num_tags, frequency, tag_names, intids,
                                    tpl, values, statuses, timestamps, optypes, deadbands, hist_counts,
                                    hist_start, hist_end},
                                   b);
                           });
}

DUNAX_API void DUNAX_CLIENT_ACKMSG(const DUNAX_MESSAGE* message, DUNAX_ERRBLK* blk) noexcept {
    // ACK and REJECT share answer_message and differ in the transaction type passed to it. Both
    // use ACK_SEND_FAILED, so the code alone does not tell which of the two failed.
    boundary::enter(blk, boundary::kReturn, err::ACK_SEND_FAILED,
                    [&](DUNAX_ERRBLK* b) { client::answer_message(message, DUNAX_TT_ACK, b); });
}

DUNAX_API void DUNAX_CLIENT_REJECTMSG(const DUNAX_MESSAGE* message, DUNAX_ERRBLK* blk) noexcept {
    // A change in how answers are sent belongs in answer_message, so that accepting and rejecting
    // stay alike.
    boundary::enter(blk, boundary::kReturn, err::ACK_SEND_FAILED,
                    [&](DUNAX_ERRBLK* b) { client::answer_message(message, DUNAX_TT_REJECT, b); });
}

}  // extern "C"
