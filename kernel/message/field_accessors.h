// The field accessors: one tag's name, identifiers, deadband, template
// item, value, output type, status or timestamp, taken either from a
// message (parsed and checked against its tag count) or from a bare array
// (not checked); the message-only accessors of device, receiver, frequency
// and list id; and the data-type accessors of tag templates.
//
// Every function clears blk first (blk may not be null here; the exported
// forms supply one) and follows the codes of the exported operations in
// include/dunax/dunax_server.h.
#pragma once

#include <cstdint>

#include "dunax/dunax_server.h"

namespace dunax::msg::acc {

char* tag(void* msg, char* names, int32_t index, DUNAX_ERRBLK* blk) noexcept;
void tags(void* msg, char* names, int32_t count, char** out, DUNAX_ERRBLK* blk) noexcept;
int32_t* intid(void* msg, int32_t* intids, int32_t index, DUNAX_ERRBLK* blk) noexcept;
DUNAX_DEADBAND* deadband(void* msg, void* deadbands, int32_t index, DUNAX_ERRBLK* blk) noexcept;
const DUNAX_TEMPLATE_ITEM* tag_template(void* msg, const DUNAX_TEMPLATE_ITEM* tpl, int32_t index,
                                        DUNAX_ERRBLK* blk) noexcept;
void* value(void* msg, void* values, int32_t index, const DUNAX_TEMPLATE_ITEM** tpl, DUNAX_ERRBLK* blk) noexcept;
int32_t* optype(void* msg, int32_t* optypes, int32_t index, DUNAX_ERRBLK* blk) noexcept;
DUNAX_TAG_STATUS* status(void* msg, DUNAX_TAG_STATUS* statuses, int32_t index, DUNAX_ERRBLK* blk) noexcept;
DUNAX_TIMESTAMP* timestamp(void* msg, DUNAX_TIMESTAMP* stamps, int32_t index, DUNAX_ERRBLK* blk) noexcept;

char* device(void* msg, DUNAX_ERRBLK* blk) noexcept;
DUNAX_ADDRESS* receiver(void* msg, DUNAX_ERRBLK* blk) noexcept;
int32_t frequency(void* msg, DUNAX_ERRBLK* blk) noexcept;
void set_frequency(void* msg, int32_t frequency) noexcept;
void set_list_id(void* msg, int32_t list_id, DUNAX_ERRBLK* blk) noexcept;

int32_t data_type(const DUNAX_TEMPLATE_ITEM* tpl, int32_t index, int32_t* length, DUNAX_ERRBLK* blk) noexcept;
void data_types(const DUNAX_TEMPLATE_ITEM* tpl, int32_t* types, int32_t* lengths, DUNAX_ERRBLK* blk) noexcept;
int32_t device_data_type(const DUNAX_TEMPLATE_ITEM* tpl, int32_t index, DUNAX_ERRBLK* blk) noexcept;
void device_data_types(const DUNAX_TEMPLATE_ITEM* tpl, int32_t* dtypes, DUNAX_ERRBLK* blk) noexcept;
int32_t structures(const DUNAX_TEMPLATE_ITEM* tpl, const DUNAX_TEMPLATE_ITEM** items, DUNAX_ERRBLK* blk) noexcept;

}  // namespace dunax::msg::acc
