// Collecting what arrives unasked: unsolicited data and the replies of ASYNC
// requests (READ from any connection, RECEIVE from the registered devices),
// and the ACK and REJECT notifications that answer them.
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"

namespace dunax::client {

// The outputs of READ and RECEIVE; RECEIVE's history parts are null for
// READ.
struct ReceiveOutputs {
    int32_t* trans_type;
    char** device;
    int32_t *unit, *list_id, *num_tags, *frequency;
    char** tag_names;
    int32_t** intids;
    DUNAX_TEMPLATE_ITEM** tpl;
    void** values;
    DUNAX_TAG_STATUS** statuses;
    DUNAX_TIMESTAMP** timestamps;
    int32_t** optypes;
    void** deadbands;
    int32_t** hist_counts;
    DUNAX_TIMESTAMP **hist_start, **hist_end;
};

// What READ and RECEIVE do with one message after their wait: the checks of
// its peer and signature, its status block into blk, its parts into the
// thread's READ or RECEIVE buffers and the outputs. True when it was taken
// apart; on false the buffers and outputs keep what they held.
bool take_read(const DUNAX_ADDRESS* peer, const DUNAX_MESSAGE* m, uint32_t size, const ReceiveOutputs& out,
               DUNAX_ERRBLK* blk);
bool take_received(const DUNAX_MESSAGE* m, uint32_t size, const ReceiveOutputs& out, DUNAX_ERRBLK* blk);

// The bodies of the exported operations after their blocks are cleared.
// Throw only std::bad_alloc.
void read_message(int32_t timeout, const ReceiveOutputs& out, DUNAX_ERRBLK* blk);
char* receive_message(int32_t timeout, const ReceiveOutputs& out, DUNAX_ERRBLK* blk);
void answer_message(const DUNAX_MESSAGE* message, int32_t trans_type, DUNAX_ERRBLK* blk) noexcept;

}  // namespace dunax::client
