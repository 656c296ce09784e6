// The exported template sizing operations.
#include "dunax/dunax_server.h"
#include "kernel/foundation/boundary.h"
#include "kernel/message/template.h"

namespace {

namespace bd = dunax::boundary;
namespace msg = dunax::msg;
using dunax::boundary::kNoCode;

}  // namespace

extern "C" {

// Runs three template sizing calls inside boundary::enter and returns their results. The fallback
// differs: this function gives msg::kSizeFailed and the other two give 0, so a caller must test
// each result in its own way.
DUNAX_API uint32_t DUNAX_DCONV_SIZE(const DUNAX_TEMPLATE_ITEM* tpl, uint32_t* dataSize, DUNAX_ERRBLK* blk) noexcept {
    return bd::enter(blk, bd::kReturn, kNoCode, msg::kSizeFailed, [&](DUNAX_ERRBLK* b) {
        return msg::size_own_template(tpl, dataSize, b);
    });
}

DUNAX_API uint32_t DUNAX_SERVER_DSIZE(const DUNAX_TEMPLATE_ITEM* tpl, DUNAX_ERRBLK* blk) noexcept {
    return bd::enter(blk, bd::kReturn, kNoCode, uint32_t{0}, [&](DUNAX_ERRBLK* b) {
        return msg::own_data_size(tpl, b);
    });
}

DUNAX_API uint32_t DUNAX_SERVER_TEMPLATE_SIZE(const DUNAX_TEMPLATE_ITEM* tpl, DUNAX_ERRBLK* blk) noexcept {
    return bd::enter(blk, bd::kReturn, kNoCode, uint32_t{0}, [&](DUNAX_ERRBLK* b) {
        // Counts items, not bytes, so the result must not be used as a data size.
        return msg::count_items_one_level(tpl, b);
    });
}

}  // extern "C"
