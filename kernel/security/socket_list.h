// The socket security list: an IPv4 address filter that server processes
// apply to every inbound connection.
//
// The list comes from the registry values "DUNAXSocketSecurityAllows" and
// "DUNAXSocketSecurityList" under SOFTWARE\Corvane\DUNAX, read at every
// start of the socket layer; its log lines go to the diagnostics log
// (category "SOCKET", entry 1018).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dunax::security::socket_list {

struct List {
    std::vector<std::string> patterns;  // "%d.%d.%d.%d" texts, a negative number matching any byte
    bool allows = false;                // true: the patterns name the allowed peers
};

// Builds the list from the registry's values: allows is the Allows value
// (absent: nullopt, and the list is not read), strings the list of
// strings. Each log line the reading writes is appended to log.
List parse(std::optional<uint32_t> allows, const std::vector<std::string>& strings,
           std::vector<std::string>* log);

// Reads the list from the registry (logging its lines) and keeps it.
void load() noexcept;

// Whether the peer at addr (IPv4, network order) may connect, under list.
bool allows(const List& list, uint32_t addr_net, std::vector<std::string>* log);
// The same under the kept list.
bool allows(uint32_t addr_net) noexcept;

}  // namespace dunax::security::socket_list
