// Named mutexes: recursion and exclusion inside the process, and the lock
// shared with other processes (a peer program built here), including a
// peer that dies while holding it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "kernel/platform/named_mutex.h"
#include "tests/support/child_process.h"
#include "tests/support/installation.h"

namespace {

using dunax::pal::NamedLock;
using dunax::pal::NamedMutex;
using dunax::pal::WaitResult;
using dunax::test::ChildProcess;
using dunax::test::Installation;

// Lets unique_ptr give the mutex back through named_mutex_close instead of delete. unique_ptr
// skips its deleter when it is empty, so a failed open needs no extra care.
struct Closer {
    void operator()(NamedMutex* m) const { dunax::pal::named_mutex_close(m); }
};
using Handle = std::unique_ptr<NamedMutex, Closer>;

// A failed open is recorded with its errno but does not end the test. The caller then gets an
// empty Handle, and later calls work on a null mutex.
Handle open(const std::string& name) {
    int err = 0;
    Handle h(dunax::pal::named_mutex_open(name, &err));
    EXPECT_TRUE(h) << "errno " << err;
    return h;
}

namespace fs = std::filesystem;

bool exists(const std::string& p) { return fs::exists(p); }

// Each test gets its own Installation, and the two files used to signal a peer process live in its
// tree. There is one marker path per test, so a second holder started in the same test could find
// the first one's marker and count as ready too early.
class NamedMutexTest : public ::testing::Test {
protected:
    Installation inst;
    // Stretches the upper bounds on waiting for a peer to act or end. Timeouts that are meant to
    // run out, such as 50 ms, stay unscaled.
    int scale = dunax::test::timeout_scale();
    std::string peer_marker() { return inst.path("peer.held"); }
    std::string peer_release() { return inst.path("peer.release"); }
    // Starts a peer that holds `name` and waits until it really holds it.
    std::unique_ptr<ChildProcess> start_holder(const std::string& name) {
        // The peer gets its mode, the mutex name, the file it creates once it holds the lock, and
        // the file whose appearance tells it to let go.
        auto c = std::make_unique<ChildProcess>(
            "named_mutex_peer", std::vector<std::string>{"hold", name, peer_marker(), peer_release()});
        // Without this wait the test could take the mutex before the peer does, and the expected
        // timeouts would not come.
        EXPECT_TRUE(dunax::test::wait_until([&] { return exists(peer_marker()); }, 10000 * scale));
        return c;
    }
};

// Follows the hold count: two locks make 2, the first unlock leaves 1, the second leaves 0, and a
// third is refused.
TEST_F(NamedMutexTest, HolderTakesItAgainAndReleasesAsOftenAsTaken) {
    Handle m = open("DUNAX_TEST_RECURSIVE");
    ASSERT_EQ(dunax::pal::named_mutex_lock(m.get(), 0), WaitResult::Acquired);
    ASSERT_EQ(dunax::pal::named_mutex_lock(m.get(), 0), WaitResult::Acquired);
    EXPECT_TRUE(dunax::pal::named_mutex_unlock(m.get()));
    // Still held once: another thread is kept out.
    WaitResult other;
    // The attempt needs another thread, since the holder itself would simply succeed again. The
    // join comes before `other` is read, so the write has finished by then.
    std::thread([&] { other = dunax::pal::named_mutex_lock(m.get(), 20); }).join();
    EXPECT_EQ(other, WaitResult::Timeout);
    EXPECT_TRUE(dunax::pal::named_mutex_unlock(m.get()));
    EXPECT_FALSE(dunax::pal::named_mutex_unlock(m.get()));  // not held any more
    std::thread([&] {
        other = dunax::pal::named_mutex_lock(m.get(), 1000);
        // The hold belongs to the thread that took it, so it must be released here, before that
        // thread ends.
        if (other == WaitResult::Acquired) dunax::pal::named_mutex_unlock(m.get());
    }).join();
    EXPECT_EQ(other, WaitResult::Acquired);
}

TEST_F(NamedMutexTest, TwoHandlesOfOneNameAreOneMutex) {
    Handle a = open("DUNAX_TEST_SAME");
    Handle b = open("DUNAX_TEST_SAME");
    // Taken through a and then through b, the mutex has a count of 2, so it is free only after
    // both unlocks.
    ASSERT_EQ(dunax::pal::named_mutex_lock(a.get(), 0), WaitResult::Acquired);
    // The same thread through the other handle: recursive, as one mutex.
    EXPECT_EQ(dunax::pal::named_mutex_lock(b.get(), 0), WaitResult::Acquired);
    EXPECT_TRUE(dunax::pal::named_mutex_unlock(b.get()));
    EXPECT_TRUE(dunax::pal::named_mutex_unlock(a.get()));
    // Different names do not interfere.
    Handle c = open("DUNAX_TEST_OTHER");
    ASSERT_EQ(dunax::pal::named_mutex_lock(a.get(), 0), WaitResult::Acquired);
    WaitResult r;
    // If the two names shared one mutex, the thread holding a would still get c by recursion and
    // hide the mistake. A second thread would be kept out.
    std::thread([&] {
        r = dunax::pal::named_mutex_lock(c.get(), 0);
        if (r == WaitResult::Acquired) dunax::pal::named_mutex_unlock(c.get());
    }).join();
    EXPECT_EQ(r, WaitResult::Acquired);
    dunax::pal::named_mutex_unlock(a.get());
}

TEST_F(NamedMutexTest, ThreadsOfTheProcessAreKeptOut) {
    Handle m = open("DUNAX_TEST_THREADS");
    constexpr int kThreads = 4, kRounds = 200;
    // A plain int on purpose: if exclusion failed, updates would be lost and the total would fall
    // short of 4 * 200 = 800.
    int counter = 0;  // guarded by the mutex only
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // The lock lives for one round and is released when lk goes out of scope, so the
                // threads compete again for each increment.
                NamedLock lk(m.get(), 10000);
                if (!lk.owns()) {
                    ++failures;
                    continue;
                }
                // Read and write are split by a yield to widen the window. Two threads inside at
                // once could both read 5 and both write 6.
                int v = counter;
                std::this_thread::yield();
                counter = v + 1;
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(counter, kThreads * kRounds);
}

// The second name is what the first becomes if only its slashes are escaped. If the percent sign
// were left alone, both would land on one lock file and the lock on b below would time out.
TEST_F(NamedMutexTest, NamesWithPathCharactersGetTheirOwnLockFiles) {
    Handle a = open("C:/dunax/log/diag.log");
    Handle b = open("C:%2Fdunax%2Flog%2Fdiag.log");
    Handle c = open(std::string(400, 'x'));  // shortened with a hash
    ASSERT_TRUE(a && b && c);
    ASSERT_EQ(dunax::pal::named_mutex_lock(a.get(), 0), WaitResult::Acquired);
    WaitResult r;
    // Run on another thread so that recursion cannot make a shared lock file look like two.
    std::thread([&] {
        r = dunax::pal::named_mutex_lock(b.get(), 0);
        if (r == WaitResult::Acquired) dunax::pal::named_mutex_unlock(b.get());
    }).join();
    EXPECT_EQ(r, WaitResult::Acquired);
    dunax::pal::named_mutex_unlock(a.get());
    // 255 bytes is the usual Linux limit for one file name, which the 400-character name would
    // exceed unshortened.
    for (const auto& e : std::filesystem::directory_iterator(inst.lock_dir()))
        EXPECT_LE(e.path().filename().string().size(), 255u);
}

TEST_F(NamedMutexTest, EmptyNameAndUnusableDirectoryAreRefused) {
    int err = 0;
    EXPECT_EQ(dunax::pal::named_mutex_open("", &err), nullptr);
    EXPECT_EQ(err, EINVAL);
    // An ordinary file stands where the lock directory should be, which must come back as ENOTDIR.
    inst.write_file("not_a_dir", "x");
    setenv("DUNAX_LOCK_DIR", inst.path("not_a_dir").c_str(), 1);
    EXPECT_EQ(dunax::pal::named_mutex_open("DUNAX_TEST_X", &err), nullptr);
    EXPECT_EQ(err, ENOTDIR);
    // A null mutex gives a plain failure result, so code that goes on after a failed open gets an
    // answer instead of a crash.
    EXPECT_EQ(dunax::pal::named_mutex_lock(nullptr, 0), WaitResult::Failed);
    EXPECT_FALSE(dunax::pal::named_mutex_unlock(nullptr));
}

// The default directory (its stem moved into the test's tree) while the
// setting is unset, and the stem put back at the end.
class DefaultLockDir {
public:
    explicit DefaultLockDir(const std::string& stem) {
        dunax::pal::testing_set_default_lock_stem(stem);
        const char* old = std::getenv("DUNAX_LOCK_DIR");
        had_ = old != nullptr;
        // The value is copied before unsetenv, which may invalidate the pointer getenv returned.
        if (old) saved_ = old;
        ::unsetenv("DUNAX_LOCK_DIR");
        // Repeats the rule for the default path, the stem followed by the effective user id. With
        // an empty stem this is only the number, so path() is of use only with a real stem.
        path_ = stem + std::to_string(::geteuid());
    }
    // An empty stem selects the built-in one again. The setting is written back only if it
    // existed, so an unset variable stays unset and does not become an empty one.
    ~DefaultLockDir() {
        dunax::pal::testing_set_default_lock_stem("");
        if (had_) ::setenv("DUNAX_LOCK_DIR", saved_.c_str(), 1);
    }
    const std::string& path() const { return path_; }

private:
    bool had_ = false;
    std::string saved_, path_;
};

// Keeps the permission bits together with setuid, setgid and sticky, and drops the file type. A
// path that cannot be examined gives 0, which fails any comparison with a real mode.
mode_t mode_of(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Without the setting every process of an account finds its own directory,
// made on first use for that account alone.
TEST_F(NamedMutexTest, TheDefaultDirectoryIsTheAccountsOwn) {
    {
        // Asks only for the path and opens no mutex in the real directory. The scope ends before d
        // is made, so d saves the original setting and not the unset one.
        DefaultLockDir real("");
        EXPECT_EQ(dunax::pal::named_mutex_dir(), "/tmp/dunax-locks-" + std::to_string(::geteuid()));
    }
    DefaultLockDir d(inst.path("tmp/dunax-locks-"));
    EXPECT_EQ(dunax::pal::named_mutex_dir(), d.path());
    Handle m = open("DUNAX_TEST_DEFAULT");
    ASSERT_TRUE(m);
    EXPECT_EQ(mode_of(d.path()), 0700u);
    EXPECT_EQ(mode_of(d.path() + "/DUNAX_TEST_DEFAULT.lock"), 0600u);
    EXPECT_EQ(dunax::pal::named_mutex_lock(m.get(), 0), WaitResult::Acquired);
    EXPECT_TRUE(dunax::pal::named_mutex_unlock(m.get()));
    EXPECT_EQ(dunax::pal::named_mutex_dir_problem(), "");
}

// Directories and lock files that others could have planted or may change
// are refused, said once with the reason; a link is never followed (the
// file it points at stays as it was). A directory the setting names may be
// another account's, shared by a group.
TEST_F(NamedMutexTest, LockDirectoriesAndFilesOthersControlAreRefused) {
    // Only root can give files to another user, so the cases that need this are skipped for other
    // accounts.
    const bool root = ::geteuid() == 0;
    const std::string victim = inst.path("victim");
    inst.write_file("victim", "keep this\n");
    struct Case {
        const char* what;
        bool by_default;      // the default directory, else the setting names it
        bool needs_root;      // gives files to another user
        std::function<void(const std::string&)> make;
        const char* why;      // empty: accepted
    };
    const Case cases[] = {
        {"a link to a directory", true, false,
         [&](const std::string& dir) {
             // The target is private and the account's own, so the link is the only ground for
             // refusal.
             fs::create_directories(dir + ".real");
             ::chmod((dir + ".real").c_str(), 0700);
             fs::create_directory_symlink(dir + ".real", dir);
         },
         "is a symbolic link"},
        {"group-writable", true, false,
         [](const std::string& dir) {
             // The mode is set by chmod afterwards because the umask would trim the one given at
             // creation.
             fs::create_directories(dir);
             ::chmod(dir.c_str(), 0770);
         },
         "others may write it"},
        {"another user's", true, true,
         [](const std::string& dir) {
             fs::create_directories(dir);
             ::chmod(dir.c_str(), 0700);
             EXPECT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
         },
         "belongs to another user"},
        {"a lock file of another user", true, true,
         [](const std::string& dir) {
             // The directory itself passes, so the refusal has to come from the owner of the lock
             // file.
             fs::create_directories(dir);
             ::chmod(dir.c_str(), 0700);
             std::ofstream(dir + "/DUNAX_TEST_PLANTED.lock") << "";
             EXPECT_EQ(::chown((dir + "/DUNAX_TEST_PLANTED.lock").c_str(), 65534, 65534), 0);
         },
         "cannot be used (it belongs to another user)"},
        {"world-writable, sticky", false, false,
         [](const std::string& dir) {
             fs::create_directories(dir);
             ::chmod(dir.c_str(), 01777);
         },
         "every user may write it"},
        {"a lock file that is a link", false, false,
         [&](const std::string& dir) {
             fs::create_directories(dir);
             // The planted name is the one opened below plus ".lock". Following the link would
             // reach the victim file, whose content is compared at the end.
             fs::create_symlink(victim, dir + "/DUNAX_TEST_PLANTED.lock");
         },
         "cannot be opened"},
        {"another account's, shared by a group", false, true,
         [](const std::string& dir) {
             // Group write is accepted here because the setting names the directory, while the
             // default directory is refused for the same permission.
             fs::create_directories(dir);
             ::chmod(dir.c_str(), 02770);
             EXPECT_EQ(::chown(dir.c_str(), 65534, ::getegid()), 0);
         },
         ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && !root) continue;
        const std::string stem = inst.path("case" + std::to_string(n++) + "-");
        // Declared outside the branch so that the default directory stays in force through the
        // open and the checks, until the end of this round.
        std::unique_ptr<DefaultLockDir> d;
        std::string dir;
        if (c.by_default) {
            d = std::make_unique<DefaultLockDir>(stem);
            dir = d->path();
        } else {
            dir = stem + "dir";
            ::setenv("DUNAX_LOCK_DIR", dir.c_str(), 1);
        }
        // The obstacle must be in place before the open, which otherwise could create a proper
        // directory of its own.
        c.make(dir);
        int err = 0;
        dunax::pal::NamedMutex* m = dunax::pal::named_mutex_open("DUNAX_TEST_PLANTED", &err);
        // An empty reason marks the case that must work: the mutex is opened, locked and released,
        // and its file is 0660 where the default directory gives 0600.
        if (!*c.why) {
            ASSERT_NE(m, nullptr) << err;
            EXPECT_EQ(dunax::pal::named_mutex_lock(m, 0), WaitResult::Acquired);
            EXPECT_TRUE(dunax::pal::named_mutex_unlock(m));
            dunax::pal::named_mutex_close(m);
            EXPECT_EQ(mode_of(dir + "/DUNAX_TEST_PLANTED.lock"), 0660u) << "the group opens it too";
        } else {
            EXPECT_EQ(m, nullptr);
            dunax::pal::named_mutex_close(m);
            EXPECT_NE(err, 0);
            // The message must name both the directory and the particular reason, so a refusal on
            // other grounds does not pass.
            const std::string problem = dunax::pal::named_mutex_dir_problem();
            EXPECT_NE(problem.find("the lock directory " + dir + " cannot be used"), std::string::npos) << problem;
            EXPECT_NE(problem.find(c.why), std::string::npos) << problem;
        }
        ::setenv("DUNAX_LOCK_DIR", inst.lock_dir().c_str(), 1);
    }
    EXPECT_EQ(inst.read_file("victim"), "keep this\n");
}

TEST_F(NamedMutexTest, PeerHolderTimesUsOutUntilItReleases) {
    const std::string name = "DUNAX_TEST_PEER";
    auto peer = start_holder(name);
    Handle m = open(name);
    EXPECT_EQ(dunax::pal::named_mutex_lock(m.get(), 50), WaitResult::Timeout);
    // Written only after the timeout above has been seen; the peer lets go once this file appears.
    inst.write_file("peer.release", "");
    EXPECT_EQ(dunax::pal::named_mutex_lock(m.get(), 10000 * scale), WaitResult::Acquired);
    EXPECT_TRUE(dunax::pal::named_mutex_unlock(m.get()));
    EXPECT_EQ(peer->wait(10000 * scale), 0);
}

TEST_F(NamedMutexTest, PeerThatDiesHoldingItLeavesItAbandoned) {
    const std::string name = "DUNAX_TEST_ABANDON";
    auto peer = start_holder(name);
    Handle m = open(name);
    // A timeout of 0 is a single attempt, which shows that the peer holds the mutex before it is
    // killed.
    EXPECT_EQ(dunax::pal::named_mutex_lock(m.get(), 0), WaitResult::Timeout);
    peer->stop(2000);  // killed while holding: never released
    // Abandoned still means that the caller now holds the mutex, so it has to be unlocked like any
    // other hold.
    EXPECT_EQ(dunax::pal::named_mutex_lock(m.get(), 10000 * scale), WaitResult::Abandoned);
    EXPECT_TRUE(dunax::pal::named_mutex_unlock(m.get()));
    // Released properly now: the next taker is not told of abandonment.
    ChildProcess next("named_mutex_peer", {"try", name, "5000"});
    EXPECT_EQ(next.wait(10000 * scale), 0);
}

TEST_F(NamedMutexTest, OurHoldKeepsPeerOutUntilReleased) {
    const std::string name = "DUNAX_TEST_OURS";
    Handle m = open(name);
    ASSERT_EQ(dunax::pal::named_mutex_lock(m.get(), 0), WaitResult::Acquired);
    // The peer's exit code carries the result: 2 when the 50 ms run out, 0 when it gets the mutex.
    ChildProcess blocked("named_mutex_peer", {"try", name, "50"});
    EXPECT_EQ(blocked.wait(10000 * scale), 2);
    EXPECT_TRUE(dunax::pal::named_mutex_unlock(m.get()));
    ChildProcess free_now("named_mutex_peer", {"try", name, "5000"});
    EXPECT_EQ(free_now.wait(10000 * scale), 0);
}

TEST_F(NamedMutexTest, ProcessesIncrementingOneFileLoseNoUpdate) {
    const std::string name = "DUNAX_TEST_COUNT";
    const std::string file = inst.path("counter.txt");
    inst.write_file("counter.txt", "0\n");
    constexpr int kPeers = 3, kRounds = 100;
    std::vector<std::unique_ptr<ChildProcess>> peers;
    for (int i = 0; i < kPeers; ++i)
        peers.push_back(std::make_unique<ChildProcess>(
            "named_mutex_peer",
            std::vector<std::string>{"count", name, file, std::to_string(kRounds)}));
    // All peers must have ended before the file is read, or the total could be taken too early.
    for (auto& p : peers) EXPECT_EQ(p->wait(60000 * scale), 0);
    long v = 0;
    std::ifstream(file) >> v;
    // Three peers with 100 rounds each must give 300; an overlap between two of them would lose
    // increments.
    EXPECT_EQ(v, kPeers * kRounds);
}

}  // namespace
