#include "kernel/foundation/status.h"

#include <cstring>

#include "dunax/dunax_client.h"
#include "dunax/dunax_server.h"

namespace dunax {

void clear(DUNAX_ERRBLK* blk) noexcept {
    if (blk) std::memset(blk, 0xFF, sizeof *blk);
}

int32_t push_raw(DUNAX_ERRBLK* blk, int32_t facility, int32_t code) noexcept {
    if (!blk) return 0;
    if (blk->facility[DUNAX_ERRBLK_ENTRIES - 1] != -1) return kBlockFull;
    // Occupied entries are packed from index 0; only facilities count.
    int n = 0;
    while (n < DUNAX_ERRBLK_ENTRIES - 1 && blk->facility[n] != -1) ++n;
    for (int i = n; i > 0; --i) {
        blk->facility[i] = blk->facility[i - 1];
        blk->code[i] = blk->code[i - 1];
    }
    blk->facility[0] = facility;
    blk->code[0] = code;
    return 0;
}

}  // namespace dunax

extern "C" {

DUNAX_API void DUNAX_SERVER_INITBLK(DUNAX_ERRBLK* blk) { dunax::clear(blk); }
DUNAX_API void DUNAX_CLIENT_INITBLK(DUNAX_ERRBLK* blk) { dunax::clear(blk); }

DUNAX_API int32_t DUNAX_SERVER_LDBLK(int32_t facility, int32_t code, DUNAX_ERRBLK* blk) {
    return dunax::push_raw(blk, facility, code);
}
DUNAX_API int32_t DUNAX_CLIENT_LDBLK(int32_t facility, int32_t code, DUNAX_ERRBLK* blk) {
    return dunax::push_raw(blk, facility, code);
}

}  // extern "C"
