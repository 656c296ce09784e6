// Pieces shared by the body dumps of the message recorder (internal).
//
// The dumps print only what a body parser of the message model located in
// a message the check of received messages accepted: the pointers handed
// in here point at parts whose sizes the parser checked against the
// message, and every function reads within those parts alone.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dunax/dunax_types.h"

namespace dunax::diag::text {

constexpr int kHeader = 0, kContentHeader = 1, kContent = 2;
constexpr const char* kPasswordMask = "******";

template <class T>
T read_at(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A fixed text field of a message, up to its first NUL and never beyond it.
std::string field(const char* p, size_t width);
std::string device_text(const char* p);
std::string address_line(const char* label, const DUNAX_ADDRESS& a);
const char* access_name(int32_t a, char (&buf)[16]);
// A timestamp as local time, or the text of a stamp that cannot be converted.
std::string time_text(const DUNAX_TIMESTAMP& ts);
std::string type_label(int32_t t);
std::string dtype_label(int32_t t);
// "?%d?" for a value without a name.
std::string unnamed(int32_t v);

struct TagType {
    int32_t type = 0, dtype = 0;
    uint32_t size = 0;    // one value's bytes
    uint64_t offset = 0;  // of the value in the values block
    uint32_t item = 0;    // index of the member item in the template
};

// The type, size and place of tag i of a tag template of items items.
bool tag_type(const DUNAX_TEMPLATE_ITEM* tpl, uint32_t items, int32_t i, TagType* out);

struct Member {
    int32_t type, dtype;
    uint32_t size;
    uint64_t offset;  // within one instance
};

// The direct members of the STRUCT item at index k.
std::vector<Member> members(const DUNAX_TEMPLATE_ITEM* tpl, uint32_t items, uint32_t k);

// One value of a data type, size bytes long (ASCII bounded by size and 127).
std::string value_text(int32_t type, const uint8_t* p, uint32_t size);
// Name i of a names block of one width; empty without names.
std::string name_of(const char* names, uint32_t width, int32_t i);

// Tag rows of a request (or the echo of the tags in an ASYNC reply).
std::string request_rows(int32_t list_id, int32_t num_tags, const DUNAX_TEMPLATE_ITEM* tpl, uint32_t items,
                         const uint8_t* intids, const char* names, uint32_t width);
// Value rows of a reply: timestamp, tag status and value of each tag.
std::string reply_rows(int32_t list_id, int32_t num_tags, const DUNAX_TEMPLATE_ITEM* tpl, uint32_t items,
                       const uint8_t* values, uint64_t values_size, const uint8_t* statuses,
                       const uint8_t* stamps, const char* names, uint32_t width, bool with_values);
// Tag rows of a list without a tag template: names and internal ids.
std::string name_rows(int32_t list_id, int32_t num_tags, const uint8_t* intids, const char* names,
                      uint32_t width);
// Outcome rows of a reply without values: the tag status of each tag, with
// its timestamp when stamps is given.
std::string status_rows(int32_t list_id, int32_t num_tags, const uint8_t* statuses, const uint8_t* stamps,
                        const char* names, uint32_t width);

std::string content_header_title();
std::string content_title();
// The reply's status block with its heading.
std::string reply_error_block(const DUNAX_ERRBLK* status);

// Writes the dump's refusal to the message log: "Invalid message" (GET with
// a comma) when the message is not of the dump's kind, else "Failed parsing".
void log_refusal(const char* dump, const DUNAX_MSG_HEADER& h, bool invalid);

}  // namespace dunax::diag::text
