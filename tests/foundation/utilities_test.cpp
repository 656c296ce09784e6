// Strings, number parsing, the tokenizer, clocks and time texts, the
// directories, thread and mutex wrappers, and the process queries.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dunax/dunax_client.h"
#include "dunax/dunax_diag.h"
#include "dunax/dunax_server.h"
#include "dunax/dunax_utils.h"
#include "kernel/foundation/clock.h"
#include "kernel/foundation/directories.h"
#include "kernel/foundation/name_field.h"
#include "tests/support/installation.h"

namespace {

// ---- strings ----------------------------------------------------------------

TEST(Strings, TrimmingAndPacking) {
    // The result loses blanks and control characters at both ends, not only at the left: the tab
    // and line feed after b go too, while the blank inside "a b" stays.
    char a[] = "  a b \t\n";
    EXPECT_STREQ(dunax_lefttrim(a), "a b");
    char b[] = "abc   ";
    dunax_trimblanks(b, 4);  // only the first four characters are looked at
    // Position 3 is the last one the call looks at. Once it holds the NUL, the blanks at 4 and 5
    // no longer belong to the text, though the call never reached them.
    EXPECT_STREQ(b, "abc");
    char c[] = "abc  x  ";
    // The first five characters are "abc  ", so the text ends after c and the x at position 5 is
    // cut off with the blanks.
    EXPECT_STREQ(dunax_trimBlanksEx(c, 5), "abc");
    char d[] = "  a b ";
    EXPECT_STREQ(dunax_leftpack(d), "ab");
    char e[] = "   ";
    EXPECT_STREQ(dunax_leftpack(e), "   ");  // would become empty: unchanged
    // Bytes 0x01 and 0x1F count as blanks as well, so a text made only of control characters trims
    // to nothing.
    char f[] = "\x01\x1F";
    EXPECT_STREQ(dunax_lefttrim(f), "");
    EXPECT_EQ(dunax_lefttrim(nullptr), nullptr);
    dunax_trimblanks(nullptr, 5);
}

TEST(Strings, LeftTrimIntoDestinationIsBounded) {
    // The limit counts characters without the NUL, so the largest limit used here, 7, needs all 8
    // bytes. Leading blanks don't use up the limit: with 5, "  hello world  " still gives all of
    // "hello".
    char dest[8];
    std::memset(dest, 'Q', sizeof dest);
    EXPECT_STREQ(dunax_lefttrim_r("  hello world  ", 5, dest), "hello");
    EXPECT_STREQ(dunax_lefttrim_r("  hi \n", 7, dest), "hi");
    EXPECT_STREQ(dunax_lefttrim_r("    ", 7, dest), "");
    EXPECT_STREQ(dunax_lefttrim_r("", 7, dest), "");
    EXPECT_STREQ(dunax_lefttrim_r(nullptr, 7, dest), "");
    EXPECT_STREQ(dunax_lefttrim_r("abc", 0, dest), "");
}

// Name fields: the text cut to the width less one, NULs to the end (no
// bytes of an earlier value left behind), and a source field without a NUL
// read no further than the width.
TEST(Strings, NameFieldsAreCutAndPadded) {
    struct Case {
        const char* src;
        std::size_t width;
        // Built with an explicit length, because the expected bytes contain NULs and a string made
        // from a bare literal would stop at the first one.
        std::string field;  // all `width` bytes
    };
    // Width 6 holds five characters and a NUL: "abcde" just fits, "abcdef" loses its f, and both
    // give the same bytes. Width 1 has room for the NUL alone, so "x" disappears.
    const Case cases[] = {
        {"abc", 6, std::string("abc\0\0\0", 6)},
        {"abcdef", 6, std::string("abcde\0", 6)},
        {"abcde", 6, std::string("abcde\0", 6)},
        {"", 4, std::string(4, '\0')},
        {nullptr, 4, std::string(4, '\0')},
        {"x", 1, std::string(1, '\0')},
    };
    for (const Case& c : cases) {
        // Widths in the table must stay below 8, since field[c.width] is read afterwards as a
        // guard byte and has to lie inside the array.
        char field[8];
        std::memset(field, 'Z', sizeof field);
        dunax::util::copy_name(field, c.src, c.width);
        EXPECT_EQ(std::string(field, c.width), c.field) << (c.src ? c.src : "(null)") << " in " << c.width;
        EXPECT_EQ(field[c.width], 'Z') << "wrote past the field";
    }

    // Four characters fill the array and leave no NUL. The copy gives up the last one for its own
    // NUL and yields "nod", while name_text returns a string of its own and can keep all of
    // "node".
    const char unterminated[4] = {'n', 'o', 'd', 'e'};
    char name[4];
    dunax::util::copy_name(name, unterminated);
    EXPECT_EQ(std::string(name, 4), std::string("nod\0", 4));
    EXPECT_EQ(dunax::util::name_text(unterminated), "node");
    EXPECT_EQ(dunax::util::name_text("ab\0cd", 5), "ab");
    EXPECT_EQ(dunax::util::name_text(nullptr, 5), "");
}

TEST(Strings, CaseConversion) {
    char a[] = "Node-1.b";
    EXPECT_STREQ(dunax_upper(a), "NODE-1.B");
    // Works on what dunax_upper left in the same buffer, so every letter really has to change
    // back. The digit, hyphen and point pass through both calls untouched.
    EXPECT_STREQ(dunax_lower(a), "node-1.b");
    char dest[16];
    EXPECT_STREQ(dunax_upper_r("abc", dest), "ABC");
    EXPECT_STREQ(dunax_lower_r("ABC", dest), "abc");
}

struct AtoiCase {
    const char* text;
    // 0 for success, -1 when there is no text or only blanks, -2 when something other than a
    // number is found, ERANGE when the number doesn't fit 32 bits.
    int32_t error;
    int32_t value;  // expected when error is 0, else must stay at the sentinel
};

class Atoi : public ::testing::TestWithParam<AtoiCase> {};

TEST_P(Atoi, ParsesOrReports) {
    const auto c = GetParam();
    // No row expects -12345, so finding it afterwards shows that a failed parse left the value
    // alone. The 77 shows that the error is stored on success too, not only on failure.
    int32_t v = -12345, e = 77;
    dunax_atoi(c.text, &v, &e);
    EXPECT_EQ(e, c.error) << c.text;
    EXPECT_EQ(v, c.error == 0 ? c.value : -12345) << c.text;
}

// The prefix picks the base, so "0x1F" is 31 and "010" is octal 8. 2147483647 is the largest value
// that fits, and -2147483649 is one below the smallest.
INSTANTIATE_TEST_SUITE_P(
    Table, Atoi,
    ::testing::Values(AtoiCase{"  42  ", 0, 42}, AtoiCase{"0x1F", 0, 31}, AtoiCase{"010", 0, 8},
                      AtoiCase{"-7", 0, -7}, AtoiCase{"12ab", -2, 0}, AtoiCase{"", -1, 0},
                      AtoiCase{"   ", -1, 0}, AtoiCase{"abc", -2, 0},
                      AtoiCase{"99999999999", ERANGE, 0}, AtoiCase{"2147483647", 0, 2147483647},
                      AtoiCase{"-2147483649", ERANGE, 0}));

TEST(Strings, AtoiWithoutText) {
    int32_t v = 1, e = 0;
    dunax_atoi(nullptr, &v, &e);
    EXPECT_EQ(e, -1);
}

TEST(Strings, FilterCrlf) {
    char a[] = "System text\r\n";
    EXPECT_STREQ(DUNAX_FILTER_CRLF(a), "System text\n");
    char b[] = "System text\r\n";
    EXPECT_STREQ(DUNAX_FILTER_ALL_CRLF(b), "System text");
    char c[] = "one\r\ntwo\r\n";  // the first CR LF is not the last: unchanged
    EXPECT_STREQ(DUNAX_FILTER_CRLF(c), "one\r\ntwo\r\n");
    // Without a text both filters hand out an allocated default message, which the caller has to
    // free. It keeps its line feed even from the ALL variant, which strips line ends from a given
    // text.
    char* fresh = DUNAX_FILTER_CRLF(nullptr);
    ASSERT_NE(fresh, nullptr);
    EXPECT_STREQ(fresh, "No English error message text found\n");
    std::free(fresh);
    fresh = DUNAX_FILTER_ALL_CRLF(nullptr);
    EXPECT_STREQ(fresh, "No English error message text found\n");
    std::free(fresh);
}

// ---- tokenizer --------------------------------------------------------------

struct ParseCase {
    const char* text;
    std::string delims;  // NUL-separated
    // The list itself has no end mark, since NULs only separate its entries, so the count tells
    // the parser where to stop.
    int32_t ndelims;
    // When 1, a quoted stretch is one token, delimiters inside it don't split, and the quotes are
    // dropped. When 0, a quote is an ordinary character.
    int32_t quoting;
    std::vector<std::string> tokens;
};

class Parsebuf : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parsebuf, Splits) {
    const auto& c = GetParam();
    // Starts as a non-null junk pointer, so the null expected for zero tokens must have been
    // stored by the call.
    char** toks = reinterpret_cast<char**>(0x1);
    int32_t n = -1, e = 5;
    // A std::string keeps a NUL after its last character, so the last delimiter in the list is
    // terminated like the ones before it.
    dunax_parsebuf_wrapper(c.text, &toks, &n, c.ndelims, c.delims.data(), c.quoting, &e);
    EXPECT_EQ(e, 0);
    // Has to stop the test on a mismatch, because the loop below uses n to index the expected
    // tokens.
    ASSERT_EQ(n, static_cast<int32_t>(c.tokens.size())) << c.text;
    for (int32_t i = 0; i < n; ++i) EXPECT_EQ(toks[i], c.tokens[i]) << c.text << " #" << i;
    if (n == 0) {
        EXPECT_EQ(toks, nullptr);
    }
}

using S = std::string;
// Empty tokens between delimiters count, but a delimiter at the very end adds none: "a,b,," style
// gaps differ from "a,b,", which gives two. In "a--b-c" the two-character delimiter must win over
// the single hyphen, or an empty token would appear after a. Blanks at the end of the whole text
// are dropped, while those around a delimiter stay, hence "KEY " and " value".
INSTANTIATE_TEST_SUITE_P(
    Table, Parsebuf,
    ::testing::Values(
        ParseCase{"a,b,,c", S(",", 1), 1, 0, {"a", "b", "", "c"}},
        ParseCase{"\"x,y\",z", S(",", 1), 1, 1, {"x,y", "z"}},
        ParseCase{"\"x,y\",z", S(",", 1), 1, 0, {"\"x", "y\"", "z"}},
        ParseCase{"a--b-c", S("--\0-", 4), 2, 0, {"a", "b", "c"}},
        ParseCase{"a,b,", S(",", 1), 1, 0, {"a", "b"}},
        ParseCase{"KEY = value  ", S(",\0=", 3), 2, 0, {"KEY ", " value"}},
        ParseCase{"\"\",x", S(",", 1), 1, 1, {"", "x"}},
        ParseCase{"\",x", S(",", 1), 1, 0, {"\"", "x"}},
        ParseCase{"", S(",", 1), 1, 0, {}},
        ParseCase{"   \t", S(",", 1), 1, 0, {}},
        ParseCase{"abc", S("", 0), 0, 0, {"abc"}}));

TEST(Tokenizer, TokensAreCutAt999Characters) {
    // The 501 characters beyond the limit are dropped rather than carried into a further token, so
    // the count stays 2 and "r" is still the second token.
    std::string text = std::string(1500, 'q') + ",r";
    char** toks = nullptr;
    int32_t n = 0, e = 0;
    dunax_parsebuf(text.c_str(), &toks, &n, 1, ",", 0, &e);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(std::strlen(toks[0]), static_cast<std::size_t>(DUNAX_TOKEN_MAX));
    EXPECT_STREQ(toks[1], "r");
}

TEST(Tokenizer, WrapperHoldsTheMutexAgainstOtherThreads) {
    ASSERT_EQ(DUNAX_USR_GET_PARSEBUF_MUTEX(), 1);
    // The holder may call the wrapper itself (the mutex is recursive).
    char** toks = nullptr;
    int32_t n = 0, e = 0;
    dunax_parsebuf_wrapper("a,b", &toks, &n, 1, ",", 0, &e);
    EXPECT_EQ(n, 2);
    // Atomic because the other thread writes it while this one reads it.
    std::atomic<bool> done{false};
    std::thread other([&] {
        char** t2 = nullptr;
        int32_t n2 = 0, e2 = 0;
        dunax_parsebuf_wrapper("x", &t2, &n2, 1, ",", 0, &e2);
        done = true;
    });
    // Gives the other thread time to reach the mutex. If it starts later than this, the check
    // below still passes, so a slow machine can't make the test fail here.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done);  // kept out while we hold it
    // The first result must still be intact although another thread has asked for a parse. It is
    // read before the release that lets that parse run.
    EXPECT_STREQ(toks[1], "b");
    EXPECT_EQ(DUNAX_USR_RELEASE_PARSEBUF_MUTEX(), 1);
    other.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(DUNAX_USR_RELEASE_PARSEBUF_MUTEX(), 0);  // not held
}

// ---- clocks and time texts ----------------------------------------------------

int64_t g_fake_units = 0;
// Units are 100 nanoseconds, 10,000,000 to the second, counted from the Unix epoch as the test's
// figures show.
int64_t fake_clock() { return g_fake_units; }

class FakeClock : public ::testing::Test {
protected:
    void SetUp() override { dunax::clk::set_source(fake_clock); }
    // The source is shared by the whole process. Left in place, the frozen time would reach later
    // tests such as RealClockAgreesWithTheSystem.
    void TearDown() override { dunax::clk::set_source(nullptr); }
};

TEST_F(FakeClock, TimestampMillisecondAndTenthsClocks) {
    // 2,500,000 units are 250 ms, and 9999 is one unit short of another millisecond, so the
    // expected 250 shows that the clock cuts and doesn't round.
    g_fake_units = 1609459200LL * 10000000 + 2500000 + 9999;  // 2021-01-01 00:00:00.250(9999)
    DUNAX_TIMESTAMP ts{};
    EXPECT_EQ(DUNAX_SERVER_GETTIME(&ts), &ts);
    EXPECT_EQ(ts.milliseconds, 250u);
    EXPECT_EQ(ts.seconds, 1609459200u);
    DUNAX_TIMESTAMP c{};
    DUNAX_CLIENT_GETTIME(&c);
    EXPECT_EQ(c.seconds, ts.seconds);
    EXPECT_EQ(DUNAX_SERVER_GETTIME(nullptr), nullptr);
    // 1609459200250 wraps to 3141431546 in 32 bits. The tenths clock divides after the wrap and so
    // reads 31414315, not the low bits of the true number of tenths.
    const uint32_t ms = static_cast<uint32_t>(1609459200ull * 1000 + 250);  // wrapped
    EXPECT_EQ(dunax::clk::msec(), ms);
    EXPECT_EQ(DUNAX_SERVER_GETTIME_100MSEC(), ms / 100);
}

TEST(Clocks, Difftime) {
    EXPECT_EQ(DUNAX_DIFFTIME(10, 4), 6u);
    EXPECT_EQ(DUNAX_DIFFTIME(5, 0xFFFFFFFE), 6u);
    EXPECT_EQ(DUNAX_DIFFTIME(7, 7), 0u);
}

TEST(Clocks, RealClockAgreesWithTheSystem) {
    DUNAX_TIMESTAMP ts{};
    DUNAX_SERVER_GETTIME(&ts);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // The two clocks are read one after the other and cut to whole seconds, so they may differ by
    // one even when both are right.
    EXPECT_LE(std::llabs(static_cast<long long>(ts.seconds) - now), 2);
    EXPECT_LT(ts.milliseconds, 1000u);
}

TEST(TimeTexts, MonthNames) {
    const char* names[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                           "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    for (int m = 1; m <= 12; ++m) EXPECT_STREQ(DUNAX_SERVER_GetMonthString(m), names[m - 1]);
    EXPECT_STREQ(DUNAX_SERVER_GetMonthString(0), "???");
    EXPECT_STREQ(DUNAX_SERVER_GetMonthString(13), "???");
}

// Local time conversions in a fixed time zone.
class InZone : public ::testing::Test {
protected:
    std::string saved;
    // Tells a TZ that was unset from one that was set but empty, so TearDown can put back exactly
    // what it found.
    bool had = false;
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) {
            had = true;
            saved = tz;
        }
        setenv("TZ", "UTC", 1);
        // A changed TZ reaches the C library's time conversions for certain only after tzset, both
        // here and when the old value is restored.
        tzset();
    }
    void TearDown() override {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

TEST_F(InZone, AsctimeWrapper) {
    // Milliseconds come first in the structure. 1609502706 is midnight of 2021-01-01 plus 43506
    // seconds, which is 12:05:06.
    DUNAX_TIMESTAMP ts{7, 1609502706};  // 2021-01-01 12:05:06 UTC
    char out[64];
    EXPECT_EQ(DUNAX_DIAG_ASCTIME_WRAPPER(&ts, out, sizeof out), 1);
    EXPECT_STREQ(out, "01-JAN-2021 12:05:06.007");
    // The text takes only 24 characters, yet a buffer of 63 bytes is refused and one of 64
    // accepted. A refusal still empties the buffer.
    char small[63] = "junk";
    EXPECT_EQ(DUNAX_DIAG_ASCTIME_WRAPPER(&ts, small, sizeof small), 0);
    EXPECT_STREQ(small, "");
    std::strcpy(out, "junk");
    EXPECT_EQ(DUNAX_DIAG_ASCTIME_WRAPPER(nullptr, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    DUNAX_TIMESTAMP zero{0, 0};
    EXPECT_EQ(DUNAX_DIAG_ASCTIME_WRAPPER(&zero, out, sizeof out), 0);
    // 0x80000000 is negative when read as a signed 32-bit number. Either field in that range is
    // refused, as is the all-zero time above.
    DUNAX_TIMESTAMP negative_ms{0x80000000u, 1609502706};
    EXPECT_EQ(DUNAX_DIAG_ASCTIME_WRAPPER(&negative_ms, out, sizeof out), 0);
    DUNAX_TIMESTAMP negative_s{0, 0x80000000u};
    EXPECT_EQ(DUNAX_DIAG_ASCTIME_WRAPPER(&negative_s, out, sizeof out), 0);
    EXPECT_EQ(DUNAX_DIAG_ASCTIME_WRAPPER(&ts, nullptr, 64), 0);
}

TEST_F(InZone, LocaltimeAndSystemtime) {
    DUNAX_TIMESTAMP ts{321, 1609502706};  // a Friday
    struct tm* tm = DUNAX_CLIENT_LOCALTIME(&ts);
    ASSERT_NE(tm, nullptr);
    EXPECT_EQ(tm->tm_year, 121);
    EXPECT_EQ(tm->tm_hour, 12);
    EXPECT_EQ(DUNAX_CLIENT_LOCALTIME(nullptr), nullptr);
    DUNAX_SYSTEMTIME st{};
    ASSERT_EQ(DUNAX_CLIENT_LOCAL_SYSTEMTIME(&st, &ts), &st);
    // DUNAX_SYSTEMTIME counts differently from struct tm: the full year instead of years since
    // 1900, months from 1 instead of 0. Days of the week start with Sunday as 0 in both, so Friday
    // is 5.
    EXPECT_EQ(st.wYear, 2021);
    EXPECT_EQ(st.wMonth, 1);
    EXPECT_EQ(st.wDayOfWeek, 5);
    EXPECT_EQ(st.wDay, 1);
    EXPECT_EQ(st.wHour, 12);
    EXPECT_EQ(st.wMinute, 5);
    EXPECT_EQ(st.wSecond, 6);
    EXPECT_EQ(st.wMilliseconds, 321);
    EXPECT_EQ(DUNAX_CLIENT_LOCAL_SYSTEMTIME(nullptr, &ts), nullptr);
    EXPECT_EQ(DUNAX_CLIENT_LOCAL_SYSTEMTIME(&st, nullptr), nullptr);
}

// ---- directories ----------------------------------------------------------------

TEST(Directories, FilledFromTheEnvironmentWithTrailingSlash) {
    dunax::test::Installation inst;
    setenv("DUNAXIODATA", "/data/io", 1);
    setenv("DUNAXCODEDATA", std::string(DUNAX_DIR_LEN - 1, 'c').c_str(), 1);  // no room for '/'
    unsetenv("DUNAXROOTQ");
    unsetenv("DUNAXDATAROOTQ");
    DUNAX_DIRECTORIES d;
    // Filled with X so that the empty strings expected for unset or overlong variables must have
    // been written by the call.
    std::memset(&d, 'X', sizeof d);
    DUNAX_SERVER_ENVIRONMENT(&d);
    EXPECT_EQ(std::string(d.def), inst.def_dir());
    EXPECT_EQ(std::string(d.log), inst.log_dir());
    EXPECT_STREQ(d.ioData, "/data/io/");
    EXPECT_STREQ(d.rootQ, "");
    EXPECT_STREQ(d.dataRootQ, "");
    EXPECT_STREQ(d.codeData, "");
    DUNAX_DIRECTORIES c;
    DUNAX_CLIENT_ENVIRONMENT(&c);
    EXPECT_STREQ(c.def, d.def);
    EXPECT_STREQ(c.ioData, d.ioData);
    EXPECT_EQ(dunax::dirs::def_dir(), inst.def_dir());
    // The environment belongs to the whole process, so the two values made up here are removed
    // before other tests read it.
    unsetenv("DUNAXIODATA");
    unsetenv("DUNAXCODEDATA");
    DUNAX_SERVER_ENVIRONMENT(nullptr);
}

// ---- threads and mutexes ----------------------------------------------------------

struct StackProbe {
    // Set last by the thread. Whoever sees it true may also read stack and arg_seen, which are
    // plain fields written before it.
    std::atomic<bool> done{false};
    std::size_t stack = 0;
    int arg_seen = 0;
};

uint32_t probe_routine(void* p) {
    auto* s = static_cast<StackProbe*>(p);
    pthread_attr_t a;
    // Asks for the attributes of the running thread, so the size is that of the stack it really
    // got and not the one requested. If the query fails, stack stays 0 and the size check in the
    // test fails.
    if (pthread_getattr_np(pthread_self(), &a) == 0) {
        pthread_attr_getstacksize(&a, &s->stack);
        pthread_attr_destroy(&a);
    }
    s->arg_seen = 1;
    s->done = true;
    return 0;
}

TEST(Threads, CreateHonoursStackSize) {
    DUNAX_ERRBLK blk;
    DUNAX_THREAD_ATTR attr;
    // Filled with a pattern so that the zeros checked below must come from DUNAX_THR_INIT_ATTR.
    std::memset(&attr, 0x5A, sizeof attr);
    DUNAX_THR_INIT_ATTR(&attr, &blk);
    EXPECT_EQ(attr.stackSize, 0u);
    EXPECT_EQ(attr.reserved[6], 0u);
    // The odd 5 bytes make the size no multiple of a page, so it can only be honoured by rounding
    // up.
    DUNAX_THR_SET_STACKSIZE(&attr, 12 * 1024 * 1024 + 5, &blk);  // above the default 8 MiB
    StackProbe probe;
    DUNAX_THREAD th = nullptr;
    DUNAX_THR_CREATE_THREAD(&th, &attr, probe_routine, &probe, &blk);
    ASSERT_EQ(blk.code[0], -1);
    EXPECT_NE(th, nullptr);
    // Nothing here joins the thread, so its end is awaited by polling, 1000 times 5 ms or about
    // five seconds at most.
    for (int i = 0; i < 1000 && !probe.done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(probe.done);
    // At least the size asked for (the system may hand out a larger cached stack).
    EXPECT_GE(probe.stack, 12u * 1024 * 1024 + 5);
}

TEST(Threads, CreateWithoutRoutineFails) {
    DUNAX_ERRBLK blk;
    DUNAX_THREAD th = reinterpret_cast<DUNAX_THREAD>(0x1);
    DUNAX_THR_CREATE_THREAD(&th, nullptr, nullptr, nullptr, &blk);
    EXPECT_EQ(th, nullptr);  // stored although null
    EXPECT_EQ(blk.facility[0], 14);
    EXPECT_EQ(blk.code[0], 14002);
}

class Mutexes : public ::testing::TestWithParam<bool> {
protected:
    dunax::test::Installation inst;
    // Creates the named kind for true and the unnamed kind for false, so one test holds both to
    // the same behaviour. It uses EXPECT because gtest's ASSERT macros need a function returning
    // void.
    DUNAX_MUTEX make() {
        DUNAX_MUTEX m = nullptr;
        DUNAX_ERRBLK blk;
        if (GetParam())
            DUNAX_THR_CREATE_NAMED_MUTEX(&m, "DUNAX_TEST_WRAPPER", &blk);
        else
            DUNAX_THR_CREATE_MUTEX(&m, &blk);
        EXPECT_EQ(blk.code[0], -1);
        return m;
    }
};

TEST_P(Mutexes, RecursiveTimedAndOwnerChecked) {
    DUNAX_MUTEX m = make();
    ASSERT_NE(m, nullptr);
    DUNAX_ERRBLK blk;
    // Two acquisitions by one thread need two releases: those succeed further down, and a third
    // reports 14016. The refused release by the other thread in between must not count as one of
    // them.
    EXPECT_EQ(DUNAX_THR_GET_MUTEX(m, -1, &blk), DUNAX_WAIT_ACQUIRED);
    EXPECT_EQ(DUNAX_THR_GET_MUTEX(m, 0, &blk), DUNAX_WAIT_ACQUIRED);
    int32_t other = 0;
    DUNAX_ERRBLK oblk;
    std::thread([&] {
        other = DUNAX_THR_GET_MUTEX(m, 20, &oblk);
        DUNAX_ERRBLK rblk;
        DUNAX_THR_RELEASE_MUTEX(m, &rblk);  // not the holder
        EXPECT_EQ(rblk.code[0], 14016);
    }).join();
    EXPECT_EQ(other, DUNAX_WAIT_TIMEOUT);
    EXPECT_EQ(oblk.code[0], -1);  // a time-out is not a failure
    DUNAX_THR_RELEASE_MUTEX(m, &blk);
    EXPECT_EQ(blk.code[0], -1);
    DUNAX_THR_RELEASE_MUTEX(m, &blk);
    EXPECT_EQ(blk.code[0], -1);
    DUNAX_THR_RELEASE_MUTEX(m, &blk);
    EXPECT_EQ(blk.facility[0], 14);
    EXPECT_EQ(blk.code[0], 14016);
    // A thread that never held the mutex now gets it, which shows that the two releases really
    // freed it. The join comes before other is read.
    std::thread([&] {
        other = DUNAX_THR_GET_MUTEX(m, 1000, &oblk);
        DUNAX_THR_RELEASE_MUTEX(m, &oblk);
    }).join();
    EXPECT_EQ(other, DUNAX_WAIT_ACQUIRED);
    DUNAX_THR_DESTROY_MUTEX(m, &blk);
    EXPECT_EQ(blk.code[0], -1);
}

INSTANTIATE_TEST_SUITE_P(UnnamedAndNamed, Mutexes, ::testing::Bool());

TEST(MutexWrappers, BadArgumentsGetTheirCodes) {
    dunax::test::Installation inst;
    DUNAX_ERRBLK blk;
    DUNAX_THR_CREATE_MUTEX(nullptr, &blk);
    EXPECT_EQ(blk.code[0], 14010);
    DUNAX_MUTEX m = reinterpret_cast<DUNAX_MUTEX>(0x1);
    // Entry 0 of the block holds the call's own error and entry 1 the system's cause below it,
    // here ENAMETOOLONG. The handle, preset to junk, must come back null.
    DUNAX_THR_CREATE_NAMED_MUTEX(&m, std::string(261, 'n').c_str(), &blk);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(blk.facility[0], 14);
    EXPECT_EQ(blk.code[0], 14010);
    EXPECT_EQ(blk.facility[1], 1);
    EXPECT_EQ(blk.code[1], ENAMETOOLONG);
    DUNAX_THR_CREATE_NAMED_MUTEX(&m, "", &blk);
    EXPECT_EQ(blk.code[0], 14010);
    DUNAX_THR_CREATE_NAMED_MUTEX(&m, nullptr, &blk);  // no name: a mutex of this process
    EXPECT_EQ(blk.code[0], -1);
    DUNAX_THR_DESTROY_MUTEX(m, &blk);
    DUNAX_THR_DESTROY_MUTEX(nullptr, &blk);
    EXPECT_EQ(blk.code[0], 14012);
    // Each call reports a null handle with a code of its own: 14012 for destroy, 14014 for get,
    // and 14016 for release, the same code as releasing a mutex one doesn't hold.
    EXPECT_EQ(DUNAX_THR_GET_MUTEX(nullptr, 0, &blk), DUNAX_WAIT_FAILED);
    EXPECT_EQ(blk.code[0], 14014);
    DUNAX_THR_RELEASE_MUTEX(nullptr, &blk);
    EXPECT_EQ(blk.code[0], 14016);
}

TEST(MutexWrappers, TimeTextMutexIsRecursive) {
    ASSERT_EQ(DUNAX_USR_GET_DIAGASCTIME_MUTEX(), 1);
    DUNAX_TIMESTAMP ts{0, 1609502706};
    char out[64];
    EXPECT_EQ(DUNAX_DIAG_ASCTIME_WRAPPER(&ts, out, sizeof out), 1);  // takes it again
    EXPECT_EQ(DUNAX_USR_RELEASE_DIAGASCTIME_MUTEX(), 1);
    // One acquisition was made here and one release has undone it. A 0 now shows that the wrapper
    // gave back its own hold as well.
    EXPECT_EQ(DUNAX_USR_RELEASE_DIAGASCTIME_MUTEX(), 0);
}

// ---- process queries ----------------------------------------------------------------

TEST(ProcessQueries, AnswersOfThisPlatform) {
    EXPECT_EQ(DUNAX_UTILS_ISUSERADMINISTRATOR(), geteuid() == 0 ? 1 : 0);
    EXPECT_EQ(DUNAX_IsWow64(), 0);
    void* old = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(DUNAX_MyWow64Disable(&old), 0);
    EXPECT_EQ(old, nullptr);
    EXPECT_EQ(DUNAX_MyWow64Revert(old), 0);
    errno = ENOENT;
    EXPECT_EQ(dunax_GetLastError(), static_cast<uint32_t>(ENOENT));
    int32_t crt = 0, nf = 0;
    uint32_t last = 0;
    // Set again directly before the call, since the calls and checks in between may have changed
    // errno.
    errno = ENOENT;
    dunax_GetLastErrorEx(&crt, &last, &nf);
    EXPECT_EQ(crt, ENOENT);
    EXPECT_EQ(last, static_cast<uint32_t>(ENOENT));
    EXPECT_EQ(nf, 1);
    errno = EACCES;
    // Null outputs are skipped and the last one is still filled. It was 1 for ENOENT, so the 0
    // must be stored anew for EACCES.
    dunax_GetLastErrorEx(nullptr, nullptr, &nf);
    EXPECT_EQ(nf, 0);
}

}  // namespace
