/*
 * Turns numeric codes into names by a linear search through constant tables; the three public
 * functions differ only in the table they pass. The results are string literals, so callers must
 * not free them, and a code without an entry gives a fixed text instead of null.
 */
#include "kernel/mgmt/decoders.h"

#include <cstddef>

namespace dunax::mgmt {

namespace {

constexpr const char* kUnknown = "Unknown";

struct Entry {
    int32_t value;
    const char* name;
};

template <std::size_t N>
const char* find(const Entry (&table)[N], int32_t v) noexcept {
    for (const Entry& e : table)
        if (e.value == v) return e.name;
    return kUnknown;
}

// The numbers have gaps: 2 has no entry and gives kUnknown.
constexpr Entry kTransactionTypes[] = {
    {1, "GET"},  {3, "PUT"},         {4, "DECLARE"}, {5, "CANCEL"},  {7, "SHUTDOWN"},
    {11, "UNS"}, {13, "DISCONNECT"}, {15, "MSG"},    {16, "STOPGET"}, {18, "STOPPUT"},
};
constexpr Entry kMessageTypes[] = {{1, "REQUEST"}, {2, "REPLY"}, {3, "NOTIFICATION"}};
constexpr Entry kSfCommands[] = {
    {1, "DUNAX_CMD_STORE_CFG"},
    {2, "DUNAX_CMD_STORE_FILE"},
    {3, "DUNAX_CMD_STORE_FILE_REMOVE"},
    {4, "DUNAX_CMD_STORE_STARTUP_INFO"},
    {5, "DUNAX_CMD_CLEAN_UP_STORE_FILE"},
};

}  // namespace

const char* decode_transaction_type(int32_t v) noexcept { return find(kTransactionTypes, v); }
const char* decode_message_type(int32_t v) noexcept { return find(kMessageTypes, v); }
const char* decode_sf_command(int32_t v) noexcept { return find(kSfCommands, v); }

}  // namespace dunax::mgmt
