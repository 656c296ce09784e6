// dunax_cli: printing records as aligned text, JSON or CSV.
//
// A record is a list of named fields. JSON output is an array with one
// object per record, each on its own line; CSV output is a header line of
// the field names, then one line per record (RFC 4180 quoting); text output
// is a header line and aligned columns.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"

namespace cli {

struct Field {
    std::string key;
    std::string value;
    bool number = false;  // printed bare in JSON: a JSON number, true, false or null
};
using Record = std::vector<Field>;

void print_records(Format format, const std::vector<Record>& records, std::FILE* to = stdout);

// "--format" values: text, json, csv.
bool parse_format(const std::string& text, Format* out);

// A timestamp as ISO 8601 local time with its offset,
// "2024-05-01T14:03:07.250+02:00".
std::string iso_time(const DUNAX_TIMESTAMP& ts);

// The name of a data type as --type takes it (REAL, ASCII:16, ...).
std::string type_name(const DataType& t);

// One tag of a reply as a record: name, type, value, status, facility,
// driver, status_text, time (ISO 8601).
Record tag_record(const std::string& name, const DataType& t, const uint8_t* value,
                  const DUNAX_TAG_STATUS& st, const DUNAX_TIMESTAMP& time);

// The text of a tag status: "good", or the formatted text of its
// (facility, driver) pair.
std::string tag_status_text(const DUNAX_TAG_STATUS& st);

std::string json_quote(const std::string& s);

}  // namespace cli
