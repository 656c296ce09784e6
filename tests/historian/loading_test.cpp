// Loading the historian's interface: the three libraries from the common
// folder and every entry point, once per process.
#include "tests/historian/historian_fixture.h"

namespace dunax::test {
namespace {

// Searches all ten entries, because the expected error need not be the first one in the block.
bool has(const DUNAX_ERRBLK& b, int32_t facility, int32_t code) {
    for (int i = 0; i < 10; ++i)
        if (b.facility[i] == facility && b.code[i] == code) return true;
    return false;
}

TEST_F(HistorianNode, LoadingFindsEveryEntryPointOrEndsAtTheFirstMissingPiece) {
    struct Case {
        const char* what;
        const char* folder;
        const char* torvik;  // the second library's file, "" for none
        int32_t result;
        int32_t code;        // pushed on failure
        const char* logged;  // a line of the message log
    };
    const Case cases[] = {
        // The path is the one the library was first opened with.
        {"complete", "complete", "libTorvik.so", 1, 0, "/libTorvik.so]. HISTTEST"},
        {"one entry point missing", "partial", "libTorvik_partial.so", 0, 124037,
         "Info: Path for Torvik.dll is [@/libTorvik.so]. HISTTEST"},
        {"the second library missing", "without", "", 0, 124003, "Info: can't load Torvik.dll\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Forgets the previous case's outcome; a failed load is remembered and would otherwise
        // decide the next case too.
        historian::testing_reset();
        log::testing_reset();
        // The log starts empty for each case, so a line left by an earlier one cannot satisfy the
        // search below.
        std::remove(inst.path("log/DUNAX_MSG.LOG").c_str());
        link_libraries(c.torvik, c.folder);
        std::string logged = c.logged;
        // The folder is known only at run time, so '@' marks its place: for "partial" the text
        // becomes "[", the installation's path of partial, then "/libTorvik.so]".
        if (const size_t at = logged.find('@'); at != std::string::npos) logged.replace(at, 1, inst.path(c.folder));
        LoggingOn on;
        DUNAX_ERRBLK b;
        EXPECT_EQ(DUNAXADM_LOADTORVIK(&b), c.result);
        if (c.code) {
            EXPECT_TRUE(has(b, 124, c.code)) << b.facility[0] << "/" << b.code[0];
        } else {
            EXPECT_LE(b.code[0], 0);
        }
        EXPECT_NE(message_log().find(logged), std::string::npos) << message_log();
        if (c.result) {
            EXPECT_NE(message_log().find("Info: Path for Torvik.dll is ["), std::string::npos);
        }
        // With the test historian's session free to start, the answer follows the load alone: 1
        // after the complete set, 0 after either failure.
        EXPECT_EQ(IsHalvernInit(), c.result);
    }
}

TEST_F(HistorianNode, AFailedLoadIsNotTriedAgainInTheProcess) {
    link_libraries("libTorvik_partial.so", "partial");
    DUNAX_ERRBLK b;
    EXPECT_EQ(DUNAXADM_LOADTORVIK(&b), 0);
    // A complete set is now in the common folder, so a second attempt would succeed; the 0 that
    // follows shows that the first outcome is kept.
    link_libraries("libTorvik.so", "complete");
    EXPECT_EQ(DUNAXADM_LOADTORVIK(&b), 0);
    EXPECT_EQ(b.code[0], 124037) << "the first failure is reported again";
    // The preset text shows that the call returns 0 without writing to the caller's buffer when
    // nothing is loaded.
    char text[64] = "untouched";
    EXPECT_EQ(Halvern_ERRMESS(-9, text, sizeof text), 0);
    EXPECT_STREQ(text, "untouched");
}

// Unlike a failed load, a failed session start is tried again on the next call.
TEST_F(HistorianNode, TheSessionStartsOnceAndItsFailureMeansNotInitialised) {
    auto sessions = call<int()>("HVTEST_Sessions");
    call<void(int)>("HVTEST_FailSession")(1);
    EXPECT_EQ(IsHalvernInit(), 0) << "loaded, but the session did not start";
    call<void(int)>("HVTEST_FailSession")(0);
    EXPECT_EQ(IsHalvernInit(), 1);
    EXPECT_EQ(IsHalvernInit(), 1);
    // Three calls were made, yet the count is 1: the refused start is not counted and the last
    // call reuses the running session.
    EXPECT_EQ(sessions(), 1);
    char text[64] = {};
    EXPECT_EQ(Halvern_ERRMESS(-9, text, sizeof text), 1);
    EXPECT_STREQ(text, "test historian error -9");
}

TEST_F(HistorianNode, TheStartUpOfTheLibraryTriesTheLoad) {
    DUNAX_ERRBLK b;
    // SetUp has already initialised the client, so it is ended and the load state cleared before a
    // second initialisation. That one must succeed, as TearDown ends the client again.
    DUNAX_CLIENT_EXIT(&b);
    historian::testing_reset();
    DUNAX_CLIENT_INIT("HISTTEST", &b);
    ASSERT_LE(b.code[0], 0);
    DUNAX_CLIENT_DISCONNECT_TIME(0);
    // No load function was called in this test, so a non-null table can only come from the
    // initialisation.
    EXPECT_NE(historian::api(), nullptr);
}

TEST_F(HistorianNode, DataSourceDiscoveryWithoutTheManagerIsNotAvailable) {
    // start_manager() is not called here. The count begins at 7 so that the 0 expected below
    // proves the failing call wrote it.
    int32_t count = 7;
    EXPECT_EQ(OMRA_FindDataSources("localhost", &count), -1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(OMRA_GetPDServerType("SOURCE1"), -1);
    DUNAX_ERRBLK b;
    EXPECT_EQ(DUNAX_MGMT_GetListProcessDataSourcesDirectly("localhost", &b), nullptr);
    EXPECT_EQ(b.facility[0], 124);
    EXPECT_EQ(b.code[0], 124060);
}

}  // namespace
}  // namespace dunax::test
