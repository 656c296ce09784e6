// Whole records of free text, socket events and connection events, and the
// writing of files: sizes, copy-aside and the refusal of links.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "diag_fixture.h"
#include "dunax/dunax_diag.h"
#include "kernel/diag/files.h"
#include "kernel/diag/records.h"
#include "kernel/foundation/error_text.h"

namespace dunax::test {
namespace {

using Records = DiagTest;

// One CATEGORY line switches on several categories at once; the last field is the state for all
// those named before it.
constexpr const char* kSocketsOn = "DIAGNOSTIC_LOGGING = ON\nCATEGORY, SOCKET, FREE, KERNEL_DEBUG, ON\n";

// Builds the text for one facility and code with the library's own formatter, so the tests below
// do not repeat its wording. Both buffers have the sizes that the formatter's header declares, and
// the result is copied into a string before they go out of scope.
std::string entry_text(int32_t facility, int32_t code) {
    char out[errtext::kEntryTextSize], scratch[errtext::kLookupTextSize];
    errtext::format_pair(facility, code, out, scratch);
    return out;
}

// The category is given as "free" but recorded as "FREE", so case does not matter to the filter.
// KernelDebugLog takes no category or number and records under KERNEL_DEBUG 122030, while the
// number 0 leaves the number field blank.
TEST_F(Records, FreeTextAndKernelTraces) {
    start(kSocketsOn);
    DUNAX_ERRBLK b = cleared_block();
    DUNAX_DIAG_LOG("free", 7, "hello world", &b);
    KernelDebugLog("[%s] count %d", "probe", 3);
    KernelDebugLogEx("FREE", 0, "%s", "no number");
    EXPECT_EQ(diag_log(), head("FREE", 7) + "\nhello world\n" + head("KERNEL_DEBUG", 122030) +
                              "\n[probe] count 3\n" + head("FREE", 0) + "\nno number\n");
}

TEST_F(Records, SocketEventWithItsErrorBlock) {
    start(kSocketsOn);
    DUNAX_ERRBLK e = cleared_block();
    // The pair pushed last is listed first: 122/122002 appears as entry 1 and 1/104 as entry 2,
    // and the explaining texts after the table keep that order.
    push_raw(&e, 1, 104);
    push_raw(&e, 122, 122002);
    DUNAX_SOCKADDR_IN a{};
    a.sin_family = 2;
    // The record shows the port both ways: 0x3930 is 14640 as stored, and with its two bytes
    // swapped 0x3039, which is 12345.
    a.sin_port = 0x3930;  // 12345 in network order
    // The address is printed in three forms. The decimal form of 0x0100007F is 16777343, and the
    // hexadecimal form has no leading zero, so it reads 100007F.
    a.sin_addr = 0x0100007F;  // 127.0.0.1
    diag::socket_event({1011, 5, &a, "NODEX", "SVC", "Socket recv failure", &e});
    const std::string want =
        head("SOCKET", 1011) +
        "\nSocket read failed"
        "\nSocket recv failure"
        "\n"
        "\nNode involved                       = NODEX"
        "\nService involved                    = SVC"
        "\nSocket number                       = 5"
        "\nAddress structure - sin_family      = 2"
        "\n                  - sin_port (Net)  = 14640"
        "\n                  - sin_port (Host) = 12345"
        "\n                  - sin_addr (Fmt)  = 127.0.0.1"
        "\n                  - sin_addr (Dec)  = 16777343"
        "\n                  - sin_addr (Hex)  = 100007F"
        "\n"
        "\n+------------------- Error Block -------------------+"
        "\n    Facil      Code"
        "\n--  ------     ------"
        "\n 1  122         122002      "
        "\n 2  1           104         "
        "\n 3  -1          -1          Not Used"
        "\n 4  -1          -1          Not Used"
        "\n 5  -1          -1          Not Used"
        "\n 6  -1          -1          Not Used"
        "\n 7  -1          -1          Not Used"
        "\n 8  -1          -1          Not Used"
        "\n 9  -1          -1          Not Used"
        "\n10  -1          -1          Not Used"
        "\n" + entry_text(122, 122002) + entry_text(1, 104) + "\n";
    EXPECT_EQ(diag_log(), want);
    // The comparison above uses entry_text on both sides of the matter and would also hold if the
    // lookup found no name. This line makes sure that the code is really resolved to its symbol.
    EXPECT_NE(entry_text(122, 122002).find("DIAG_LOG_FILE_OPEN_FAILED"), std::string::npos);
}

// Parts without data are left out. A block with no entries gives no error table, null pointers
// give no node, service or address lines, and the socket number -1 gives no socket line. Number
// 1018 has no text of its own and falls back to "Unknown socket operation".
TEST_F(Records, SocketEventsWithoutErrorBlock) {
    start(kSocketsOn);
    DUNAX_ERRBLK e = cleared_block();
    diag::socket_event({1016, 9, nullptr, nullptr, nullptr, "Number of bytes read = 292", &e});
    diag::socket_event({1018, -1, nullptr, nullptr, nullptr, nullptr, nullptr});
    EXPECT_EQ(diag_log(), head("SOCKET", 1016) +
                              "\nSocket read completed successfully\nNumber of bytes read = 292\n"
                              "\nSocket number                       = 9\n" +
                              head("SOCKET", 1018) + "\nUnknown socket operation\n\n");
}

TEST_F(Records, SocketNumbersOutsideTheirRangeGoToTheMessageLog) {
    start(kSocketsOn);
    // The two numbers lie on either side of the range, one below and one above. The caller sees no
    // error; the text is kept in the message log together with the reason.
    for (int n : {999, 2000}) {
        DUNAX_ERRBLK b = cleared_block();
        DUNAX_DIAG_LOG("SOCKET", n, "misnumbered", &b);
        EXPECT_FALSE(failed(b));
    }
    EXPECT_TRUE(diag_log().empty());
    const std::string log = message_log();
    EXPECT_NE(log.find("DIAG_BAD_SOCKET_RECORD_NUMBER"), std::string::npos);
    EXPECT_NE(log.find("misnumbered"), std::string::npos);
}

TEST_F(Records, ConnectionEventWithTheTable) {
    start(kSocketsOn);
    DUNAX_CONNECTION t[128];
    // A socket of -1 marks a free slot. Zero would not do, because the table would then list all
    // 128 slots as connections.
    for (auto& c : t) {
        c = DUNAX_CONNECTION{};
        c.socket = -1;
    }
    t[0].socket = 3;
    t[2].socket = 7;
    std::strcpy(t[2].node, "NODE2");
    std::strcpy(t[2].service, "DLGP");
    t[2].peerVersion = DUNAX_VERSION{17, 0, 0, 266};
    t[5].socket = 9;
    // Slot 2 is the one the event is about, and the arrow marks it. The first column counts the
    // printed rows while the second gives the slot, so slot 5 appears as row 3. Slot 0 is shown as
    // the listener, and a connection without names gets asterisks.
    const std::string body = diag::connection_event_body(1001, 2, t[2], t);
    const std::string want =
        "\nOut bound socket connection to DLGP on node NODE2 created\n"
        "\n   Pos         Socket  Node                           Service                        Version                       "
        "\n   ---         ------  --------                       --------                       --------                      "
        "\n   1    0           3  Listener Socket                                               0.0.0.0                       "
        "\n   2    2   ->      7  NODE2                          DLGP                           17.0.0.266                    "
        "\n   3    5           9  ******                         ******                         0.0.0.0                       "
        "\n";
    EXPECT_EQ(body, want);
    // A null table leaves just the sentence. Names that are empty print as asterisks, and the
    // number 1099 gives the wording for an unknown operation.
    EXPECT_EQ(diag::connection_event_body(1002, 0, t[0], nullptr), "\nIn bound socket connection created\n\n");
    EXPECT_EQ(diag::connection_event_body(1004, 5, t[5], nullptr),
              "\nSocket connection to ****** on node ****** broken\n\n");
    EXPECT_EQ(diag::connection_event_body(1099, 5, t[2], nullptr),
              "\nUnknown socket operation with DLGP on node NODE2\n\n");
}

// A caller that writes its own records asks for the file ids, opens and closes each file in turn
// and gives the ids back at the end. The ids stay held from the first call to the last.
TEST_F(Records, CallersWriteTheirOwnRecords) {
    start("DIAGNOSTIC_LOGGING = ON\nCATEGORY, OWN, ON\nCATEGORY_LOG, OWN, own.log\nTASK_LOG, MYSERVICE, task.log\n");
    int32_t ids[DUNAX_DIAG_MAX_RECORD_FILES];
    int32_t n = -1;
    DUNAX_ERRBLK b = cleared_block();
    DUNAX_DIAG_GETLOGFILES("own", 5, ids, &n, &b);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(diag::file_path(ids[0]), inst_->log_dir() + "task.log");  // TASK before CATEGORY
    EXPECT_EQ(diag::file_path(ids[1]), inst_->log_dir() + "own.log");
    // Recording from inside the caller's hold neither waits nor is lost.
    DUNAX_DIAG_LOG("own", 6, "nested", &b);
    for (int i = 0; i < n; ++i) {
        // Opening writes the record header itself, so the caller adds only the text. That is why
        // own.log holds the header for number 5 although the test never writes one.
        FILE* f = DUNAX_DIAG_OPEN("own", 5, ids[i], &b);
        ASSERT_NE(f, nullptr);
        std::fputs("\nmine\n", f);
        DUNAX_DIAG_CLOSE(ids[i], &b);
    }
    DUNAX_DIAG_FREELOGFILES(ids, n, &b);
    // The nested record comes first because it was written before the file was opened for number
    // 5.
    EXPECT_EQ(file("log/own.log"), head("OWN", 6) + "\nnested\n" + head("OWN", 5) + "\nmine\n");
    // The lock was given back: a writer gets it.
    EXPECT_EQ(DUNAX_DIAG_LOGSTATE(), DUNAX_DIAG_ON);
    // The id 99 is not one of those handed out above, and opening it gives null instead of a
    // stream.
    EXPECT_EQ(DUNAX_DIAG_OPEN("own", 5, 99, &b), nullptr);
}

// ---- sizes -------------------------------------------------------------------------

TEST_F(Records, AFullFileIsMovedAsideWithinTenOpenings) {
    // The limit of 1 stands for about a million bytes. The size is not necessarily acted on at the
    // very next opening, so the loop below allows up to ten.
    start("DIAGNOSTIC_LOGGING = ON\nMAXIMUM_LOG_SIZE = 1\nCATEGORY, FREE, ON\n");
    // An older backup is already there, so the move must replace it; the size and content checked
    // below would not hold if it stayed.
    inst_->write_file("log/dunax_diag.log_bak", "stale backup");
    const std::string big(1000000, 'x');
    diag::log_text("FREE", 1, big.c_str());
    std::string all = diag_log();
    ASSERT_GE(all.size(), 1000000u);
    int openings = 0;
    while (file("log/dunax_diag.log_bak").size() < 1000000 && openings < 10) {
        ++openings;
        const std::string text = "after " + std::to_string(openings);
        diag::log_text("FREE", 2, text.c_str());
        // The text expected in total grows along with the log, so it can be compared at the end
        // with backup and log put together, whichever opening caused the move.
        all += head("FREE", 2) + "\n" + text + "\n";
    }
    const std::string backup = file("log/dunax_diag.log_bak");
    EXPECT_LE(openings, 10);
    ASSERT_GE(backup.size(), 1000000u) << "not moved aside";
    EXPECT_EQ(backup.compare(0, big.size(), all, 0, big.size()), 0);  // the old content
    EXPECT_LT(diag_log().size(), 1000u);  // the file started anew
    // The backup followed by the new log must give exactly what was written, in order, with
    // nothing lost or doubled at the changeover. EXPECT_TRUE keeps a failure from printing a
    // megabyte of text.
    EXPECT_TRUE(backup + diag_log() == all) << "records lost or doubled";
}

TEST_F(Records, AFileReachedThroughALinkIsNeverMovedAside) {
    const std::string target = inst_->path("elsewhere.txt");
    // The target is over the limit from the start, so only the link keeps it from being moved.
    const std::string content(1000010, 'k');
    inst_->write_file("elsewhere.txt", content);
    std::filesystem::create_symlink(target, inst_->log_dir() + "linked.log");
    start("DIAGNOSTIC_LOGGING = ON\nMAXIMUM_LOG_SIZE = 1\nCATEGORY, FREE, ON\nCATEGORY_LOG, FREE, linked.log\n");
    // Twelve records are more than the ten openings within which a plain file of this size is
    // moved aside.
    for (int i = 0; i < 12; ++i) diag::log_text("FREE", 1, "r");
    // New records are still appended through the link, so only the beginning is compared with the
    // old content.
    EXPECT_EQ(file("elsewhere.txt").substr(0, content.size()), content);
    EXPECT_FALSE(std::filesystem::exists(inst_->log_dir() + "linked.log_bak"));
}

TEST_F(Records, ThreadsWriteWholeRecords) {
    start("DIAGNOSTIC_LOGGING = ON\nCATEGORY, FREE, ON\n");
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([t] {
            // Each thread writes its own digit and 300 of its own letter, so a record mixed from
            // two threads shows a foreign letter.
            const std::string text = "T" + std::to_string(t) + std::string(300, static_cast<char>('a' + t));
            for (int i = 0; i < kEach; ++i) diag::log_text("FREE", i + 1, text.c_str());
        });
    for (auto& t : ts) t.join();
    const std::string log = diag_log();
    int records = 0;
    // The search starts again one character further on, so each header is found once; a record
    // runs up to the next header or the end of the log.
    for (size_t at = 0; (at = log.find("\n<** ", at)) != std::string::npos; ++at) {
        ++records;
        const size_t end = log.find("\n<** ", at + 1);
        const std::string rec = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const size_t text = rec.find(" **>\nT");
        ASSERT_NE(text, std::string::npos) << rec.substr(0, 120);
        // The pattern found is six characters long and ends with the T, so the digit of the thread
        // is at offset 6 and its letters begin at 7.
        const char who = rec[text + 6];
        EXPECT_EQ(rec.substr(text + 7), std::string(300, static_cast<char>('a' + (who - '0'))) + "\n");
    }
    // Four threads with 200 records each make 800; fewer would mean lost records even if those
    // present are whole.
    EXPECT_EQ(records, kThreads * kEach);
}

}  // namespace
}  // namespace dunax::test
