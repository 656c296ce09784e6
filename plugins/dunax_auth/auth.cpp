// The authentication plug-in: the thirteen entry points of
// dunax/dunax_auth_plugin.h over per-account secrets (secrets.h).
//
// Socket authentication is a mutual challenge and response. Both ends hold
// the account's 32-byte secret K; the MAC key is derived from it
// (crypto_kdf, subkey 1) and every MAC is HMAC-SHA-512-256 (crypto_auth):
//
//   client -> server  "DXA1", account length (1 byte), account (64 bytes,
//                     zero-padded), client nonce Nc (32 random bytes)
//   server -> client  "DXA1", server nonce Ns (32), MAC("DXA1 server" |
//                     account | Nc | Ns)
//   client -> server  MAC("DXA1 client" | account | Nc | Ns)
//   server -> client  one byte: 1 accepted, 0 refused
//
// The client checks the server's MAC before it answers, so each side proves
// it knows K on the other's fresh nonce: a recorded exchange replayed
// against a new nonce fails, and so does a reflected one (the two MACs
// carry different labels). An account the server does not know gets a MAC
// under a random key, so the answer does not tell which accounts exist.
// Every read and write has one deadline for the whole exchange
// ($DUNAX_AUTH_TIMEOUT_MS, default 5000, 100 to 60000): a peer that stops
// midway is refused when it passes.
//
// Identity of the process: the account $DUNAX_AUTH_ACCOUNT, else the
// process's login name. User authentication (the texts of a CONNECT
// request) compares the credential with the one derived from the named
// user's secret (secrets.h, credential_of) in constant time.
//
// Impersonation: the authenticated account is looked up as a local user;
// ImpersonateContext sets the calling thread's file-system user and group
// (setfsuid/setfsgid, which act on one thread) to that user's, so files the
// request handling opens are checked against the client's rights. This
// needs the process to run as root (or hold CAP_SETUID and CAP_SETGID);
// otherwise, and for accounts without a local user, the thread keeps the
// process's identity and ImpersonateContext answers 0. RevertContext sets
// both back to the process's effective ids.
#include <poll.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dunax/dunax_auth_plugin.h"
#include "secrets.h"

namespace {

using dunax_auth::Key;

constexpr int kInstances = 128;
constexpr unsigned char kMagic[4] = {'D', 'X', 'A', '1'};
constexpr std::size_t kNonce = 32;
constexpr std::size_t kHello = 4 + 1 + dunax_auth::kAccountMax + kNonce;
constexpr std::size_t kChallenge = 4 + kNonce + crypto_auth_BYTES;
constexpr char kMacContext[crypto_kdf_CONTEXTBYTES + 1] = "dnxauth1";

struct Instance {
    bool used = false;
    std::string account;  // empty until authenticated
};

std::mutex g_mu;
Instance g_instances[kInstances];

struct ThreadState {
    int current = -1;
    bool tmp = false;
    bool have_key = false;
    std::string account;
    Key key{};
    bool impersonating = false;
};
thread_local ThreadState t_state;

bool ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

int timeout_ms() {
    const char* v = std::getenv("DUNAX_AUTH_TIMEOUT_MS");
    long ms = v ? std::strtol(v, nullptr, 10) : 5000;
    if (ms < 100) ms = 100;
    if (ms > 60000) ms = 60000;
    return static_cast<int>(ms);
}

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Moves exactly n bytes (reading or writing) before the deadline.
bool io_all(int sock, unsigned char* p, std::size_t n, bool reading, int64_t deadline) {
    std::size_t done = 0;
    while (done < n) {
        const int64_t left = deadline - now_ms();
        if (left <= 0) return false;
        pollfd pfd{sock, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
        int r = ::poll(&pfd, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t k = reading ? ::recv(sock, p + done, n - done, MSG_DONTWAIT)
                            : ::send(sock, p + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (k < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (k <= 0) return false;
        done += static_cast<std::size_t>(k);
    }
    return true;
}

void mac(unsigned char* out, const Key& key, const char* label, const std::string& account,
         const unsigned char* nc, const unsigned char* ns) {
    unsigned char mk[crypto_auth_KEYBYTES];
    crypto_kdf_derive_from_key(mk, sizeof mk, 1, kMacContext, key.data());
    crypto_auth_hmacsha512256_state st;
    crypto_auth_hmacsha512256_init(&st, mk, sizeof mk);
    crypto_auth_hmacsha512256_update(&st, reinterpret_cast<const unsigned char*>(label), std::strlen(label));
    unsigned char acc[dunax_auth::kAccountMax] = {};
    std::memcpy(acc, account.data(), std::min(account.size(), sizeof acc));
    const unsigned char len = static_cast<unsigned char>(std::min(account.size(), sizeof acc));
    crypto_auth_hmacsha512256_update(&st, &len, 1);
    crypto_auth_hmacsha512256_update(&st, acc, sizeof acc);
    crypto_auth_hmacsha512256_update(&st, nc, kNonce);
    crypto_auth_hmacsha512256_update(&st, ns, kNonce);
    crypto_auth_hmacsha512256_final(&st, out);
    sodium_memzero(mk, sizeof mk);
    sodium_memzero(&st, sizeof st);
}

std::string own_account() {
    if (const char* a = std::getenv("DUNAX_AUTH_ACCOUNT"); a && *a) return a;
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_name;
    return {};
}

// Loads the process's own key into the thread's temporary instance.
bool load_own_key() {
    ThreadState& t = t_state;
    if (t.have_key) return true;
    const std::string account = own_account();
    if (!dunax_auth::valid_account_name(account)) return false;
    auto k = dunax_auth::account_key(account);
    if (!k) return false;
    t.key = *k;
    sodium_memzero(k->data(), k->size());
    t.account = account;
    t.have_key = true;
    return true;
}

void forget_key() {
    ThreadState& t = t_state;
    sodium_memzero(t.key.data(), t.key.size());
    t.have_key = false;
    t.account.clear();
}

bool current_valid(int* index) {
    const int i = t_state.current;
    if (i < 0 || i >= kInstances) return false;
    *index = i;
    return true;
}

void set_account(int index, const std::string& account) {
    std::lock_guard lk(g_mu);
    g_instances[index].used = true;
    g_instances[index].account = account;
}

std::string account_of_current() {
    int i;
    if (!current_valid(&i)) return {};
    std::lock_guard lk(g_mu);
    return g_instances[i].used ? g_instances[i].account : std::string();
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t DUNAXAUTH_AddInstance(int32_t index) {
    if (index < 0 || index >= kInstances) return 0;
    std::lock_guard lk(g_mu);
    g_instances[index] = Instance{};
    g_instances[index].used = true;
    return 1;
}

__attribute__((visibility("default"))) int32_t DUNAXAUTH_RemInstance(int32_t index) {
    if (index < 0 || index >= kInstances) return 0;
    std::lock_guard lk(g_mu);
    g_instances[index] = Instance{};
    return 1;
}

__attribute__((visibility("default"))) int32_t DUNAXAUTH_CreateTmpInstance(void) {
    forget_key();
    t_state.tmp = true;
    return 1;
}

__attribute__((visibility("default"))) int32_t DUNAXAUTH_DeleteTmpInstance(void) {
    forget_key();
    t_state.tmp = false;
    return 1;
}

__attribute__((visibility("default"))) int32_t DUNAXAUTH_SetInstance(int32_t index) {
    if (index < 0 || index >= kInstances) {
        t_state.current = -1;
        return 0;
    }
    t_state.current = index;
    return 1;
}

__attribute__((visibility("default"))) int32_t DUNAXAUTH_SetAuthenticationCredential(const char*, const char*,
                                                                                     const char*) {
    if (!ready()) return 0;
    return load_own_key() ? 1 : 0;
}

__attribute__((visibility("default"))) int32_t DUNAXAUTH_GetAuthenticatedIdentity(char* user, char* domain) {
    if (!ready() || !load_own_key()) return 0;
    if (user) {
        std::strncpy(user, t_state.account.c_str(), DUNAXAUTH_IDENTITY_LEN - 1);
        user[DUNAXAUTH_IDENTITY_LEN - 1] = '\0';
    }
    if (domain) domain[0] = '\0';
    return 1;
}

__attribute__((visibility("default"))) int32_t DUNAXAUTH_SocketAuthenticationClient(int32_t sock) {
    if (!ready() || !load_own_key()) return 0;
    ThreadState& t = t_state;
    const int64_t deadline = now_ms() + timeout_ms();
    unsigned char hello[kHello] = {};
    std::memcpy(hello, kMagic, 4);
    hello[4] = static_cast<unsigned char>(t.account.size());
    std::memcpy(hello + 5, t.account.data(), t.account.size());
    unsigned char* nc = hello + 5 + dunax_auth::kAccountMax;
    randombytes_buf(nc, kNonce);
    if (!io_all(sock, hello, sizeof hello, false, deadline)) return 0;
    unsigned char ch[kChallenge];
    if (!io_all(sock, ch, sizeof ch, true, deadline) || std::memcmp(ch, kMagic, 4) != 0) return 0;
    const unsigned char* ns = ch + 4;
    unsigned char expect[crypto_auth_BYTES];
    mac(expect, t.key, "DXA1 server", t.account, nc, ns);
    const bool server_ok = sodium_memcmp(expect, ch + 4 + kNonce, crypto_auth_BYTES) == 0;
    sodium_memzero(expect, sizeof expect);
    if (!server_ok) return 0;
    unsigned char proof[crypto_auth_BYTES];
    mac(proof, t.key, "DXA1 client", t.account, nc, ns);
    if (!io_all(sock, proof, sizeof proof, false, deadline)) return 0;
    unsigned char verdict = 0;
    if (!io_all(sock, &verdict, 1, true, deadline)) return 0;
    return verdict == 1 ? 1 : 0;
}

__attribute__((visibility("default"))) int32_t DUNAXAUTH_SocketAuthenticationServer(int32_t sock) {
    int index;
    if (!ready() || !current_valid(&index)) return 0;
    const int64_t deadline = now_ms() + timeout_ms();
    unsigned char hello[kHello];
    if (!io_all(sock, hello, sizeof hello, true, deadline) || std::memcmp(hello, kMagic, 4) != 0) return 0;
    const std::size_t len = hello[4];
    if (len == 0 || len > dunax_auth::kAccountMax) return 0;
    const std::string account(reinterpret_cast<const char*>(hello + 5), len);
    if (!dunax_auth::valid_account_name(account)) return 0;
    const unsigned char* nc = hello + 5 + dunax_auth::kAccountMax;
    Key key{};
    std::optional<Key> found = dunax_auth::account_key(account);
    if (found) {
        key = *found;
        sodium_memzero(found->data(), found->size());
    } else {
        randombytes_buf(key.data(), key.size());
    }
    unsigned char ch[kChallenge];
    std::memcpy(ch, kMagic, 4);
    unsigned char* ns = ch + 4;
    randombytes_buf(ns, kNonce);
    mac(ch + 4 + kNonce, key, "DXA1 server", account, nc, ns);
    bool ok = io_all(sock, ch, sizeof ch, false, deadline);
    unsigned char proof[crypto_auth_BYTES];
    ok = ok && io_all(sock, proof, sizeof proof, true, deadline);
    if (ok) {
        unsigned char expect[crypto_auth_BYTES];
        mac(expect, key, "DXA1 client", account, nc, ns);
        ok = sodium_memcmp(expect, proof, crypto_auth_BYTES) == 0 && found.has_value();
        sodium_memzero(expect, sizeof expect);
        unsigned char verdict = ok ? 1 : 0;
        ok = io_all(sock, &verdict, 1, false, deadline) && ok;
    }
    sodium_memzero(key.data(), key.size());
    if (!ok) return 0;
    set_account(index, account);
    return 1;
}

__attribute__((visibility("default"))) int32_t DUNAXAUTH_Authenticate(void) {
    return account_of_current().empty() ? 0 : 1;
}

__attribute__((visibility("default"))) int32_t DUNAXAUTH_RevertContext(void) {
    if (!t_state.impersonating) return 1;
    ::setfsgid(::getegid());
    ::setfsuid(::geteuid());
    t_state.impersonating = false;
    return 1;
}

__attribute__((visibility("default"))) int32_t DUNAXAUTH_ImpersonateContext(void) {
    const std::string account = account_of_current();
    if (account.empty()) return 0;
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return 0;
    // setfsuid answers the previous id; a second call tells whether the
    // first took.
    ::setfsgid(found->pw_gid);
    ::setfsuid(found->pw_uid);
    const bool took = static_cast<uid_t>(::setfsuid(found->pw_uid)) == found->pw_uid &&
                      static_cast<gid_t>(::setfsgid(found->pw_gid)) == found->pw_gid;
    if (!took) {
        ::setfsgid(::getegid());
        ::setfsuid(::geteuid());
        return 0;
    }
    t_state.impersonating = true;
    return 1;
}

__attribute__((visibility("default"))) int32_t DUNAXAUTH_AuthenticateUser(const char* domain, const char* user,
                                                                          const char* credential) {
    (void)domain;
    int index;
    if (!ready() || !current_valid(&index) || !user || !credential) return 0;
    const std::string account(user);
    if (!dunax_auth::valid_account_name(account)) return 0;
    auto key = dunax_auth::account_key(account);
    // An unknown account is compared against a random credential, so both
    // paths do the same work.
    Key k{};
    if (key) {
        k = *key;
        sodium_memzero(key->data(), key->size());
    } else {
        randombytes_buf(k.data(), k.size());
    }
    std::string expect = dunax_auth::credential_of(k);
    sodium_memzero(k.data(), k.size());
    const std::size_t n = std::strlen(credential);
    bool ok = n == expect.size() && sodium_memcmp(expect.data(), credential, n) == 0 && key.has_value();
    sodium_memzero(expect.data(), expect.size());
    if (!ok) return 0;
    set_account(index, account);
    return 1;
}

}  // extern "C"
