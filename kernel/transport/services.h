// The local services database: a text file in the format of /etc/services.
//
//   name  port/protocol  [alias ...]  [# comment]
//
// The file is $DUNAX_SERVICES_FILE, or /etc/services when that is unset or
// empty. Names and aliases match without regard to case (a server listens
// under its name as given, clients look up the upper-cased name), and so do
// protocols. The file is read afresh on every look-up: connections are made
// rarely, and an edited file takes effect at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dunax::transport::services {

constexpr const char* kFileEnv = "DUNAX_SERVICES_FILE";
constexpr const char* kDefaultFile = "/etc/services";
constexpr int kMaxPort = 65535;

struct Entry {
    std::string name;
    uint16_t port = 0;
    std::string protocol;
    std::vector<std::string> aliases;
};

// The path of the services file in effect.
std::string file_path();

// Parses the text of a services file. Blank and comment lines, and lines
// whose second field is not "port/protocol" with a port of 1 to 65535, are
// skipped.
std::vector<Entry> parse(std::string_view text);

// The first entry whose name or one of its aliases equals name and whose
// protocol equals protocol (both without regard to case); nullptr if none.
const Entry* find(const std::vector<Entry>& entries, std::string_view name,
                  std::string_view protocol);

// Looks name up for protocol in the services file: the port (host order),
// or 0 when the file cannot be read or has no such entry.
uint16_t lookup_port(std::string_view name, std::string_view protocol);

// The same for any protocol: the port of the first entry that names name.
uint16_t lookup_port_any(std::string_view name);

}  // namespace dunax::transport::services
