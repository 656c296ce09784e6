// Collaborative source control: the requests sent straight to a device
// server (types 37 to 41), the replies it answers with, and the node table
// of "Collaborative.cfg".
#pragma once

#include <cstdint>
#include <string>

#include "dunax/dunax_mgmt.h"
#include "kernel/mgmt/conversation.h"

namespace dunax::mgmt {

// Size of the requests without data: the header and one STRUCT item.
constexpr uint32_t kEmptyRequestBytes = DUNAX_HEADER_SIZE + sizeof(DUNAX_TEMPLATE_ITEM);
static_assert(kEmptyRequestBytes == 304);
constexpr size_t kMaxCollabLineChars = 1023;

void collab_refresh(const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& target, int32_t timeout,
                    int32_t refresh, DUNAX_ERRBLK* blk) noexcept;
// Types 38 (change type) and 40 (source forward status): *value only when
// the reply's status block shows no failure.
void collab_value(int32_t trans_type, const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& target,
                  int32_t timeout, int32_t* value, DUNAX_ERRBLK* blk) noexcept;
// The reader of those replies: the status block becomes blk's; the value
// follows only when it shows no failure. malformed for a reply too short.
void read_value_reply(const Reply& reply, Code malformed, int32_t* value, DUNAX_ERRBLK* blk) noexcept;
void collab_resume(const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& target, int32_t timeout,
                   DUNAX_ERRBLK* blk) noexcept;
// A new 304-byte type-41 request (malloc'd), or null with (4, 5009).
DUNAX_MESSAGE* build_pause_source(const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& target,
                                  DUNAX_ERRBLK* blk) noexcept;

void parse_refresh_request(const DUNAX_MESSAGE* request, int32_t* refresh, DUNAX_ERRBLK* blk) noexcept;
// The five-item replies: status block, then the value.
void build_value_reply(const DUNAX_MESSAGE* request, const DUNAX_ERRBLK* status, int32_t value,
                       DUNAX_MESSAGE** reply, DUNAX_ERRBLK* blk);

// The path of "Collaborative.cfg": the folder "management" under DUNAXROOTQ.
std::string collab_file_path();
void collab_load(DUNAX_COLLAB_TABLE* table) noexcept;
bool collab_is_node(const DUNAX_COLLAB_TABLE* table, const char* node) noexcept;
void collab_header_update(DUNAX_MESSAGE* message, const char* node) noexcept;

}  // namespace dunax::mgmt
