// The secrets file of the authentication plug-in.
//
// One account per line: the account name (1 to 64 characters, no blanks),
// a blank, and its 32-byte secret in 64 hexadecimal digits. Lines that
// begin with '#' and empty lines are skipped. The file must belong to the
// user of the process (or root) and be readable by its owner only (no
// permission bits for group or others); otherwise it is not read at all.
//
// Path: $DUNAX_AUTH_SECRETS, else /etc/dunax/dunax_auth.secrets.
#pragma once

#include <sodium.h>

#include <array>
#include <map>
#include <optional>
#include <string>

namespace dunax_auth {

using Key = std::array<unsigned char, crypto_auth_KEYBYTES>;

inline constexpr std::size_t kAccountMax = 64;

std::string secrets_path();

// Why a file could not be read.
enum class ReadResult { ok, missing, unsafe, malformed };

// The accounts of the file at path; the keys live in memory locked against
// swapping only as long as the map does.
ReadResult read_secrets(const std::string& path, std::map<std::string, Key>* out, std::string* why);
// Writes the accounts to path (owner-only, replaced atomically).
bool write_secrets(const std::string& path, const std::map<std::string, Key>& accounts, std::string* why);

// The key of one account, or nullopt.
std::optional<Key> account_key(const std::string& account);

// The credential text a program sends for account in its CONNECT request
// when it cannot authenticate the socket: 64 hexadecimal digits derived
// from the account's key (the key itself never travels).
std::string credential_of(const Key& key);

bool valid_account_name(const std::string& name);

}  // namespace dunax_auth
