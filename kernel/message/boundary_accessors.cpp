// Exported field accessors, and the tag accessors on a caller's own
// template.
#include "dunax/dunax_client.h"
#include "dunax/dunax_server.h"
#include "kernel/foundation/boundary.h"
#include "kernel/message/accessors.h"
#include "kernel/message/field_accessors.h"

using namespace dunax;
using namespace dunax::msg;

namespace {
// The accessors work on a private block when the caller gives none; their
// bodies throw nothing.
template <class R, class F>
R run(DUNAX_ERRBLK* blk, R fallback, F&& body) noexcept {
    // R is deduced from the fallback, which is why callers cast nullptr to the exact pointer type
    // they return. The void accessors have no fallback to give and call boundary::enter themselves
    // with the same two settings.
    return boundary::enter(blk, boundary::kPrivate, boundary::kNoCode, fallback, body);
}
}  // namespace

extern "C" {

// The lambda must pass on b, not blk: blk may be null, while b is the block that boundary::enter
// supplies. The same holds for the accessors below.
DUNAX_API char* DUNAX_SERVER_TAG(DUNAX_MESSAGE* msg, char* names, int32_t index, DUNAX_ERRBLK* blk) noexcept {
    return run(blk, static_cast<char*>(nullptr), [&](DUNAX_ERRBLK* b) { return acc::tag(msg, names, index, b); });
}
// There is no return value, so a caller that passes a null blk gets no word of a failure.
DUNAX_API void DUNAX_SERVER_TAGS(DUNAX_MESSAGE* msg, char* names, int32_t count, char** out, DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kPrivate, boundary::kNoCode, [&](DUNAX_ERRBLK* b) { acc::tags(msg, names, count, out, b); });
}
DUNAX_API int32_t* DUNAX_SERVER_INTID(DUNAX_MESSAGE* msg, int32_t* intids, int32_t index, DUNAX_ERRBLK* blk) noexcept {
    return run(blk, static_cast<int32_t*>(nullptr), [&](DUNAX_ERRBLK* b) { return acc::intid(msg, intids, index, b); });
}
// The deadbands come in untyped and the result is typed, so the caller needs no cast of its own to
// read an entry.
DUNAX_API DUNAX_DEADBAND* DUNAX_SERVER_DEADBAND(DUNAX_MESSAGE* msg, void* deadbands, int32_t index, DUNAX_ERRBLK* blk) noexcept {
    return run(blk, static_cast<DUNAX_DEADBAND*>(nullptr), [&](DUNAX_ERRBLK* b) { return acc::deadband(msg, deadbands, index, b); });
}
DUNAX_API const DUNAX_TEMPLATE_ITEM* DUNAX_SERVER_TEMPLATE(DUNAX_MESSAGE* msg, const DUNAX_TEMPLATE_ITEM* tagTemplate,
                                                           int32_t index, DUNAX_ERRBLK* blk) noexcept {
    return run(blk, static_cast<const DUNAX_TEMPLATE_ITEM*>(nullptr), [&](DUNAX_ERRBLK* b) { return acc::tag_template(msg, tagTemplate, index, b); });
}
// tagTemplate is a pointer to the caller's pointer, so acc::value can both read the template and
// replace what the caller's variable points at.
DUNAX_API void* DUNAX_SERVER_VALUE(DUNAX_MESSAGE* msg, void* values, int32_t index,
                                   const DUNAX_TEMPLATE_ITEM** tagTemplate, DUNAX_ERRBLK* blk) noexcept {
    return run(blk, static_cast<void*>(nullptr), [&](DUNAX_ERRBLK* b) { return acc::value(msg, values, index, tagTemplate, b); });
}
DUNAX_API int32_t* DUNAX_SERVER_OPTYPE(DUNAX_MESSAGE* msg, int32_t* optypes, int32_t index, DUNAX_ERRBLK* blk) noexcept {
    return run(blk, static_cast<int32_t*>(nullptr), [&](DUNAX_ERRBLK* b) { return acc::optype(msg, optypes, index, b); });
}
DUNAX_API DUNAX_TAG_STATUS* DUNAX_SERVER_STATUS(DUNAX_MESSAGE* msg, DUNAX_TAG_STATUS* tagStatus, int32_t index,
                                                DUNAX_ERRBLK* blk) noexcept {
    return run(blk, static_cast<DUNAX_TAG_STATUS*>(nullptr), [&](DUNAX_ERRBLK* b) { return acc::status(msg, tagStatus, index, b); });
}
DUNAX_API DUNAX_TIMESTAMP* DUNAX_SERVER_TIMESTAMP(DUNAX_MESSAGE* msg, DUNAX_TIMESTAMP* timestamps, int32_t index,
                                                  DUNAX_ERRBLK* blk) noexcept {
    return run(blk, static_cast<DUNAX_TIMESTAMP*>(nullptr), [&](DUNAX_ERRBLK* b) { return acc::timestamp(msg, timestamps, index, b); });
}
DUNAX_API char* DUNAX_SERVER_DEVICE(DUNAX_MESSAGE* msg, DUNAX_ERRBLK* blk) noexcept { return run(blk, static_cast<char*>(nullptr), [&](DUNAX_ERRBLK* b) { return acc::device(msg, b); }); }
DUNAX_API DUNAX_ADDRESS* DUNAX_SERVER_RECEIVER(DUNAX_MESSAGE* msg, DUNAX_ERRBLK* blk) noexcept {
    return run(blk, static_cast<DUNAX_ADDRESS*>(nullptr), [&](DUNAX_ERRBLK* b) { return acc::receiver(msg, b); });
}
// The fallback 0 looks the same as a stored frequency of 0, so a caller that must tell them apart
// has to pass a status block and check it.
DUNAX_API int32_t DUNAX_SERVER_FREQUENCY(DUNAX_MESSAGE* msg, DUNAX_ERRBLK* blk) noexcept {
    return run(blk, int32_t{0}, [&](DUNAX_ERRBLK* b) { return acc::frequency(msg, b); });
}
// With no status block in the signature, this goes through enter_plain and its lambda takes no
// argument. The caller is not told whether the frequency was set.
DUNAX_API void DUNAX_SERVER_SET_FREQUENCY(DUNAX_MESSAGE* msg, int32_t frequency) noexcept {
    boundary::enter_plain([&] { acc::set_frequency(msg, frequency); });
}
// Unlike the frequency setter this one can report a failure, but only to a caller that passes its
// own block.
DUNAX_API void DUNAX_SERVER_SET_LISTID(DUNAX_MESSAGE* msg, int32_t listId, DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kPrivate, boundary::kNoCode, [&](DUNAX_ERRBLK* b) { acc::set_list_id(msg, listId, b); });
}
// The fallback is -1 here, not the 0 used for the frequency and the structure count, so callers
// must test for -1. The length travels separately through the pointer, which is handed on
// unchecked.
DUNAX_API int32_t DUNAX_SERVER_DATATYPE(const DUNAX_TEMPLATE_ITEM* tagTemplate, int32_t index, int32_t* length,
                                        DUNAX_ERRBLK* blk) noexcept {
    return run(blk, int32_t{-1}, [&](DUNAX_ERRBLK* b) { return acc::data_type(tagTemplate, index, length, b); });
}
// No array size is passed, so the caller must provide types and lengths with enough room for what
// its template describes.
DUNAX_API void DUNAX_SERVER_DATATYPES(const DUNAX_TEMPLATE_ITEM* tagTemplate, int32_t* types, int32_t* lengths,
                                      DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kPrivate, boundary::kNoCode, [&](DUNAX_ERRBLK* b) { acc::data_types(tagTemplate, types, lengths, b); });
}
// As with the data type accessor, the value on failure is -1, not 0.
DUNAX_API int32_t DUNAX_SERVER_DEVICE_DATATYPE(const DUNAX_TEMPLATE_ITEM* tagTemplate, int32_t index,
                                               DUNAX_ERRBLK* blk) noexcept {
    return run(blk, int32_t{-1}, [&](DUNAX_ERRBLK* b) { return acc::device_data_type(tagTemplate, index, b); });
}
// dtypes also arrives without a size, so its room is the caller's responsibility.
DUNAX_API void DUNAX_SERVER_DEVICE_DATATYPES(const DUNAX_TEMPLATE_ITEM* tagTemplate, int32_t* dtypes,
                                             DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kPrivate, boundary::kNoCode, [&](DUNAX_ERRBLK* b) { acc::device_data_types(tagTemplate, dtypes, b); });
}
// A return of 0 can come from the fallback as well as from the accessor, so the status block is
// what separates a failure from an empty result.
DUNAX_API int32_t DUNAX_SERVER_STRUCTURES(const DUNAX_TEMPLATE_ITEM* tagTemplate, const DUNAX_TEMPLATE_ITEM** items,
                                          DUNAX_ERRBLK* blk) noexcept {
    return run(blk, int32_t{0}, [&](DUNAX_ERRBLK* b) { return acc::structures(tagTemplate, items, b); });
}


// The tag accessors return at once without a status block.
DUNAX_API const DUNAX_TEMPLATE_ITEM* DUNAX_CLIENT_TEMPLATE(const DUNAX_TEMPLATE_ITEM* tagTemplate, int32_t index,
                                                           DUNAX_ERRBLK* blk) noexcept {
    // This calls boundary::enter directly because run() always asks for a private block. With
    // kReturn a null blk ends the call before tag_item runs, so the caller gets null even for a
    // valid index.
    return boundary::enter(blk, boundary::kReturn, boundary::kNoCode, static_cast<const DUNAX_TEMPLATE_ITEM*>(nullptr),
                           [&](DUNAX_ERRBLK* b) { return tag_item(tagTemplate, index, b); });
}
DUNAX_API void* DUNAX_CLIENT_VALUE(void* values, int32_t index, const DUNAX_TEMPLATE_ITEM** tagTemplate,
                                   DUNAX_ERRBLK* blk) noexcept {
    // The same rule applies here: without a status block the result is null and *tagTemplate is
    // left as it was, since tag_value never runs.
    return boundary::enter(blk, boundary::kReturn, boundary::kNoCode, static_cast<void*>(nullptr),
                           [&](DUNAX_ERRBLK* b) { return tag_value(values, index, tagTemplate, b); });
}

}  // extern "C"
