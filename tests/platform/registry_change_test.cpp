// The registry's cached copy against changes other processes make: each one
// is seen at the next read made after it, however the file, its folder or a
// folder above it changed.
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "kernel/platform/registry.h"
#include "kernel/platform/socket.h"
#include "tests/support/child_process.h"
#include "tests/support/installation.h"

namespace reg = dunax::pal::reg;

namespace {

constexpr const char* kKey = "SOFTWARE\\Corvane\\DUNAX";

// One value in a file of the same size whatever the digit.
std::string text_of(int n) {
    return "[SOFTWARE\\Corvane\\DUNAX]\n\"DUNAXQueueLimit\"=dword:0000000" + std::to_string(n) + "\n";
}

std::optional<uint32_t> value() { return reg::get_dword(kKey, "DUNAXQueueLimit"); }

class RegistryChange : public ::testing::Test {
protected:
    void SetUp() override { ::mkdir(inst.path("sh-out").c_str(), 0700); }
    void TearDown() override { ::setenv("DUNAX_REGISTRY_FILE", inst.registry_file().c_str(), 1); }

    // Runs script with /bin/sh in folder dir, as another process would change the files.
    void change(const std::string& dir, const std::string& script) {
        const auto run = dunax::test::run_captured("/bin/sh", {"-c", "cd \"$1\" && " + script, "sh", dir},
                                                   inst.path("sh-out"), 10000 * dunax::test::timeout_scale());
        ASSERT_EQ(run.status, 0) << script << ": " << run.err;
    }

    // A folder rel with a private folder w holding registry.reg (value 1), and
    // files v2 and v3 (values 2 and 3) in src beside it; the path of the file.
    std::string place(const std::string& rel) {
        for (const char* d : {"", "/w", "/src"}) ::mkdir(inst.path(rel + d).c_str(), 0755);
        inst.write_file(rel + "/w/registry.reg", text_of(1));
        inst.write_file(rel + "/src/v2", text_of(2));
        inst.write_file(rel + "/src/v3", text_of(3));
        const std::string file = inst.path(rel + "/w/registry.reg");
        for (const std::string& f : {file, inst.path(rel + "/src/v2"), inst.path(rel + "/src/v3")})
            ::chmod(f.c_str(), 0644);
        return file;
    }

    dunax::test::Installation inst;
};

// Each step is a change made by another process and the value the next read
// finds. The file is fresh when first read: only a watch keeps a copy of it
// from one read to the next, so the copy must have been kept while nothing
// changed.
TEST_F(RegistryChange, EveryChangeByAnotherProcessIsSeenAtTheNextRead) {
    struct Step {
        const char* script;  // run in the case's folder
        std::optional<uint32_t> seen;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const std::optional<uint32_t> none;
    const Case cases[] = {
        {"rewritten in place, same size", {{"cat src/v2 > w/registry.reg", 2u}, {"cat src/v3 > w/registry.reg", 3u}}},
        {"replaced by a rename", {{"cp src/v2 w/new && mv w/new w/registry.reg", 2u}}},
        {"deleted, then made again", {{"rm w/registry.reg", none}, {"cp src/v2 w/registry.reg", 2u}}},
        {"made group-writable, then private again",
         {{"chmod 664 w/registry.reg", none}, {"chmod 644 w/registry.reg", 1u}}},
        {"its folder made group-writable, then private again", {{"chmod 775 w", none}, {"chmod 755 w", 1u}}},
        {"its folder replaced", {{"mv w w.old && mkdir w && cp src/v2 w/registry.reg", 2u}}},
        {"a folder above replaced",
         {{"b=$(basename \"$1\") && mkdir -p ../next/w && cp src/v2 ../next/w/registry.reg && cd .. && "
          "mv \"$b\" \"old.$b\" && mv next \"$b\"", 2u}}},
        {"changed through another hard link",
         {{"ln w/registry.reg src/hard", 1u}, {"cat src/v2 > src/hard", 2u}}},
        // From then on the file is a link to one in another folder: a change
        // there must still be seen.
        {"replaced by a link", {{"ln -s ../src/v2 w/link && mv -T w/link w/registry.reg", 2u},
                                {"cat src/v3 > src/v2", 3u}}},
    };
    testing::internal::CaptureStderr();  // the ignored file is said once
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string rel = std::string("c").append(std::to_string(n++));
        const std::string file = place(rel);
        ::setenv("DUNAX_REGISTRY_FILE", file.c_str(), 1);
        EXPECT_EQ(value(), 1u);
        const uint64_t version = reg::content_version();
        EXPECT_EQ(reg::content_version(), version) << "an unchanged file was read again";
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.script);
            change(inst.path(rel), s.script);
            EXPECT_EQ(value(), s.seen);
        }
    }
    testing::internal::GetCapturedStderr();
    reg::testing_forget_distrust_report();
}

// Within a read scope the file is looked at once, at the first read.
TEST_F(RegistryChange, AReadScopeLooksOnceAtItsFirstRead) {
    const std::string file = place("s");
    ::setenv("DUNAX_REGISTRY_FILE", file.c_str(), 1);
    EXPECT_EQ(value(), 1u);
    change(inst.path("s"), "cat src/v2 > w/registry.reg");
    {
        reg::ReadScope scope;
        EXPECT_EQ(value(), 2u);
        const uint64_t version = reg::content_version();
        change(inst.path("s"), "cat src/v3 > w/registry.reg");
        EXPECT_EQ(value(), 2u);
        EXPECT_EQ(reg::content_version(), version);
    }
    EXPECT_EQ(value(), 3u);
}

// A wait on sockets that watches the registry's watch beside them makes the
// scope's look: a change made before the socket had something to read is
// reported by the wait (and read at the scope's first read), a watched
// descriptor alone does not end the wait, and a wait that ends quiet is the
// scope's one reading.
TEST_F(RegistryChange, AWaitThatWatchesTheWatchMakesTheScopesLook) {
    namespace net = dunax::pal::net;
    const std::string file = place("q");
    ::setenv("DUNAX_REGISTRY_FILE", file.c_str(), 1);
    EXPECT_EQ(value(), 1u);  // the copy, and its watch
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // One wait on sv[0] watching w: its count of ready sockets and whether
    // a watched descriptor was ready.
    auto wait_on = [&](const reg::WaitWatch& w, int64_t wait_us, int* rc) {
        net::Watched watched{w.fds, w.events, w.n};
        const int32_t s = sv[0];
        const net::Readiness kind = net::Readiness::Read;
        int32_t ready = -1;
        int err = 0;
        *rc = net::wait_ready_each(&s, &kind, 1, wait_us, &ready, &err, &watched);
        return watched.ready;
    };
    char byte = 'x';
    int rc = 0;
    {
        reg::ReadScope scope;
        const reg::WaitWatch w = reg::wait_watch();
        ASSERT_EQ(w.n, 2);
        change(inst.path("q"), "cat src/v2 > w/registry.reg");
        EXPECT_TRUE(wait_on(w, 100000, &rc));
        EXPECT_EQ(rc, 0) << "the watch alone does not end the wait";
        ASSERT_EQ(::write(sv[1], &byte, 1), 1);
        const bool changed = wait_on(w, 5000000, &rc);
        EXPECT_EQ(rc, 1);
        EXPECT_TRUE(changed);
        reg::quiet_during(w, !changed);
        EXPECT_EQ(value(), 2u);
        ASSERT_EQ(::read(sv[0], &byte, 1), 1);
    }
    // A quiet wait: the folders above the file (the temporary folder) may
    // have entries made by other programs, whose events make a wait not
    // quiet (the first read then sorts them out), so a few tries are allowed.
    bool quiet_found = false;
    for (int attempt = 0; attempt < 50 && !quiet_found; ++attempt) {
        reg::ReadScope scope;
        const reg::WaitWatch w = reg::wait_watch();
        ASSERT_EQ(w.n, 2);
        ASSERT_EQ(::write(sv[1], &byte, 1), 1);
        const bool changed = wait_on(w, 5000000, &rc);
        EXPECT_EQ(rc, 1);
        reg::quiet_during(w, !changed);
        if (!changed) {
            quiet_found = true;
            change(inst.path("q"), "cat src/v3 > w/registry.reg");
            EXPECT_EQ(value(), 2u) << "the scope's reading is the wait's";
            EXPECT_EQ(reg::wait_watch().n, 0) << "read once, the scope has looked";
        } else {
            EXPECT_EQ(value(), 2u);  // looked for itself, and found no change of the file
        }
        ASSERT_EQ(::read(sv[0], &byte, 1), 1);
    }
    EXPECT_TRUE(quiet_found);
    EXPECT_EQ(value(), 3u);
    ::close(sv[0]);
    ::close(sv[1]);
}

// The path may change between reads: each path's changes are seen while it is
// in effect, and those made while another was are seen when it is again.
TEST_F(RegistryChange, ThePathMayChangeBetweenReads) {
    const std::string a = place("a"), b = place("b");
    ::setenv("DUNAX_REGISTRY_FILE", a.c_str(), 1);
    EXPECT_EQ(value(), 1u);
    ::setenv("DUNAX_REGISTRY_FILE", b.c_str(), 1);
    EXPECT_EQ(value(), 1u);
    change(inst.path("b"), "cat src/v2 > w/registry.reg");
    EXPECT_EQ(value(), 2u);
    change(inst.path("a"), "cat src/v3 > w/registry.reg");
    EXPECT_EQ(value(), 2u);
    ::setenv("DUNAX_REGISTRY_FILE", a.c_str(), 1);
    EXPECT_EQ(value(), 3u);
    change(inst.path("a"), "cat src/v2 > w/registry.reg");
    EXPECT_EQ(value(), 2u);
}

// A folder reached through a link: the link's target may change in a way no
// folder on the path as named sees (a folder above the target is replaced).
TEST_F(RegistryChange, AFolderReachedThroughALinkIsStillFollowed) {
    place("one");
    const std::string two = place("two");
    inst.write_file("two/w/registry.reg", text_of(2));
    ASSERT_EQ(::symlink("one/w", inst.path("link").c_str()), 0);
    ::setenv("DUNAX_REGISTRY_FILE", inst.path("link/registry.reg").c_str(), 1);
    EXPECT_EQ(value(), 1u);
    change(inst.root(), "mv one one.old && mv two one");
    EXPECT_EQ(value(), 2u);
    change(inst.root(), "cat one/src/v3 > one/w/registry.reg");
    EXPECT_EQ(value(), 3u);
}

// A mount over the file or its folder changes what the path names without a
// change to any file. Run in a child with a mount table of its own, so no
// mount is seen outside it, and none outlives it.
TEST_F(RegistryChange, AMountOverTheFileOrItsFolderIsSeen) {
    const std::string file = place("m");
    ::setenv("DUNAX_REGISTRY_FILE", file.c_str(), 1);
    EXPECT_EQ(value(), 1u);
    const std::string w = inst.path("m/w"), v2 = inst.path("m/src/v2");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Exit codes name the step that went wrong; 77: no mount table of its own here.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(77);
        if (value() != 1u) ::_exit(10);
        if (::mount(v2.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(11);
        if (value() != 2u) ::_exit(12);
        if (::mount("tmpfs", w.c_str(), "tmpfs", 0, "mode=0755") != 0) ::_exit(13);
        if (value()) ::_exit(14);
        inst.write_file("m/w/registry.reg", text_of(3));
        if (value() != 3u) ::_exit(15);
        if (::umount(w.c_str()) != 0) ::_exit(16);
        if (value() != 2u) ::_exit(17);
        ::_exit(0);
    }
    int status = -1;
    const bool ended = dunax::test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                               10000 * dunax::test::timeout_scale());
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount table of its own";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(value(), 1u);  // the child's mounts were its own
}

// A child of fork reads the registry as a process of its own: neither it nor
// its parent, reading first, may take a change away from the other.
TEST_F(RegistryChange, AForkedChildAndItsParentEachSeeEveryChange) {
    const std::string file = place("f");
    ::setenv("DUNAX_REGISTRY_FILE", file.c_str(), 1);
    EXPECT_EQ(value(), 1u);
    int to_child[2], to_parent[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(to_parent), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // For each byte from the parent: read the registry, answer with the value (0: none).
        ::close(to_child[1]);
        ::close(to_parent[0]);
        char cmd;
        while (::read(to_child[0], &cmd, 1) == 1) {
            const char answer = static_cast<char>(value().value_or(0));
            if (::write(to_parent[1], &answer, 1) != 1) ::_exit(2);
        }
        ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);
    const int wait_ms = 10000 * dunax::test::timeout_scale();
    auto child_reads = [&]() -> int {
        const char cmd = 'r';
        if (::write(to_child[1], &cmd, 1) != 1) return -1;
        struct pollfd p{to_parent[0], POLLIN, 0};
        char answer = 0;
        if (::poll(&p, 1, wait_ms) != 1 || ::read(to_parent[0], &answer, 1) != 1) return -1;
        return answer;
    };
    EXPECT_EQ(child_reads(), 1);
    change(inst.path("f"), "cat src/v2 > w/registry.reg");
    EXPECT_EQ(child_reads(), 2);
    EXPECT_EQ(value(), 2u);
    change(inst.path("f"), "cat src/v3 > w/registry.reg");
    EXPECT_EQ(value(), 3u);
    EXPECT_EQ(child_reads(), 3);
    change(inst.path("f"), "cat src/v2 > w/registry.reg");
    EXPECT_EQ(child_reads(), 2);
    EXPECT_EQ(value(), 2u);
    ::close(to_child[1]);  // the child's end of input: it exits
    int status = -1;
    const bool ended = dunax::test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, wait_ms);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(to_parent[0]);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
