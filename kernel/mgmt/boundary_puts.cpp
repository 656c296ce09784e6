// Exported operations of the PUT-operations file.
#include "dunax/dunax_mgmt.h"
#include "kernel/foundation/boundary.h"
#include "kernel/foundation/puts_operations.h"

using namespace dunax;

extern "C" {

// The body reports through b, the block that enter hands it, and not through the caller's blk. New
// code in the body should keep to b.
DUNAX_API void DUNAX_MGMT_WritePutsOperationsConf(const char* service, uint32_t enabled, uint32_t allTags,
                                                  uint32_t someTags, DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kPrivate, boundary::kNoCode,
                    [&](DUNAX_ERRBLK* b) { puts::write(service, enabled, allTags, someTags, b); });
}

// Reads back the three settings that write takes. The two tag outputs are signed here although
// write takes them unsigned, so callers need matching variable types.
DUNAX_API void DUNAX_MGMT_ReadPutsOperationsConf(const char* service, uint32_t* enabled, int32_t* allTags,
                                                 int32_t* someTags, DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kPrivate, boundary::kNoCode,
                    [&](DUNAX_ERRBLK* b) { puts::read(service, enabled, allTags, someTags, b); });
}

}  // extern "C"
