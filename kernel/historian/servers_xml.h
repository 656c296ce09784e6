// The management service's server list ("EnumerateServers") read from its
// XML form into records of the server-configuration layout. The schema and
// limits are documented in dunax/dunax_historian.h.
//
// The reader takes at most kMaxXmlBytes, refuses any document type
// declaration (so no entity can be declared, let alone expanded), never
// loads anything from the network or the file system, and refuses a
// document that is not well formed or breaks a limit: never a partial list.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "dunax/dunax_mgmt.h"

namespace dunax::historian {

constexpr size_t kMaxXmlBytes = 1u << 20;
constexpr size_t kMaxServers = 1024;
constexpr size_t kMaxComponents = 64;
constexpr size_t kMaxTextBytes = 1024;

// Records whose texts and component tables point into the list itself: it
// is neither copied nor moved once filled.
class ServerList {
public:
    ServerList() = default;
    ServerList(const ServerList&) = delete;
    ServerList& operator=(const ServerList&) = delete;

    std::vector<DUNAX_SERVER_CONFIG> records;

    char* keep(const std::string& s);
    DUNAX_SERVER_COMPONENT** keep_components(std::vector<DUNAX_SERVER_COMPONENT> comps);

private:
    std::deque<std::string> texts_;
    std::deque<std::vector<DUNAX_SERVER_COMPONENT>> components_;
    std::deque<std::vector<DUNAX_SERVER_COMPONENT*>> tables_;
};

// The list of the document in [data, data + size); null when it is refused.
std::unique_ptr<ServerList> servers_from_xml(const char* data, size_t size) noexcept;

}  // namespace dunax::historian
