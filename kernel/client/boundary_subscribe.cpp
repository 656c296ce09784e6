// Exported DECLARE, CANCEL, STOPGET and STOPPUT.
#include "dunax/dunax_client.h"
#include "kernel/client/subscribe.h"
#include "kernel/foundation/boundary.h"
#include "kernel/foundation/codes.h"

using namespace dunax;

extern "C" {

// The statuses of a SYNC DECLARE are kept in the thread's ClientBlock, where the thread's next
// SYNC DECLARE replaces them. The caller reads them and never frees them.
DUNAX_API void DUNAX_CLIENT_DECLARE(int32_t access, int32_t priority, int32_t timeout,
                                    const DUNAX_ADDRESS* reply_dest, const DUNAX_ADDRESS* receiver,
                                    const char* device, int32_t unit, int32_t frequency, int32_t list_id,
                                    uint32_t num_tags, const char* tag_names, const int32_t* intids,
                                    const DUNAX_TEMPLATE_ITEM* tpl, const void* deadbands,
                                    DUNAX_TAG_STATUS** statuses, DUNAX_ERRBLK* blk) noexcept {
    // An exception from the body becomes DECL_NO_MEMORY. With a null blk nothing is declared.
    boundary::enter(blk, boundary::kReturn, err::DECL_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        client::declare(access, priority, timeout, reply_dest, receiver, device, unit, frequency, list_id,
                        num_tags, tag_names, intids, tpl, deadbands, statuses, b);
    });
}

// The plainest of three forms that all end in client::cancel. They share one status buffer per
// thread, so a SYNC call of one form replaces the statuses that another handed out.
DUNAX_API void DUNAX_CLIENT_CANCEL(int32_t access, int32_t priority, int32_t timeout,
                                   const DUNAX_ADDRESS* reply_dest, const char* device, int32_t unit,
                                   int32_t list_id, uint32_t num_tags, const char* tag_names,
                                   const int32_t* intids, DUNAX_TAG_STATUS** statuses, DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::CANC_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        // This form has no frequency or requesting service of its own; it passes 0 and null in
        // their places.
        client::cancel(access, priority, timeout, 0, reply_dest, nullptr, device, unit, list_id, num_tags,
                       tag_names, intids, statuses, b);
    });
}

// Adds the frequency to the plain form. It comes before reply_dest here, as it does in
// client::cancel.
DUNAX_API void DUNAX_CLIENT_CANCEL1(int32_t access, int32_t priority, int32_t timeout, int32_t frequency,
                                    const DUNAX_ADDRESS* reply_dest, const char* device, int32_t unit,
                                    int32_t list_id, uint32_t num_tags, const char* tag_names,
                                    const int32_t* intids, DUNAX_TAG_STATUS** statuses, DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::CANC_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        // The requesting service is still null, as in the plain form.
        client::cancel(access, priority, timeout, frequency, reply_dest, nullptr, device, unit, list_id,
                       num_tags, tag_names, intids, statuses, b);
    });
}

// Cancels with a requesting service named by the caller, next to the frequency.
DUNAX_API void DUNAX_CLIENT_CANCEL2(int32_t access, int32_t priority, int32_t timeout, int32_t frequency,
                                    const DUNAX_ADDRESS* reply_dest, const char* requesting_service,
                                    const char* device, int32_t unit, int32_t list_id, uint32_t num_tags,
                                    const char* tag_names, const int32_t* intids, DUNAX_TAG_STATUS** statuses,
                                    DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::CANC_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        // A null name becomes an empty string, because null is what the two forms without this
        // parameter pass. client::cancel can thus tell a caller that left the name out from a form
        // that has none.
        client::cancel(access, priority, timeout, frequency, reply_dest, requesting_service ? requesting_service : "",
                       device, unit, list_id, num_tags, tag_names, intids, statuses, b);
    });
}

// The four stop operations all go through client::stop_list. They differ in the transaction type,
// in the code for an exception and in whether a requesting service is passed.
DUNAX_API void DUNAX_CLIENT_STOPGET(int32_t priority, int32_t timeout, const char* device, int32_t unit,
                                    int32_t list_id, DUNAX_ERRBLK* blk) noexcept {
    // An exception in either STOPGET form is reported as CONNECT_REQ_NO_MEMORY, while the STOPPUT
    // forms use STOPPUT_NO_MEMORY.
    boundary::enter(blk, boundary::kReturn, err::CONNECT_REQ_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        // Null marks a stop without a requesting service.
        client::stop_list(DUNAX_TT_STOPGET, priority, timeout, nullptr, device, unit, list_id, b);
    });
}

DUNAX_API void DUNAX_CLIENT_STOPPUT(int32_t priority, int32_t timeout, const char* device, int32_t unit,
                                    int32_t list_id, DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::STOPPUT_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        // The transaction type is what makes this a stop of a PUT list; the remaining arguments
        // match STOPGET.
        client::stop_list(DUNAX_TT_STOPPUT, priority, timeout, nullptr, device, unit, list_id, b);
    });
}

DUNAX_API void DUNAX_CLIENT_STOPGET_AS_TSK(int32_t priority, int32_t timeout, const char* requesting_service,
                                           const char* device, int32_t unit, int32_t list_id, DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::CONNECT_REQ_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        // As in CANCEL2, a null name is turned into an empty string to keep it distinct from the
        // null that plain STOPGET passes.
        client::stop_list(DUNAX_TT_STOPGET, priority, timeout, requesting_service ? requesting_service : "",
                          device, unit, list_id, b);
    });
}

// The STOPPUT counterpart, with the same parameters as the STOPGET form for a requesting service.
DUNAX_API void DUNAX_CLIENT_STOPPUT_AS_TSK(int32_t priority, int32_t timeout, const char* requesting_service,
                                           const char* device, int32_t unit, int32_t list_id, DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::STOPPUT_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        // A null name is turned into an empty string here too, so both of these forms treat a
        // missing name alike.
        client::stop_list(DUNAX_TT_STOPPUT, priority, timeout, requesting_service ? requesting_service : "",
                          device, unit, list_id, b);
    });
}

}  // extern "C"
