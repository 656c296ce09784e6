// dunax_auth_admin: manages the accounts of the authentication plug-in's
// secrets file.
//
//   dunax_auth_admin [--file PATH] add ACCOUNT          new account, random secret
//   dunax_auth_admin [--file PATH] import ACCOUNT       secret read from standard input (64 hex digits)
//   dunax_auth_admin [--file PATH] export ACCOUNT       secret to standard output, for another node's file
//   dunax_auth_admin [--file PATH] remove ACCOUNT
//   dunax_auth_admin [--file PATH] list                 account names only
//   dunax_auth_admin [--file PATH] credential ACCOUNT   the CONNECT credential, for
//                                                        dunax_AuthorizedUsers.def
//
// The file defaults to $DUNAX_AUTH_SECRETS or /etc/dunax/dunax_auth.secrets
// and is written readable by its owner only.
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "secrets.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: dunax_auth_admin [--file PATH] add|import|export|remove|credential ACCOUNT\n"
                 "       dunax_auth_admin [--file PATH] list\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) {
        std::fprintf(stderr, "dunax_auth_admin: the crypto library could not start\n");
        return 1;
    }
    int i = 1;
    std::string path = dunax_auth::secrets_path();
    if (i + 1 < argc && std::strcmp(argv[i], "--file") == 0) {
        path = argv[i + 1];
        i += 2;
    }
    if (i >= argc) return usage();
    const std::string cmd = argv[i++];
    const std::string account = i < argc ? argv[i] : "";
    if (cmd != "list" && !dunax_auth::valid_account_name(account)) {
        std::fprintf(stderr, "dunax_auth_admin: an account name has 1 to 64 characters, no blanks or '#'\n");
        return 2;
    }
    std::map<std::string, dunax_auth::Key> accounts;
    std::string why;
    auto r = dunax_auth::read_secrets(path, &accounts, &why);
    if (r != dunax_auth::ReadResult::ok && r != dunax_auth::ReadResult::missing) {
        std::fprintf(stderr, "dunax_auth_admin: %s\n", why.c_str());
        return 1;
    }
    auto save = [&] {
        if (dunax_auth::write_secrets(path, accounts, &why)) return 0;
        std::fprintf(stderr, "dunax_auth_admin: %s\n", why.c_str());
        return 1;
    };
    if (cmd == "list") {
        for (const auto& [name, key] : accounts) std::printf("%s\n", name.c_str());
        return 0;
    }
    auto it = accounts.find(account);
    if (cmd == "add" || cmd == "import") {
        if (it != accounts.end()) {
            std::fprintf(stderr, "dunax_auth_admin: account %s exists\n", account.c_str());
            return 1;
        }
        dunax_auth::Key k{};
        if (cmd == "add") {
            randombytes_buf(k.data(), k.size());
        } else {
            std::string hex;
            std::getline(std::cin, hex);
            size_t len = 0;
            if (hex.size() != 2 * k.size() ||
                sodium_hex2bin(k.data(), k.size(), hex.data(), hex.size(), nullptr, &len, nullptr) != 0 ||
                len != k.size()) {
                sodium_memzero(hex.data(), hex.size());
                std::fprintf(stderr, "dunax_auth_admin: expected 64 hexadecimal digits on standard input\n");
                return 1;
            }
            sodium_memzero(hex.data(), hex.size());
        }
        accounts[account] = k;
        sodium_memzero(k.data(), k.size());
        return save();
    }
    if (it == accounts.end()) {
        std::fprintf(stderr, "dunax_auth_admin: no account %s\n", account.c_str());
        return 1;
    }
    if (cmd == "remove") {
        accounts.erase(it);
        return save();
    }
    if (cmd == "credential") {
        std::printf("%s\n", dunax_auth::credential_of(it->second).c_str());
        return 0;
    }
    if (cmd == "export") {
        if (isatty(STDOUT_FILENO)) {
            std::fprintf(stderr, "dunax_auth_admin: export writes the secret; send it to a file or a pipe\n");
            return 1;
        }
        char hex[2 * crypto_auth_KEYBYTES + 1];
        sodium_bin2hex(hex, sizeof hex, it->second.data(), it->second.size());
        std::printf("%s\n", hex);
        sodium_memzero(hex, sizeof hex);
        return 0;
    }
    return usage();
}
