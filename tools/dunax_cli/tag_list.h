// dunax_cli: tags named on the command line as the library takes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli.h"

namespace cli {

// One argument NAME[:TYPE][=VALUE].
struct TagArg {
    std::string name;
    DataType type;
    std::string value;
    bool has_value = false;
};

// Parses args[first...]; with_values: every tag must carry "=VALUE", else
// none may. False with a message on standard error.
bool parse_tag_args(const std::vector<std::string>& args, size_t first, const Options& opt, bool with_values,
                    std::vector<TagArg>* out);

// The names block, template and layout of a list of tags. A device server
// takes the width of the names from the first one, so the longest name goes
// first and the others follow in the order given; order[p] is the tag at
// position p of the request, position[i] where tag i went, offset[i] where
// its value lies in a value block laid out by tpl.
struct TagList {
    std::vector<size_t> order, position, offset;
    std::string names;
    std::vector<DUNAX_TEMPLATE_ITEM> tpl;
    size_t data_size = 0;
};
TagList make_tag_list(const std::vector<TagArg>& tags);

// The value text of an argument as a value of type t into out (t.length
// bytes); false when it is not one ("now" is the current time for TIME).
bool encode_value(const DataType& t, const std::string& text, uint8_t* out);

// A time for --from and --to: "now", "now-N" or "-N" (N seconds ago),
// seconds since 1970, or local time "YYYY-MM-DD[Thh:mm[:ss]]".
bool parse_time(const std::string& text, DUNAX_TIMESTAMP* out);

}  // namespace cli
