/*
 * Holds both ends of starting, stopping and querying device servers. On the requesting side a
 * query sends its request and hands the reply to a separate reader, which checks the layout and
 * allocates a record. On the answering side, parsers take requests and notifications apart and
 * builders produce the replies. A failure in a reply's leading status block means that no record
 * is read after it. The readers' item positions must match the order in which the builders add
 * items.
 */
#include "kernel/mgmt/devices.h"

#include <cstdlib>
#include <memory>

#include "kernel/foundation/codes.h"
#include "kernel/mgmt/requests.h"

namespace dunax::mgmt {

namespace {

// Item positions of the full status reply.
constexpr uint32_t kDeviceItem = 4, kServiceItem = 5, kStatusItem = 6, kCountItem = 7;
constexpr uint32_t kFirstComponentItem = 8;

// The structure item counts too: structure, name and status make 3, and the v1 form adds a value.
uint32_t items_per_component(bool v1) { return v1 ? 4 : 3; }


}  // namespace

// The request goes to the manager of device.node, not to the device server. Preparing the address
// and body may throw, which must not leave a noexcept function, so the catch reports it as an
// allocation failure.
void start_stop(const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& device, int32_t timeout, bool start,
                DUNAX_ERRBLK* blk) noexcept {
    const RequestCodes& codes = start ? kStartCodes : kStopCodes;
    try {
        status_request(own, manager_address(name32_text(device.node).c_str()),
                       start ? DUNAX_TT_START_SERVER : DUNAX_TT_STOP_SERVER, name_body(device.service),
                       timeout, codes, codes.receive, blk);
    } catch (...) {
        push(blk, codes.alloc);
    }
}

// On success the caller owns *record and releases it with free_device_status(). Once the status
// block has passed, each failure goes through refuse(), which also sets *record to null.
void read_device_status(const Reply& reply, bool v1, DUNAX_DEVICE_STATUS** record,
                        DUNAX_ERRBLK* blk) noexcept {
    Reader r(reply.msg, reply.size);
    DUNAX_ERRBLK s;
    if (!r.status(&s)) {
        push(blk, err::MGMT_STATUS_BAD_LAYOUT);
        if (record) *record = nullptr;
        return;
    }
    *blk = s;
    if (failed(s)) return;  // the manager's own failure; no record

    auto refuse = [&](Code c) {
        push(blk, c);
        if (record) *record = nullptr;
    };
    // The layout first, before anything is allocated: the fixed items, then
    // a component count that the template really carries.
    if (!r.is(kDeviceItem, DUNAX_TYPE_STRUCT) || !r.is(kServiceItem, DUNAX_TYPE_ASCII) ||
        r.length(kServiceItem) < 0 || !r.is(kStatusItem, DUNAX_TYPE_LONG) ||
        !r.is(kCountItem, DUNAX_TYPE_LONG))
        return refuse(err::MGMT_STATUS_BAD_LAYOUT);
    // The length is known not to be negative, so the cast keeps its value, and the 64-bit type
    // keeps name_len + 1 from wrapping. Comparing with left() first bounds the allocation by the
    // size of the reply.
    const uint64_t name_len = static_cast<uint32_t>(r.length(kServiceItem));
    if (name_len > r.left()) return refuse(err::MGMT_STATUS_BAD_LAYOUT);
    std::unique_ptr<char, decltype(&std::free)> name(static_cast<char*>(std::malloc(name_len + 1)),
                                                    &std::free);
    if (!name) return refuse(err::SRV_MSG_NO_MEMORY);
    r.take(name.get(), name_len);
    name.get()[name_len] = '\0';
    int32_t status = 0, count = 0;
    // These reads share one position in the body with the name above, so their order must stay
    // name, status, count.
    if (!r.long32(&status) || !r.long32(&count)) return refuse(err::MGMT_STATUS_BAD_LAYOUT);
    const uint32_t per = items_per_component(v1);
    // Two components in the v1 form need exactly 8 + 4 * 2 = 16 items. The match keeps the item
    // numbers used in the loop below inside the template, and the product is taken in 64 bits so
    // that a large count cannot overflow it.
    if (count < 0 || count > kMaxComponents ||
        static_cast<int64_t>(r.items()) != kFirstComponentItem + int64_t{per} * count)
        return refuse(err::MGMT_STATUS_BAD_LAYOUT);

    // Zeroed memory lets free_device_status() release the record at any stage of filling, because
    // pointers not yet set are null.
    auto* rec = static_cast<DUNAX_DEVICE_STATUS*>(std::calloc(1, sizeof(DUNAX_DEVICE_STATUS)));
    if (!rec) return refuse(err::SRV_MSG_NO_MEMORY);
    // Ownership of the name passes to the record here; from now on free_device_status() frees it.
    rec->service = name.release();
    rec->status = status;
    if (count > 0) {
        rec->components = static_cast<DUNAX_COMPONENT_STATUS*>(
            std::calloc(static_cast<size_t>(count), sizeof(DUNAX_COMPONENT_STATUS)));
        if (!rec->components) {
            free_device_status(rec);
            return refuse(err::SRV_MSG_NO_MEMORY);
        }
        // Set only once the array exists, as free_device_status() uses it as its loop bound.
        rec->componentCount = count;
    }
    for (int32_t j = 0; j < count; ++j) {
        const uint32_t base = kFirstComponentItem + per * static_cast<uint32_t>(j);
        DUNAX_COMPONENT_STATUS& c = rec->components[j];
        bool no_memory = false;
        // In the v1 form component 1 has base 8 + 4 * 1 = 12, with its name at 13, status at 14
        // and value at 15. The && chain keeps the reads in body order and stops at the first one
        // that fails.
        const bool ok = r.is(base, DUNAX_TYPE_STRUCT) && r.text(base + 1, &c.name, &no_memory) &&
                        r.long_item(base + 2, &c.status) && (!v1 || r.long_item(base + 3, &c.value));
        if (!ok) {
            free_device_status(rec);
            return refuse(no_memory ? err::SRV_MSG_NO_MEMORY : err::MGMT_STATUS_BAD_LAYOUT);
        }
    }
    // A caller without a place for the record still gets the full check of the reply through blk.
    if (record)
        *record = rec;
    else
        free_device_status(rec);
}

void device_status(const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& device, int32_t timeout, bool v1,
                   DUNAX_DEVICE_STATUS** record, DUNAX_ERRBLK* blk) noexcept {
    try {
        Reply r;
        // request() has already pushed the reason, and *record stays as the caller left it.
        if (!request(own, manager_address(name32_text(device.node).c_str()),
                     v1 ? DUNAX_TT_GET_SERVER_STATUS_V1 : DUNAX_TT_GET_SERVER_STATUS,
                     name_body(device.service), timeout, true, kStatusCodes, &r, blk))
            return;
        read_device_status(r, v1, record, blk);
    } catch (...) {
        push(blk, err::SRV_MSG_NO_MEMORY);
    }
}

void free_device_status(DUNAX_DEVICE_STATUS* rec) noexcept {
    if (!rec) return;
    if (rec->components) {
        for (int32_t i = 0; i < rec->componentCount; ++i) std::free(rec->components[i].name);
        std::free(rec->components);
    }
    std::free(rec->service);
    std::free(rec);
}

// Unlike read_device_status(), this leaves *record untouched on every failure.
void read_uadevice_status(const Reply& reply, DUNAX_UADEVICE_STATUS** record,
                          DUNAX_ERRBLK* blk) noexcept {
    Reader r(reply.msg, reply.size);
    DUNAX_ERRBLK s;
    if (!r.status(&s)) {
        push(blk, err::MGMT_STATUS_BAD_LAYOUT);
        return;
    }
    *blk = s;
    if (failed(s)) return;
    int32_t status = 0;
    // The item that holds the service name in the full reply is the LONG status in this short
    // form.
    if (!r.is(kDeviceItem, DUNAX_TYPE_STRUCT) || !r.long_item(kServiceItem, &status)) {
        push(blk, err::MGMT_STATUS_BAD_LAYOUT);
        return;
    }
    auto* rec = static_cast<DUNAX_UADEVICE_STATUS*>(std::calloc(1, sizeof(DUNAX_UADEVICE_STATUS)));
    if (!rec) {
        push(blk, err::SRV_MSG_NO_MEMORY);
        return;
    }
    // The other fields keep the zeros from calloc, since this reply is read for its status alone.
    rec->status = status;
    if (record)
        *record = rec;
    else
        std::free(rec);
}

void uadevice_status(const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& device, int32_t timeout,
                     DUNAX_UADEVICE_STATUS** record, DUNAX_ERRBLK* blk) noexcept {
    try {
        Reply r;
        // The destination is the device server itself, with no manager address in between.
        if (!request(own, device, DUNAX_TT_GET_SERVER_STATUS, name_body(device.service), timeout, true,
                     kStatusCodes, &r, blk))
            return;
        read_uadevice_status(r, record, blk);
    } catch (...) {
        push(blk, err::SRV_MSG_NO_MEMORY);
    }
}

void parse_service_request(const DUNAX_MESSAGE* request, std::initializer_list<int32_t> types,
                           char* service, DUNAX_ERRBLK* blk) noexcept {
    if (!accept_message(request, types, DUNAX_MT_REQUEST, blk)) return;
    take_leading_name(request, service, blk);
}

void build_status_reply(const DUNAX_MESSAGE* request, const DUNAX_ERRBLK* status,
                        DUNAX_MESSAGE** reply, DUNAX_ERRBLK* blk) {
    if (!request || !status || !reply) {
        push(blk, err::MSG_REPLY_BUILD_FAILED);
        return;
    }
    build_reply(request, status_body(*status), reply, blk);
}

void build_device_status_reply(const DUNAX_MESSAGE* request, const DUNAX_ERRBLK* status,
                               const DUNAX_DEVICE_STATUS* rec, bool v1, DUNAX_MESSAGE** reply,
                               DUNAX_ERRBLK* blk) {
    if (!request || !status || !reply) {
        push(blk, err::MSG_REPLY_BUILD_FAILED);
        return;
    }
    // With a failure status rec is not looked at and may be null; the reader stops at that status
    // block too.
    if (failed(status)) {
        build_reply(request, status_body(*status), reply, blk);
        return;
    }
    if (!rec || rec->componentCount < 0 || rec->componentCount > kMaxComponents ||
        (rec->componentCount > 0 && !rec->components)) {
        push(blk, err::MSG_REPLY_BUILD_FAILED);
        return;
    }
    Body b;
    // The count covers the status block, the device structure and one structure per component, so
    // 3 components give 5.
    b.structure(rec->componentCount + 2);
    b.status_block(*status);
    b.structure(3);
    b.text(rec->service, false);
    b.long32(rec->status);
    b.long32(rec->componentCount);
    for (int32_t j = 0; j < rec->componentCount; ++j) {
        const DUNAX_COMPONENT_STATUS& c = rec->components[j];
        // This counts members without the structure item itself, hence 3 or 2 here against 4 or 3
        // in items_per_component().
        b.structure(v1 ? 3 : 2);
        b.text(c.name, false);
        b.long32(c.status);
        if (v1) b.long32(c.value);
    }
    build_reply(request, b, reply, blk);
}

void parse_uadevice_status(const DUNAX_MESSAGE* m, DUNAX_UADEVICE_STATUS* rec,
                           DUNAX_ERRBLK* blk) noexcept {
    if (!accept_message(m, {DUNAX_TT_NOTIFY_SERVER_STATUS}, DUNAX_MT_NOTIFICATION, blk)) return;
    Reader r = reader_of(m);
    // Filling a local first leaves *rec unchanged when the body turns out to be bad.
    DUNAX_UADEVICE_STATUS out{};
    // Each name keeps at most 32 bytes, but the body walks by the item's
    // whole length, so the second name and the status are read where they
    // lie.
    if (!r.name32(1, out.firstName) || !r.name32(2, out.secondName) || !r.long32(&out.status)) {
        push(blk, err::MSG_BAD_REQUEST_BODY);
        return;
    }
    if (rec) *rec = out;
}

}  // namespace dunax::mgmt
