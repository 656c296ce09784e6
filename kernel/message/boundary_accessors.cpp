// Exported field accessors.
#include "dunax/dunax_client.h"
#include "dunax/dunax_server.h"
#include "kernel/message/field_accessors.h"

using namespace dunax::msg;

namespace {
// The exported forms accept an absent status block.
struct Blk {
    DUNAX_ERRBLK own;
    DUNAX_ERRBLK* p;
    explicit Blk(DUNAX_ERRBLK* given) : p(given ? given : &own) {}
};
}  // namespace

extern "C" {

DUNAX_API char* DUNAX_SERVER_TAG(DUNAX_MESSAGE* msg, char* names, int32_t index, DUNAX_ERRBLK* blk) {
    return acc::tag(msg, names, index, Blk(blk).p);
}
DUNAX_API void DUNAX_SERVER_TAGS(DUNAX_MESSAGE* msg, char* names, int32_t count, char** out, DUNAX_ERRBLK* blk) {
    acc::tags(msg, names, count, out, Blk(blk).p);
}
DUNAX_API int32_t* DUNAX_SERVER_INTID(DUNAX_MESSAGE* msg, int32_t* intids, int32_t index, DUNAX_ERRBLK* blk) {
    return acc::intid(msg, intids, index, Blk(blk).p);
}
DUNAX_API void* DUNAX_SERVER_DEADBAND(DUNAX_MESSAGE* msg, void* deadbands, int32_t index, DUNAX_ERRBLK* blk) {
    return acc::deadband(msg, deadbands, index, Blk(blk).p);
}
DUNAX_API const DUNAX_TEMPLATE_ITEM* DUNAX_SERVER_TEMPLATE(DUNAX_MESSAGE* msg, const DUNAX_TEMPLATE_ITEM* tagTemplate,
                                                           int32_t index, DUNAX_ERRBLK* blk) {
    return acc::tag_template(msg, tagTemplate, index, Blk(blk).p);
}
DUNAX_API void* DUNAX_SERVER_VALUE(DUNAX_MESSAGE* msg, void* values, int32_t index,
                                   const DUNAX_TEMPLATE_ITEM** tagTemplate, DUNAX_ERRBLK* blk) {
    return acc::value(msg, values, index, tagTemplate, Blk(blk).p);
}
DUNAX_API int32_t* DUNAX_SERVER_OPTYPE(DUNAX_MESSAGE* msg, int32_t* optypes, int32_t index, DUNAX_ERRBLK* blk) {
    return acc::optype(msg, optypes, index, Blk(blk).p);
}
DUNAX_API DUNAX_TAG_STATUS* DUNAX_SERVER_STATUS(DUNAX_MESSAGE* msg, DUNAX_TAG_STATUS* tagStatus, int32_t index,
                                                DUNAX_ERRBLK* blk) {
    return acc::status(msg, tagStatus, index, Blk(blk).p);
}
DUNAX_API DUNAX_TIMESTAMP* DUNAX_SERVER_TIMESTAMP(DUNAX_MESSAGE* msg, DUNAX_TIMESTAMP* timestamps, int32_t index,
                                                  DUNAX_ERRBLK* blk) {
    return acc::timestamp(msg, timestamps, index, Blk(blk).p);
}
DUNAX_API char* DUNAX_SERVER_DEVICE(DUNAX_MESSAGE* msg, DUNAX_ERRBLK* blk) { return acc::device(msg, Blk(blk).p); }
DUNAX_API DUNAX_ADDRESS* DUNAX_SERVER_RECEIVER(DUNAX_MESSAGE* msg, DUNAX_ERRBLK* blk) {
    return acc::receiver(msg, Blk(blk).p);
}
DUNAX_API int32_t DUNAX_SERVER_FREQUENCY(DUNAX_MESSAGE* msg, DUNAX_ERRBLK* blk) {
    return acc::frequency(msg, Blk(blk).p);
}
DUNAX_API void DUNAX_SERVER_SET_FREQUENCY(DUNAX_MESSAGE* msg, int32_t frequency) {
    acc::set_frequency(msg, frequency);
}
DUNAX_API void DUNAX_SERVER_SET_LISTID(DUNAX_MESSAGE* msg, int32_t listId, DUNAX_ERRBLK* blk) {
    acc::set_list_id(msg, listId, Blk(blk).p);
}
DUNAX_API int32_t DUNAX_SERVER_DATATYPE(const DUNAX_TEMPLATE_ITEM* tagTemplate, int32_t index, int32_t* length,
                                        DUNAX_ERRBLK* blk) {
    return acc::data_type(tagTemplate, index, length, Blk(blk).p);
}
DUNAX_API void DUNAX_SERVER_DATATYPES(const DUNAX_TEMPLATE_ITEM* tagTemplate, int32_t* types, int32_t* lengths,
                                      DUNAX_ERRBLK* blk) {
    acc::data_types(tagTemplate, types, lengths, Blk(blk).p);
}
DUNAX_API int32_t DUNAX_SERVER_DEVICE_DATATYPE(const DUNAX_TEMPLATE_ITEM* tagTemplate, int32_t index,
                                               DUNAX_ERRBLK* blk) {
    return acc::device_data_type(tagTemplate, index, Blk(blk).p);
}
DUNAX_API void DUNAX_SERVER_DEVICE_DATATYPES(const DUNAX_TEMPLATE_ITEM* tagTemplate, int32_t* dtypes,
                                             DUNAX_ERRBLK* blk) {
    acc::device_data_types(tagTemplate, dtypes, Blk(blk).p);
}
DUNAX_API int32_t DUNAX_SERVER_STRUCTURES(const DUNAX_TEMPLATE_ITEM* tagTemplate, const DUNAX_TEMPLATE_ITEM** items,
                                          DUNAX_ERRBLK* blk) {
    return acc::structures(tagTemplate, items, Blk(blk).p);
}

}  // extern "C"
