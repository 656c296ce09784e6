// The node name under which this machine presents itself.
//
// The name comes from, in this order: the first line of "dunax_nodename.txt"
// in the definitions directory; the cluster's network name when this node
// belongs to a failover cluster; the machine's host name. It is upper case,
// at most 31 characters, and determined once per process (only a name that
// was found is kept; a failure is tried again on the next call).
#pragma once

#include <cstddef>
#include <string>

namespace dunax::node {

inline constexpr std::size_t kMaxNodeName = 31;
inline constexpr const char* kNodeNameFile = "dunax_nodename.txt";

// Copies the node name into buf (len bytes, room for the NUL included).
// Returns 0, or -1 when no name can be found or it does not fit (buf is
// then left alone). Never touches a status block.
int node_name(char* buf, std::size_t len) noexcept;

// The node name as a string; empty when none can be found.
std::string node_name() noexcept;

// For tests only: forgets the cached name.
void testing_reset_node_name() noexcept;

// True when the name in use came from the machine's host name (no node name
// file gave one and the node is not in a cluster).
bool name_is_host_name() noexcept;

}  // namespace dunax::node
