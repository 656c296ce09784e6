// Template-driven byte-order conversion and the send and receive rules.
//
// A conversion first turns the template into a plan: runs of bytes that get
// the same treatment (copy, or 2-, 4- or 8-byte reversal), merged across
// member boundaries, with a repeated structure either folded into one longer
// run or kept as a repeat of its body. The plan is made in one walk of the
// template, which also checks it and sizes its data, so nothing is changed
// before the data is known to fit; then the bytes are converted in one pass
// with bulk kernels. Plans have no length limit; the thread keeps the plans
// of the last few templates it converted (a peer sends the same shapes over
// and over), so a template seen again is compared, not walked. Only when a
// plan cannot be stored (out of memory) is the template converted member by
// member.
#include "kernel/message/wire.h"

#include <cstring>
#include <vector>

#include "kernel/foundation/codes.h"
#include "kernel/message/byte_swap.h"
#include "kernel/message/header.h"
#include "kernel/message/message_check.h"
#include "kernel/message/template.h"
#include "kernel/message/template_walk.h"
#include "kernel/message/wire_detail.h"

namespace dunax::msg {

const DUNAX_TEMPLATE_ITEM kHeaderTemplate[kHeaderTemplateItems] = {
    {DUNAX_TYPE_STRUCT, 0, 14, 1},
    {DUNAX_TYPE_SHORT, 0, 2, 1},  // msgsig
    {DUNAX_TYPE_SHORT, 0, 2, 1},  // checksum
    {DUNAX_TYPE_LONG, 0, 4, 1},   // msgSize
    {DUNAX_TYPE_LONG, 0, 4, 1},   // transNum
    {DUNAX_TYPE_LONG, 0, 4, 1},   // priority
    {DUNAX_TYPE_LONG, 0, 4, 1},   // platformCode
    {DUNAX_TYPE_LONG, 0, 4, 1},   // bodyEncoding
    {DUNAX_TYPE_ASCII, 0, 64, 1}, // reqSrc
    {DUNAX_TYPE_ASCII, 0, 64, 1}, // replyDest
    {DUNAX_TYPE_LONG, 0, 4, 1},   // transType
    {DUNAX_TYPE_ASCII, 0, 64, 1}, // msgSrc
    {DUNAX_TYPE_ASCII, 0, 64, 1}, // msgDest
    {DUNAX_TYPE_LONG, 0, 4, 1},   // msgType
    {DUNAX_TYPE_LONG, 0, 4, 1},   // tplsize
};

void template_template(int32_t n, DUNAX_TEMPLATE_ITEM (&out)[kTemplateTemplateItems]) noexcept {
    out[0] = {DUNAX_TYPE_STRUCT, 0, 1, 1};
    out[1] = {DUNAX_TYPE_STRUCT, 0, 4, n};
    out[2] = {DUNAX_TYPE_SHORT, 0, 2, 1};
    out[3] = {DUNAX_TYPE_SHORT, 0, 2, 1};
    out[4] = {DUNAX_TYPE_LONG, 0, 4, 1};
    out[5] = {DUNAX_TYPE_LONG, 0, 4, 1};
}

int32_t body_encoding_for(int32_t peer_format) noexcept {
    if (peer_format == kPlatformCode) return kEncodingNone;
    if (peer_format <= 0) return kEncodingAll;
    return kEncodingData;
}

namespace {

constexpr detail::WalkCodes kConversionCodes{
    err::CONV_NO_TEMPLATE,  err::CONV_BAD_TEMPLATE_START, err::TPL_BAD_STRUCTURE,
    err::CONV_UNKNOWN_TYPE, err::TPL_BAD_MEMBER,          err::CONV_NO_TEMPLATE};

enum Kind : uint8_t { kCopy, kSwap16, kSwap32, kSwap64, kRepeat, kSlot };

Kind kind_of(int32_t type) noexcept {
    switch (type) {
    case DUNAX_TYPE_SHORT: return kSwap16;
    case DUNAX_TYPE_REAL:
    case DUNAX_TYPE_LONG:
    case DUNAX_TYPE_TIME: return kSwap32;  // TIME: each 32-bit half on its own
    case DUNAX_TYPE_DOUBLE: return kSwap64;
    default: return kCopy;                 // ASCII
    }
}

// One step of a plan: a run of n bytes of one kind, or a repeat of the
// following nops steps n times.
struct Step {
    uint64_t n;
    uint32_t nops;
    uint8_t kind;
};

constexpr size_t kLargePlan = size_t{1} << 16;

// Builds the plan into `steps` while the walk visits the template. `floor`
// is the first step a new run may merge into: merging must never reach into
// the body of a repeat, or back across the start of an open structure. A
// step that cannot be stored stops the walk.
class PlanBuilder {
public:
    explicit PlanBuilder(std::vector<Step>& steps) noexcept : steps_(steps) {
        steps_.clear();
        if (steps_.capacity() > kLargePlan) steps_.shrink_to_fit();  // a huge plan is not kept around
        try {
            steps_.reserve(detail::kPlanCapacity);
        } catch (...) {  // append tries again, and stops the walk if it cannot
        }
    }

    bool scalar(int32_t type, uint64_t bytes, bool live) noexcept {
        if (!live || bytes == 0) return true;
        return add_run(kind_of(type), bytes);
    }
    bool open(bool) noexcept {
        const uint32_t slot = size();
        if (!append(Step{0, 0, kSlot})) return false;
        opens_[nopen_++] = Open{slot, floor_};
        floor_ = size();
        return true;
    }
    bool close(int64_t reps, uint64_t instance, bool live) noexcept {
        const Open o = opens_[--nopen_];
        const uint32_t s = o.slot;
        const uint32_t body = size() - s - 1;
        if (!live || reps == 0 || instance == 0 || body == 0) {
            steps_.resize(s);  // describes no bytes
            floor_ = o.floor;
            return true;
        }
        if (body == 1) {  // one run: fold the repetitions into it
            const Step r = steps_[s + 1];
            steps_.resize(s);
            floor_ = o.floor;
            return add_run(static_cast<Kind>(r.kind), r.n * static_cast<uint64_t>(reps));
        }
        if (reps == 1) {  // no repeat needed: drop the slot
            steps_.erase(steps_.begin() + s);
            --floor_;
            return true;
        }
        steps_[s] = Step{static_cast<uint64_t>(reps), body, kRepeat};
        floor_ = size();
        return true;
    }

    uint32_t size() const noexcept { return static_cast<uint32_t>(steps_.size()); }

private:
    bool append(const Step& st) noexcept {
        try {
            steps_.push_back(st);
        } catch (...) {
            return false;
        }
        return true;
    }
    bool add_run(Kind k, uint64_t bytes) noexcept {
        if (size() > floor_ && steps_.back().kind == k) {
            steps_.back().n += bytes;
            return true;
        }
        return append(Step{bytes, 0, k});
    }

    struct Open {
        uint32_t slot, floor;
    };
    std::vector<Step>& steps_;
    Open opens_[kMaxNesting];
    uint32_t nopen_ = 0, floor_ = 0;
};

// The plans of the last templates the thread converted, by their items. A
// template that begins with an entry's items (begins_with reads no item a
// walk would not) has the entry's plan, size and checks' outcome wherever
// the bounds admit the entry: at least its items, room for its data.
constexpr unsigned kPlanEntries = 4;
constexpr uint32_t kPlanKeepItems = 1u << 14;  // longer templates are planned every time

struct KeptPlan {
    std::vector<DUNAX_TEMPLATE_ITEM> items;
    std::vector<Step> steps;
    TemplateSize size;  // size.items == 0: an empty entry
};

struct PlanCache {
    KeptPlan entries[kPlanEntries];
    unsigned next = 0;
    std::vector<Step> scratch;  // the plan being made
};

thread_local PlanCache t_plans;

const KeptPlan* kept_plan(const DUNAX_TEMPLATE_ITEM* tpl, uint32_t max_items, uint64_t room) noexcept {
    for (const KeptPlan& e : t_plans.entries) {
        const uint32_t n = e.size.items;
        if (n != 0 && n <= max_items && e.size.data <= room && detail::begins_with(tpl, e.items.data(), n))
            return &e;
    }
    return nullptr;
}

void keep_plan(const DUNAX_TEMPLATE_ITEM* tpl, const TemplateSize& size) noexcept {
    if (size.items > kPlanKeepItems) return;
    KeptPlan& e = t_plans.entries[t_plans.next];
    t_plans.next = (t_plans.next + 1) % kPlanEntries;
    e.size.items = 0;
    try {
        e.items.assign(tpl, tpl + size.items);
        e.steps.assign(t_plans.scratch.begin(), t_plans.scratch.end());
    } catch (...) {
        return;
    }
    e.size = size;
}

void run(uint8_t kind, const uint8_t* src, uint8_t* dst, size_t n) noexcept {
    // A single field is turned here; the bulk kernels pay off for runs.
    if (kind == kSwap32 && n == 4) {
        uint32_t v;
        std::memcpy(&v, src, 4);
        v = __builtin_bswap32(v);
        std::memcpy(dst, &v, 4);
        return;
    }
    switch (kind) {
    case kSwap16: detail::swap16_run(src, dst, n); break;
    case kSwap32: detail::swap32_run(src, dst, n); break;
    case kSwap64: detail::swap64_run(src, dst, n); break;
    default:
        if (src != dst) std::memcpy(dst, src, n);
        break;
    }
}

// Runs steps [0, n) once. The data size was checked against both ends when
// the plan was made; every repetition consumes at least one byte.
void execute(const Step* steps, uint32_t n, const uint8_t*& rd, uint8_t*& wr) noexcept {
    for (uint32_t i = 0; i < n; ++i) {
        const Step& s = steps[i];
        if (s.kind == kRepeat) {
            for (uint64_t r = 0; r < s.n; ++r) execute(steps + i + 1, s.nops, rd, wr);
            i += s.nops;
        } else {
            run(s.kind, rd, wr, s.n);
            rd += s.n;
            wr += s.n;
        }
    }
}

// Member-by-member conversion of one instance of a structure whose members
// start at item pos; returns the item after them. Used for templates whose
// plan is too long; the template was checked and sized before.
uint64_t convert_members(const DUNAX_TEMPLATE_ITEM* tpl, uint64_t pos, int32_t members, bool live,
                         const uint8_t*& rd, uint8_t*& wr) noexcept {
    for (int32_t m = 0; m < members; ++m) {
        const DUNAX_TEMPLATE_ITEM& it = tpl[pos++];
        if (it.type != DUNAX_TYPE_STRUCT) {
            if (!live) continue;
            const uint64_t elem = it.type == DUNAX_TYPE_ASCII ? static_cast<uint64_t>(it.length)
                                                              : element_size(it.type);
            const uint64_t bytes = elem * static_cast<uint64_t>(it.count);
            run(kind_of(it.type), rd, wr, bytes);
            rd += bytes;
            wr += bytes;
            continue;
        }
        const bool inner_live = live && it.count > 0;
        const uint8_t* start = rd;
        const uint64_t next = convert_members(tpl, pos, it.length, inner_live, rd, wr);
        // An instance of no bytes: the other repetitions are empty as well.
        if (inner_live && rd != start) {
            for (int32_t r = 1; r < it.count; ++r) convert_members(tpl, pos, it.length, true, rd, wr);
        }
        pos = next;
    }
    return pos;
}

int32_t convert(const DUNAX_TEMPLATE_ITEM* tpl, uint32_t tpl_items, const uint8_t** rd,
                const uint8_t* rd_end, uint8_t** wr, uint8_t* wr_end, DUNAX_ERRBLK* blk,
                bool planned) noexcept {
    if (!wr || !*wr) {
        push(blk, err::CONV_NO_WRITE_POSITION);
        return -1;
    }
    if (!tpl) {
        push(blk, err::CONV_NO_TEMPLATE);
        return -1;
    }
    if (!rd || !*rd) {
        push(blk, err::CONV_NO_READ_POSITION);
        return -1;
    }
    const uint64_t rd_room = rd_end > *rd ? static_cast<uint64_t>(rd_end - *rd) : 0;
    const uint64_t wr_room = wr_end > *wr ? static_cast<uint64_t>(wr_end - *wr) : 0;
    uint64_t room = rd_room < wr_room ? rd_room : wr_room;
    if (room > kMaxDataSize) room = kMaxDataSize;
    // The item count is returned as int32.
    const uint32_t max_items = tpl_items > INT32_MAX ? uint32_t{INT32_MAX} : tpl_items;

    const uint8_t* src = *rd;
    uint8_t* dst = *wr;
    if (planned) {
        if (const KeptPlan* kept = kept_plan(tpl, max_items, room)) {
            execute(kept->steps.data(), static_cast<uint32_t>(kept->steps.size()), src, dst);
            *rd = src;
            *wr = dst;
            return static_cast<int32_t>(kept->size.items);
        }
    }
    TemplateSize size;
    detail::WalkResult r = detail::WalkResult::stopped;
    if (planned) {
        PlanBuilder plan(t_plans.scratch);
        r = detail::walk(tpl, max_items, room, kConversionCodes, plan, &size, blk);
    }
    if (r == detail::WalkResult::refused) return -1;
    if (r == detail::WalkResult::ok) {
        const std::vector<Step>& steps = t_plans.scratch;
        execute(steps.data(), static_cast<uint32_t>(steps.size()), src, dst);
        keep_plan(tpl, size);
    } else {
        detail::NoVisit check;
        if (detail::walk(tpl, max_items, room, kConversionCodes, check, &size, blk) !=
            detail::WalkResult::ok) {
            return -1;
        }
        convert_members(tpl, 1, tpl[0].length, true, src, dst);
    }
    *rd = src;
    *wr = dst;
    return static_cast<int32_t>(size.items);
}

void header_swap(DUNAX_MSG_HEADER* h) noexcept {
    auto s32 = [](int32_t v) {
        return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(v)));
    };
    h->msgsig = __builtin_bswap16(h->msgsig);
    h->checksum = __builtin_bswap16(h->checksum);
    h->msgSize = __builtin_bswap32(h->msgSize);
    h->transNum = __builtin_bswap32(h->transNum);
    h->priority = s32(h->priority);
    h->platformCode = s32(h->platformCode);
    h->bodyEncoding = s32(h->bodyEncoding);
    h->transType = s32(h->transType);
    h->msgType = s32(h->msgType);
    h->tplsize = s32(h->tplsize);
}

// The template area of a message of msg_size bytes: tplsize items that fit
// between the header and the end. False (with (7, 7181)) otherwise.
bool template_area(const DUNAX_MSG_HEADER* h, uint32_t msg_size, uint32_t* items,
                   DUNAX_ERRBLK* blk) noexcept {
    if (h->tplsize < 0 ||
        kHeaderSize + uint64_t{kItemSize} * static_cast<uint64_t>(h->tplsize) > msg_size) {
        push(blk, err::TPL_BAD_STRUCTURE);
        return false;
    }
    *items = static_cast<uint32_t>(h->tplsize);
    return true;
}

}  // namespace

namespace detail {

int32_t convert_by_members(const DUNAX_TEMPLATE_ITEM* tpl, uint32_t tpl_items, const uint8_t** rd,
                           const uint8_t* rd_end, uint8_t** wr, uint8_t* wr_end,
                           DUNAX_ERRBLK* blk) noexcept {
    return convert(tpl, tpl_items, rd, rd_end, wr, wr_end, blk, false);
}

// The message template as data: every item is two 16-bit and two 32-bit
// fields (the template template), converted in place.
void template_items_swap(DUNAX_TEMPLATE_ITEM* items, uint32_t n) noexcept {
    for (uint32_t i = 0; i < n; ++i) {
        DUNAX_TEMPLATE_ITEM& it = items[i];
        it.type = static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(it.type)));
        it.dtype = static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(it.dtype)));
        it.length = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(it.length)));
        it.count = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(it.count)));
    }
}

}  // namespace detail

int32_t to_wire(const DUNAX_TEMPLATE_ITEM* tpl, uint32_t tpl_items, const uint8_t** rd,
                const uint8_t* rd_end, uint8_t** wr, uint8_t* wr_end, DUNAX_ERRBLK* blk) noexcept {
    return convert(tpl, tpl_items, rd, rd_end, wr, wr_end, blk, true);
}

int32_t from_wire(const DUNAX_TEMPLATE_ITEM* tpl, uint32_t tpl_items, const uint8_t** rd,
                  const uint8_t* rd_end, uint8_t** wr, uint8_t* wr_end, DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    return convert(tpl, tpl_items, rd, rd_end, wr, wr_end, blk, true);
}

void header_to_wire(DUNAX_MSG_HEADER* h) noexcept { header_swap(h); }
void header_from_wire(DUNAX_MSG_HEADER* h) noexcept { header_swap(h); }

SendConversion convert_for_send(void* msg, uint32_t msg_size, int32_t peer_format,
                                DUNAX_ERRBLK* blk) noexcept {
    if (!msg || msg_size < kHeaderSize) {
        push(blk, err::TPL_BAD_STRUCTURE);
        return SendConversion::data_failed;
    }
    DUNAX_MSG_HEADER* h = header(msg);
    const int32_t enc = body_encoding_for(peer_format);
    h->platformCode = kPlatformCode;
    h->bodyEncoding = enc;
    if (enc != kEncodingNone && msg_size > kHeaderSize) {
        uint32_t n = 0;
        if (!template_area(h, msg_size, &n, blk)) return SendConversion::data_failed;
        uint8_t* base = static_cast<uint8_t*>(msg);
        uint8_t* end = base + msg_size;
        uint8_t* data = base + kHeaderSize + uint64_t{kItemSize} * n;
        const uint8_t* rd = data;
        uint8_t* wr = data;
        // The data first, while the template is still in host order.
        if (to_wire(items(msg), n, &rd, end, &wr, end, blk) < 0) return SendConversion::data_failed;
        if (enc == kEncodingAll) detail::template_items_swap(items(msg), n);
    }
    header_to_wire(h);
    return SendConversion::ok;
}

bool convert_received(void* msg, uint32_t msg_size, DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    if (!msg) {
        push(blk, err::TPL_MISSING_OR_BAD_ASCII);
        return false;
    }
    DUNAX_MSG_HEADER* h = header(msg);
    if (msg_size < kHeaderSize || h->msgSize != msg_size) {
        push(blk, err::TPL_BAD_STRUCTURE);
        return false;
    }
    const int32_t enc = h->bodyEncoding;
    if (enc < kEncodingNone || enc > kEncodingAll) {
        push(blk, err::CONV_UNKNOWN_TYPE);
        return false;
    }
    const bool as_sent = h->platformCode == kPlatformCode && enc == kEncodingNone;
    if (msg_size == kHeaderSize || as_sent) return check_received(msg, msg_size, blk);

    uint32_t n = 0;
    if (!template_area(h, msg_size, &n, blk)) return false;
    // The template first, so that it can describe the data.
    if (enc == kEncodingAll) detail::template_items_swap(items(msg), n);
    if (!check_received(msg, msg_size, blk)) return false;
    uint8_t* base = static_cast<uint8_t*>(msg);
    uint8_t* end = base + msg_size;
    uint8_t* data = base + kHeaderSize + uint64_t{kItemSize} * n;
    const uint8_t* rd = data;
    uint8_t* wr = data;
    return from_wire(items(msg), n, &rd, end, &wr, end, blk) >= 0;
}

}  // namespace dunax::msg
