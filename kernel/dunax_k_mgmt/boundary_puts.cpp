// Exported operations of the PUT-operations file.
#include "dunax/dunax_mgmt.h"
#include "kernel/dunax_k_mgmt/puts_operations.h"

extern "C" {

DUNAX_API void DUNAX_MGMT_WritePutsOperationsConf(const char* service, uint32_t enabled, uint32_t allTags,
                                                  uint32_t someTags, DUNAX_ERRBLK* blk) {
    // A caller may pass a null blk. The operation then reports into this local block, which ends
    // with the call, so such a caller learns nothing about a failure.
    DUNAX_ERRBLK own;
    dunax::mgmt::puts::write(service, enabled, allTags, someTags, blk ? blk : &own);
}

DUNAX_API void DUNAX_MGMT_ReadPutsOperationsConf(const char* service, uint32_t* enabled, int32_t* allTags,
                                                 int32_t* someTags, DUNAX_ERRBLK* blk) {
    // Stands in for a null blk as in the write operation, so the read itself still gets a block to
    // report into.
    DUNAX_ERRBLK own;
    dunax::mgmt::puts::read(service, enabled, allTags, someTags, blk ? blk : &own);
}

}  // extern "C"
