/*
 * Keeps a status block as a stack packed from index 0, newest entry first, where facility -1 marks
 * a free entry.
 */
#include "kernel/foundation/status.h"

#include <cstring>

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
    // Moves the oldest entry first, so none is overwritten before it has been copied.
    for (int i = n; i > 0; --i) {
        blk->facility[i] = blk->facility[i - 1];
        blk->code[i] = blk->code[i - 1];
    }
    blk->facility[0] = facility;
    blk->code[0] = code;
    return 0;
}

}  // namespace dunax
