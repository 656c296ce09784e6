// The two files of socket security in the definitions directory.
//
// "dunax_DeniedClients.def": lines of a node pattern and a service pattern
// (each up to 32 characters) of peers that may not send requests. A pattern
// matches every name that begins with its text up to its first "*" (its
// whole text when it has none, so "NODE7" also matches "NODE71"); one that
// begins with "*" matches every name; case counts. The check trusts the node and service the peer names itself
// in its messages: any peer can claim other names, so this file keeps well
// behaved programs apart and controls nothing. Only the socket security
// list (addresses) and socket authentication decide who connects.
//
// "dunax_AuthorizedUsers.def": lines of domain, user and credential
// (blank-separated, each up to 255 characters), the credential this process
// sends for its own account in a CONNECT request. The file holds
// credentials in the clear, so it is read only when neither group nor
// others may write it and it belongs to this process's user or to root;
// otherwise it is ignored with a warning in the message log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dunax::security::files {

inline constexpr const char* kDeniedClients = "dunax_DeniedClients.def";
inline constexpr const char* kAuthorizedUsers = "dunax_AuthorizedUsers.def";
// Base64 of "N/A": the credential of an account the file does not name.
inline constexpr const char* kDefaultCredential = "Ti9B";

bool pattern_matches(std::string_view pattern, std::string_view name) noexcept;

// Whether a line of the denied-clients text names node and service.
bool denied_by(std::string_view text, std::string_view node, std::string_view service);
// The same for the file in the definitions directory (missing: not denied).
bool denied(std::string_view node, std::string_view service);

// The credential for domain and user from the authorized-users text, at
// most capacity - 1 characters (the default when no line names the
// account; empty when capacity cannot hold the default).
std::string credential_from(std::string_view text, std::string_view domain, std::string_view user,
                            std::size_t capacity);
// The same from the file in dir (a '/' added when missing), with the
// ownership and permission checks.
std::string credential_for(const std::string& dir, std::string_view domain, std::string_view user,
                           std::size_t capacity);

}  // namespace dunax::security::files
