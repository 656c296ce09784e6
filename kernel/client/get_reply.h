// Taking apart the reply to a SYNC GET.
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"

namespace dunax::client {

// Reads the SYNC GET reply of reply_len bytes (as the receive handed it
// out) into the calling thread's GET buffers and points *values, *statuses
// and *timestamps at them. num_tags and data_size are the request's: its
// tag count and the data size of its template; the values of the reply
// follow its status block and the request's fixed fields, then num_tags
// tag statuses, then num_tags timestamps.
// The reply's status block becomes blk (less its oldest entry when all ten
// are taken, so that a code pushed here always lands). A reply that reports
// a failure pushes (4, 4060) above it; one whose body is shorter than the
// request's template and tag count say pushes (4, 4058), and so does a
// missing or malformed header. In all these cases the previous buffers and
// the out arguments stay as they were. Throws only std::bad_alloc.
void take_get_reply(const void* reply, uint32_t reply_len, uint32_t num_tags, uint64_t data_size,
                    void** values, DUNAX_TAG_STATUS** statuses, DUNAX_TIMESTAMP** timestamps,
                    DUNAX_ERRBLK* blk);

}  // namespace dunax::client
