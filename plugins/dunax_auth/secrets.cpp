/*
 * Keeps account keys in a text file, one "account hex-key" line each, and derives the CONNECT
 * credential from a key. Reading checks the opened file's type, mode and owner before it parses
 * into a map; writing puts the whole map into a new file that replaces the old one. A lookup reads
 * the file afresh, so an edit counts from the next call without a restart. No state is shared
 * between calls.
 */
#include "secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dunax_auth {

namespace {

constexpr std::size_t kFileMax = 1 << 20;
constexpr char kDefaultPath[] = "/etc/dunax/dunax_auth.secrets";
constexpr char kCredentialContext[crypto_kdf_CONTEXTBYTES + 1] = "dnxcred1";

// The length test comes first: a 32-byte key needs exactly 64 digits. With no ignore set, a
// separator such as ':' makes the conversion fail.
bool hex_key(const std::string& hex, Key* out) {
    if (hex.size() != 2 * out->size()) return false;
    std::size_t bin_len = 0;
    return sodium_hex2bin(out->data(), out->size(), hex.data(), hex.size(), nullptr, &bin_len, nullptr) == 0 &&
           bin_len == out->size();
}

}  // namespace

std::string secrets_path() {
    const char* p = std::getenv("DUNAX_AUTH_SECRETS");
    return p && *p ? std::string(p) : std::string(kDefaultPath);
}

// A blank ends the name in the file and a leading '#' marks a comment, so a name holding either
// would not read back as written.
bool valid_account_name(const std::string& name) {
    if (name.empty() || name.size() > kAccountMax) return false;
    for (char c : name)
        if (c <= ' ' || c == 0x7f || c == '#') return false;
    return true;
}

ReadResult read_secrets(const std::string& path, std::map<std::string, Key>* out, std::string* why) {
    out->clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        *why = path + ": " + std::strerror(errno);
        return errno == ENOENT ? ReadResult::missing : ReadResult::unsafe;
    }
    struct stat st {};
    // Checks the open descriptor, not the path, so the file tested is the file read. Mode 0600
    // passes; 0640 & 077 leaves 040 and is refused. A file owned by root is accepted too.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 ||
        (st.st_uid != ::geteuid() && st.st_uid != 0)) {
        ::close(fd);
        *why = path + ": not a regular file readable by its owner only, or owned by another account";
        return ReadResult::unsafe;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kFileMax) {
            ::close(fd);
            sodium_memzero(text.data(), text.size());
            *why = path + ": too large";
            return ReadResult::malformed;
        }
    }
    ::close(fd);
    ReadResult r = ReadResult::ok;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        // A last line without a newline still counts; pos then passes the end and the loop stops.
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.empty() || line[0] == '#') continue;
        std::size_t sp = line.find(' ');
        Key k{};
        if (sp == std::string::npos || !valid_account_name(line.substr(0, sp)) ||
            !hex_key(line.substr(sp + 1), &k)) {
            *why = path + ": a line is not \"account hex-key\"";
            // Parsing goes on, so *out may hold the good lines even when the result is malformed.
            // A repeated account keeps its last key.
            r = ReadResult::malformed;
        } else {
            (*out)[line.substr(0, sp)] = k;
        }
        sodium_memzero(line.data(), line.size());
    }
    sodium_memzero(text.data(), text.size());
    return r;
}

bool write_secrets(const std::string& path, const std::map<std::string, Key>& accounts, std::string* why) {
    // Same directory as the target, so the rename stays within one file system and readers see the
    // old file or the new one, never a part.
    std::string tmp = path + ".tmpXXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) {
        *why = tmp + ": " + std::strerror(errno);
        return false;
    }
    ::fchmod(fd, 0600);
    std::string text = "# account hex-key (dunax_auth_admin)\n";
    for (const auto& [name, key] : accounts) {
        char hex[2 * crypto_auth_KEYBYTES + 1];
        sodium_bin2hex(hex, sizeof hex, key.data(), key.size());
        text += name + " " + hex + "\n";
        sodium_memzero(hex, sizeof hex);
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    sodium_memzero(text.data(), text.size());
    // close stands first so that it runs even after a failed write.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        *why = path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

std::optional<Key> account_key(const std::string& account) {
    std::map<std::string, Key> all;
    std::string why;
    read_secrets(secrets_path(), &all, &why);
    auto it = all.find(account);
    std::optional<Key> k;
    if (it != all.end()) k = it->second;
    for (auto& [n, key] : all) sodium_memzero(key.data(), key.size());
    return k;
}

// Subkey 2 under its own context, apart from the MAC's subkey 1: the credential reveals neither
// the secret nor the MAC key.
std::string credential_of(const Key& key) {
    unsigned char sub[32];
    crypto_kdf_derive_from_key(sub, sizeof sub, 2, kCredentialContext, key.data());
    char hex[2 * sizeof sub + 1];
    sodium_bin2hex(hex, sizeof hex, sub, sizeof sub);
    sodium_memzero(sub, sizeof sub);
    std::string s(hex);
    sodium_memzero(hex, sizeof hex);
    return s;
}

}  // namespace dunax_auth
