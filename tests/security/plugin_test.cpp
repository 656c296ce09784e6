// The authentication plug-in of this build over real loopback sockets: its
// own two halves against each other, and against a scripted peer that
// speaks the exchange with keys of its own choosing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "kernel/platform/shared_library.h"
#include "tests/security/security_fixture.h"
#include "tests/support/child_process.h"

namespace dunax::test {
namespace {

// Calls the plug-in's entry points over loopback TCP, with its client and server halves facing
// each other or a peer scripted here. load_plugin() fills a table of functions, the fixture gives
// operator a random key, and serve() runs the server half in a thread while the test plays the
// other end. mac() and hello() build the exchange's bytes, so that a test can send right, wrong or
// recorded proofs. An instance is added and set before the server half or a user check runs on it;
// 1 means accepted and 0 refused. The last test runs the admin tool on a secrets file of its own.
struct Fns {
    DUNAXAUTH_AddInstance_fn* add;
    DUNAXAUTH_SetInstance_fn* set;
    DUNAXAUTH_CreateTmpInstance_fn* create_tmp;
    DUNAXAUTH_DeleteTmpInstance_fn* delete_tmp;
    DUNAXAUTH_SocketAuthenticationClient_fn* client;
    DUNAXAUTH_SocketAuthenticationServer_fn* server;
    DUNAXAUTH_AuthenticateUser_fn* user;
    DUNAXAUTH_Authenticate_fn* authenticated;
    DUNAXAUTH_ImpersonateContext_fn* impersonate;
    DUNAXAUTH_RevertContext_fn* revert;
    DUNAXAUTH_RemInstance_fn* rem;
};

// If the library does not open, the table comes back with null entries and the failure is already
// recorded. SetUp() therefore asserts on an entry before a test body runs.
Fns load_plugin() {
    std::string error;
    pal::SharedLibrary* lib = pal::library_open(build_dir() + "/libdunaxauth.so", &error);
    EXPECT_NE(lib, nullptr) << error;
    Fns f{};
    if (!lib) return f;
    f.add = pal::library_function<DUNAXAUTH_AddInstance_fn>(lib, "DUNAXAUTH_AddInstance", &error);
    f.set = pal::library_function<DUNAXAUTH_SetInstance_fn>(lib, "DUNAXAUTH_SetInstance", &error);
    f.create_tmp = pal::library_function<DUNAXAUTH_CreateTmpInstance_fn>(lib, "DUNAXAUTH_CreateTmpInstance", &error);
    f.delete_tmp = pal::library_function<DUNAXAUTH_DeleteTmpInstance_fn>(lib, "DUNAXAUTH_DeleteTmpInstance", &error);
    f.client = pal::library_function<DUNAXAUTH_SocketAuthenticationClient_fn>(
        lib, "DUNAXAUTH_SocketAuthenticationClient", &error);
    f.server = pal::library_function<DUNAXAUTH_SocketAuthenticationServer_fn>(
        lib, "DUNAXAUTH_SocketAuthenticationServer", &error);
    f.user = pal::library_function<DUNAXAUTH_AuthenticateUser_fn>(lib, "DUNAXAUTH_AuthenticateUser", &error);
    f.authenticated = pal::library_function<DUNAXAUTH_Authenticate_fn>(lib, "DUNAXAUTH_Authenticate", &error);
    f.impersonate = pal::library_function<DUNAXAUTH_ImpersonateContext_fn>(lib, "DUNAXAUTH_ImpersonateContext", &error);
    f.revert = pal::library_function<DUNAXAUTH_RevertContext_fn>(lib, "DUNAXAUTH_RevertContext", &error);
    f.rem = pal::library_function<DUNAXAUTH_RemInstance_fn>(lib, "DUNAXAUTH_RemInstance", &error);
    return f;
}

// A connected pair of loopback TCP sockets.
struct Pair {
    // -1 means no socket. A test that closes an end early must set it back to -1, or the
    // destructor would close that number again, when it may already belong to another descriptor.
    int a = -1, b = -1;
    Pair() {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port was left at 0, so the system picks a free one and parallel test runs do not
        // collide; getsockname() below reads it back for the connect.
        bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
        listen(l, 1);
        // One thread can do both ends: the connect completes against the listen queue, before
        // accept() is called.
        a = socket(AF_INET, SOCK_STREAM, 0);
        connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        b = accept(l, nullptr, nullptr);
        close(l);
    }
    ~Pair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
};

// The exchange as the plug-in speaks it (see plugins/dunax_auth/auth.cpp).
constexpr size_t kNonce = 32, kMac = crypto_auth_BYTES, kAccount = 64;

// The proof for one direction: an HMAC over the label, the account's length, the account padded to
// 64 bytes, the client's nonce and the server's nonce, in that order. The label differs for client
// and server, so one side's proof cannot serve as the other's, and the two nonces tie it to a
// single exchange. The account must not exceed kAccount bytes, as it is copied without a check.
void mac(unsigned char* out, const dunax_auth::Key& key, const char* label, const std::string& account,
         const unsigned char* nc, const unsigned char* ns) {
    unsigned char mk[32];
    // The account's key does not enter the HMAC itself. A subkey is derived from it, and both
    // peers get the same one only with the same number and the same eight-character context.
    crypto_kdf_derive_from_key(mk, sizeof mk, 1, "dnxauth1", key.data());
    crypto_auth_hmacsha512256_state st;
    crypto_auth_hmacsha512256_init(&st, mk, sizeof mk);
    crypto_auth_hmacsha512256_update(&st, reinterpret_cast<const unsigned char*>(label), std::strlen(label));
    unsigned char acc[kAccount] = {};
    std::memcpy(acc, account.data(), account.size());
    const unsigned char len = static_cast<unsigned char>(account.size());
    crypto_auth_hmacsha512256_update(&st, &len, 1);
    crypto_auth_hmacsha512256_update(&st, acc, sizeof acc);
    crypto_auth_hmacsha512256_update(&st, nc, kNonce);
    crypto_auth_hmacsha512256_update(&st, ns, kNonce);
    crypto_auth_hmacsha512256_final(&st, out);
}

// 101 bytes: the tag (4), the name's length (1), the name padded with zeros (64) and the client's
// nonce (32), which starts at offset 69. For "operator" the length byte is 8 and 56 zeros follow
// the name.
std::vector<unsigned char> hello(const std::string& account, const unsigned char* nc) {
    std::vector<unsigned char> h(4 + 1 + kAccount + kNonce, 0);
    std::memcpy(h.data(), "DXA1", 4);
    h[4] = static_cast<unsigned char>(account.size());
    std::memcpy(h.data() + 5, account.data(), account.size());
    std::memcpy(h.data() + 5 + kAccount, nc, kNonce);
    return h;
}

// A partial send counts as failure, which is enough for these short messages. MSG_NOSIGNAL turns a
// peer that has gone into an error return; otherwise SIGPIPE could end the test program.
bool send_all(int s, const void* p, size_t n) { return send(s, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n); }

// TCP may deliver a message in pieces, so it reads on until n bytes are there. The limit ms
// applies to each wait, not to the whole message. Timeout, end of stream and error all give false,
// and the buffer may then be partly filled.
bool recv_all(int s, void* p, size_t n, int ms) {
    size_t got = 0;
    while (got < n) {
        pollfd pfd{s, POLLIN, 0};
        if (poll(&pfd, 1, ms) <= 0) return false;
        ssize_t k = recv(s, static_cast<char*>(p) + got, n - got, 0);
        if (k <= 0) return false;
        got += static_cast<size_t>(k);
    }
    return true;
}

class Plugin : public SecurityTest {
protected:
    void SetUp() override {
        SecurityTest::SetUp();
        f = load_plugin();
        ASSERT_NE(f.server, nullptr);
        key = random_key();
        write_secrets(secrets, {{"operator", key}});
    }
    // The server half on instance 0, in its own thread.
    std::future<int32_t> serve(int sock) {
        // The async policy matters: a deferred call would run only at get(), while the test is
        // still waiting for the challenge. The future's destructor waits for the thread, so tests
        // declare the Pair first and its sockets outlive the server half.
        return std::async(std::launch::async, [this, sock] {
            f.add(0);
            f.set(0);
            return f.server(sock);
        });
    }
    // A scripted client: hello, the server's challenge; then the proof under
    // proof_key unless it is null. The server's verdict (-1: none).
    int scripted_client(int sock, const dunax_auth::Key* proof_key, unsigned char* nc_out = nullptr,
                        std::vector<unsigned char>* sent = nullptr, const std::vector<unsigned char>* replay = nullptr) {
        unsigned char nc[kNonce];
        randombytes_buf(nc, sizeof nc);
        if (nc_out) std::memcpy(nc_out, nc, kNonce);
        std::vector<unsigned char> h = hello("operator", nc);
        // A replay sends the recorded hello with its old nonce. The recording is a hello followed
        // by a proof, so h.size() is also the offset of the proof.
        if (replay) h.assign(replay->begin(), replay->begin() + static_cast<long>(h.size()));
        if (!send_all(sock, h.data(), h.size())) return -1;
        unsigned char ch[4 + kNonce + kMac];
        // The challenge is tag, server nonce and server proof. This client uses only the nonce at
        // offset 4 and does not check the server's proof.
        if (!recv_all(sock, ch, sizeof ch, 5000)) return -1;
        unsigned char proof[kMac];
        if (replay) {
            std::memcpy(proof, replay->data() + h.size(), kMac);
        } else {
            // With neither a key nor a recording the script stops after the challenge; -2 sets
            // this apart from a broken connection.
            if (!proof_key) return -2;
            mac(proof, *proof_key, "DXA1 client", "operator", h.data() + 5 + kAccount, ch + 4);
        }
        if (sent) {
            // Stored in the layout that replay expects: first the hello, then the proof.
            sent->assign(h.begin(), h.end());
            sent->insert(sent->end(), proof, proof + kMac);
        }
        if (!send_all(sock, proof, sizeof proof)) return -1;
        unsigned char verdict = 0xff;
        if (!recv_all(sock, &verdict, 1, 5000)) return -1;
        return verdict;
    }

    Fns f{};
    dunax_auth::Key key{};
};

TEST_F(Plugin, BothHalvesOfOneAccountAuthenticateEachOther) {
    Pair p;
    auto server = serve(p.b);
    f.create_tmp();
    EXPECT_EQ(f.client(p.a), 1);
    f.delete_tmp();
    // Waiting for the server half comes first: only then is the outcome on instance 0 settled. It
    // ran in another thread, so this thread selects the instance before asking.
    EXPECT_EQ(server.get(), 1);
    f.set(0);
    EXPECT_EQ(f.authenticated(), 1);
    f.rem(0);
    EXPECT_EQ(f.authenticated(), 0) << "a removed instance is no longer authenticated";
}

TEST_F(Plugin, AWrongSecretIsRefusedOnEitherSide) {
    const dunax_auth::Key wrong = random_key();
    {
        // A client with the wrong secret: its proof does not verify.
        Pair p;
        auto server = serve(p.b);
        EXPECT_EQ(scripted_client(p.a, &wrong), 0);
        EXPECT_EQ(server.get(), 0);
    }
    {
        // A server with the wrong secret: the plug-in's client refuses it
        // before it proves anything.
        Pair p;
        // The plug-in's client half runs in a thread because the test itself plays the server on
        // p.b.
        auto client = std::async(std::launch::async, [&] {
            f.create_tmp();
            int32_t r = f.client(p.a);
            f.delete_tmp();
            return r;
        });
        unsigned char h[4 + 1 + kAccount + kNonce];
        ASSERT_TRUE(recv_all(p.b, h, sizeof h, 5000));
        unsigned char ch[4 + kNonce + kMac];
        std::memcpy(ch, "DXA1", 4);
        randombytes_buf(ch + 4, kNonce);
        // The layout, label, account and nonces are all right and only the key is wrong, so a
        // refusal can come only from checking the server's proof.
        mac(ch + 4 + kNonce, wrong, "DXA1 server", "operator", h + 5 + kAccount, ch + 4);
        ASSERT_TRUE(send_all(p.b, ch, sizeof ch));
        EXPECT_EQ(client.get(), 0);
        unsigned char more;
        // The client half has already returned, so a proof would have been sent by now. Silence
        // and a closed connection both give false here, and either is fine.
        EXPECT_FALSE(recv_all(p.b, &more, 1, 200)) << "no proof is sent to an unproven server";
    }
    {
        // An account the server does not know.
        setenv("DUNAX_AUTH_ACCOUNT", "stranger", 1);
        Pair p;
        auto server = serve(p.b);
        f.create_tmp();
        EXPECT_EQ(f.client(p.a), 0) << "no secret of its own: nothing to prove";
        f.delete_tmp();
        // Closing this end lets the waiting server half finish at once, without running into its
        // timeout.
        close(p.a);
        p.a = -1;
        EXPECT_EQ(server.get(), 0);
        // The environment belongs to the whole process, so the account is put back.
        setenv("DUNAX_AUTH_ACCOUNT", "operator", 1);
    }
}

TEST_F(Plugin, ARecordedExchangeReplayedIsRefused) {
    std::vector<unsigned char> recorded;
    {
        Pair p;
        auto server = serve(p.b);
        // The recorded exchange has to be accepted once; a recording that was never valid would
        // prove nothing when it is refused later.
        EXPECT_EQ(scripted_client(p.a, &key, nullptr, &recorded), 1);
        EXPECT_EQ(server.get(), 1);
    }
    Pair p;
    auto server = serve(p.b);
    // The hello and proof are byte for byte those accepted before. The server now sends a new
    // nonce, which its check of the proof covers, so the old proof no longer fits.
    EXPECT_EQ(scripted_client(p.a, nullptr, nullptr, nullptr, &recorded), 0);
    EXPECT_EQ(server.get(), 0);
}

TEST_F(Plugin, APeerThatStopsMidwayIsRefusedWithinTheDeadline) {
    setenv("DUNAX_AUTH_TIMEOUT_MS", "300", 1);
    struct Case {
        const char* what;
        bool send_hello;
        bool close_after;
    };
    for (const Case c : {Case{"silent and open", false, false}, Case{"hello, then silent", true, false},
                         Case{"hello, then gone", true, true}, Case{"gone at once", false, true}}) {
        Pair p;
        auto server = serve(p.b);
        if (c.send_hello) {
            // The nonce may be all zeros because no proof follows that would use it.
            unsigned char nc[kNonce] = {};
            auto h = hello("operator", nc);
            ASSERT_TRUE(send_all(p.a, h.data(), h.size()));
        }
        if (c.close_after) {
            close(p.a);
            p.a = -1;
        }
        // Far above the 300 ms set for the plug-in, so a slow machine still passes; the limit is
        // there to report by name a case that hangs.
        ASSERT_EQ(server.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.what;
        EXPECT_EQ(server.get(), 0) << c.what;
    }
    // The client half against a server that never answers.
    Pair p;
    // The other end, p.b, stays open but nobody reads or answers, so the client half gets neither
    // a challenge nor an end of stream and has to give up by its own deadline.
    f.create_tmp();
    EXPECT_EQ(f.client(p.a), 0);
    f.delete_tmp();
}

TEST_F(Plugin, UserAuthenticationComparesTheDerivedCredential) {
    const std::string good = dunax_auth::credential_of(key);
    f.add(3);
    f.set(3);
    struct Case {
        const char* user;
        std::string credential;
        int32_t accepted;
    };
    std::string flipped = good;
    // The replacement always differs from what was there: an 'a' becomes 'b', and anything else
    // becomes 'a'. The cases with a character missing or added check that the length counts too.
    flipped[10] = flipped[10] == 'a' ? 'b' : 'a';
    const Case cases[] = {
        {"operator", good, 1},
        {"operator", flipped, 0},
        {"operator", good.substr(0, 63), 0},
        {"operator", good + "0", 0},
        {"operator", "", 0},
        {"stranger", good, 0},
        {"", good, 0},
    };
    for (const Case& c : cases) {
        // A fresh instance for each case, so that the acceptance in the first one cannot show up
        // in authenticated() for the next. The selection made by f.set(3) above has to hold across
        // this.
        f.rem(3);
        f.add(3);
        EXPECT_EQ(f.user("PLANT", c.user, c.credential.c_str()), c.accepted) << c.user << " " << c.credential;
        EXPECT_EQ(f.authenticated(), c.accepted);
    }
    // A null user or credential must give a plain refusal, not a crash.
    EXPECT_EQ(f.user("PLANT", nullptr, good.c_str()), 0);
    EXPECT_EQ(f.user("PLANT", "operator", nullptr), 0);
}

// The same credential is refused while the group may read the file and accepted once the mode is
// 0600. The second call uses the same instance, so the refusal must not be remembered.
TEST_F(Plugin, ASecretsFileOthersMayReadIsNotUsed) {
    ASSERT_EQ(chmod(secrets.c_str(), 0640), 0);
    f.add(1);
    f.set(1);
    EXPECT_EQ(f.user("PLANT", "operator", dunax_auth::credential_of(key).c_str()), 0);
    ASSERT_EQ(chmod(secrets.c_str(), 0600), 0);
    EXPECT_EQ(f.user("PLANT", "operator", dunax_auth::credential_of(key).c_str()), 1);
}

TEST_F(Plugin, ImpersonationTakesOnTheClientsFileSystemIdentity) {
    if (geteuid() != 0) GTEST_SKIP() << "changing the file-system identity needs root";
    passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no local user nobody";
    // Both accounts share one key, so the same credential works for either and the two cases
    // differ only in the account's name.
    write_secrets(secrets, {{"operator", key}, {"nobody", key}});
    const std::string dir = inst.path("shared");
    ASSERT_EQ(chmod(inst.root().c_str(), 0755), 0);  // the client's account must reach it
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    // The mode given to mkdir() is reduced by the umask, so it is set again; without write
    // permission for others, nobody could not create a file here.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    // Another thread, so that the test's own identity is never changed.
    std::thread([&] {
        f.add(2);
        f.set(2);
        ASSERT_EQ(f.user("PLANT", "nobody", dunax_auth::credential_of(key).c_str()), 1);
        EXPECT_EQ(f.impersonate(), 1);
        // The owner of a new file is the file-system identity of the thread that made it, so the
        // three files record who the thread was at each step. Their owners are checked after the
        // join.
        std::ofstream(dir + "/as_client").put('x');
        EXPECT_EQ(f.revert(), 1);
        std::ofstream(dir + "/as_server").put('x');
        // An account without a local user cannot be taken on.
        f.add(4);
        f.set(4);
        ASSERT_EQ(f.user("PLANT", "operator", dunax_auth::credential_of(key).c_str()), 1);
        // After a refused impersonation the thread must still be the server, which the next file
        // shows by belonging to root.
        EXPECT_EQ(f.impersonate(), 0);
        std::ofstream(dir + "/still_server").put('x');
    }).join();
    struct stat st {};
    ASSERT_EQ(stat((dir + "/as_client").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    ASSERT_EQ(stat((dir + "/as_server").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(stat((dir + "/still_server").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(Plugin, TheAdminToolManagesAccountsAndWritesAnOwnerOnlyFile) {
    const std::string tool = std::string(DUNAX_TOOLS_BIN_DIR) + "/dunax_auth_admin";
    const std::string file = inst.path("admin.secrets");
    std::string out;
    EXPECT_EQ(run_program(tool, {"--file", file, "add", "alice"}, &out, 10000), 0);
    EXPECT_EQ(run_program(tool, {"--file", file, "add", "bob"}, &out, 10000), 0);
    EXPECT_NE(run_program(tool, {"--file", file, "add", "alice"}, &out, 10000), 0) << "exists already";
    EXPECT_NE(run_program(tool, {"--file", file, "add", "has blank"}, &out, 10000), 0);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions; 0600 is also what the
    // plug-in's own check accepted above.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(run_program(tool, {"--file", file, "list"}, &out, 10000), 0);
    EXPECT_EQ(out, "alice\nbob\n");
    // The tool's file is read back with the library's reader, so both must agree on the format.
    // The key found there then gives the credential the tool is expected to print for alice.
    std::map<std::string, dunax_auth::Key> accounts;
    std::string why;
    ASSERT_EQ(dunax_auth::read_secrets(file, &accounts, &why), dunax_auth::ReadResult::ok) << why;
    EXPECT_EQ(run_program(tool, {"--file", file, "credential", "alice"}, &out, 10000), 0);
    EXPECT_EQ(out, dunax_auth::credential_of(accounts["alice"]) + "\n");
    EXPECT_EQ(run_program(tool, {"--file", file, "remove", "alice"}, &out, 10000), 0);
    EXPECT_EQ(run_program(tool, {"--file", file, "list"}, &out, 10000), 0);
    EXPECT_EQ(out, "bob\n");
    // Once removed, alice has no key left to derive a credential from, so the tool must report
    // failure.
    EXPECT_NE(run_program(tool, {"--file", file, "credential", "alice"}, &out, 10000), 0);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    EXPECT_NE(run_program(tool, {"--file", file, "list"}, &out, 10000), 0) << "a file others may read is refused";
}

}  // namespace
}  // namespace dunax::test
