// The command-line client's record formats, exit statuses, bounds, its
// environment commands, and failures that name what failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/installation.h"

using dunax::test::ChildProcess;
using dunax::test::Installation;

namespace {

// Runs the client and the simulator as child processes and checks the text, record formats and
// exit statuses a user meets. run_tool starts a program, waits for it and returns its status with
// both outputs, which the tests then search or split with lines_of. Tests of CliWithServer share a
// fixture with a running simulator; the others build their own installation and break or replace
// parts of it. Children inherit this process's environment, so some tests change variables here
// for a while, and such tests must not overlap within one process.
int scaled(int ms) { return ms * dunax::test::timeout_scale(); }

struct Outcome {
    int status;
    std::string out, err;
};

Outcome run_tool(const std::string& tool, const std::vector<std::string>& args, const std::string& dir) {
    ChildProcess p(std::string(DUNAX_TOOLS_BIN_DIR) + "/" + tool, args, dir);
    // The wait comes first: texts read earlier could lack what the program had still to print.
    Outcome r{p.wait(scaled(30000)), "", ""};
    r.out = p.stdout_text();
    r.err = p.stderr_text();
    return r;
}

// Drops one carriage return from each line, so CSV output and plain text compare alike: "a\r\nb\n"
// gives "a" and "b". The final newline adds no empty entry, and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(l);
    }
    return out;
}

// A listening socket on 127.0.0.1 that never accepts: connections complete
// in the kernel and then hear nothing.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero in the cleared address, which makes the kernel choose a free one;
        // getsockname reads it back below.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The chain stops at the first call that fails and leaves port_ at 0, so a caller can tell
        // a failed set-up by that value.
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::listen(fd_, 8) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~SilentListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

class CliWithServer : public ::testing::Test {
protected:
    void SetUp() override {
        // PLANT is given no history service, which is why its history field is empty in the output
        // of devices and info.
        inst.write_file("def/dunax_logical_devices.def",
                        "LogicalDeviceName Node DLGPService HistoryService\n"
                        "PLANT localhost OUTSIM\n");
        // The comma inside LABEL's text forces quoting in CSV. BROKEN always answers with a device
        // error, and SET is the one tag that may be written.
        inst.write_file("sim.cfg",
                        "LEVEL  REAL   12.5  constant\n"
                        "COUNT  LONG   7     constant\n"
                        "LABEL  ASCII  \"tank, one\" constant\n"
                        "BROKEN REAL   0     error facility=1 code=5\n"
                        "SET    REAL   0     constant writable\n");
        inst.add_service("OUTSIM");
        sim = std::make_unique<ChildProcess>(std::string(DUNAX_TOOLS_BIN_DIR) + "/dunax_dlgpsim",
                                             std::vector<std::string>{"OUTSIM", inst.path("sim.cfg")},
                                             inst.root());
        ASSERT_TRUE(dunax::test::wait_until(
            [&] { return sim->stdout_text().find("serving") != std::string::npos; }, scaled(10000)))
            << sim->stderr_text();
    }
    Outcome cli(const std::vector<std::string>& args) { return run_tool("dunax_cli", args, inst.root()); }

    Installation inst;
    std::unique_ptr<ChildProcess> sim;
};

// A pattern, not a time. It wants exactly three digits of milliseconds and a numeric offset such
// as +01:00, so a time ending in Z does not match.
const char kIsoTime[] = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)";

TEST_F(CliWithServer, JsonHasOneObjectPerTagWithStatusAndIsoTime) {
    Outcome r = cli({"get", "--format", "json", "PLANT", "LEVEL:REAL", "COUNT:LONG", "LABEL:ASCII:16", "NOPE"});
    EXPECT_EQ(r.status, 3) << r.err;  // NOPE has a bad status; the request itself succeeded
    const auto l = lines_of(r.out);
    // Two bracket lines and one line for each of the four tags asked for.
    ASSERT_EQ(l.size(), 6u) << r.out;
    EXPECT_EQ(l.front(), "[");
    EXPECT_EQ(l.back(), "]");
    const std::string t = kIsoTime;
    // Each pattern must match its whole line. The first three end in a comma and the last does
    // not, so the separators between the JSON objects are checked too. NOPE is asked for without a
    // type and is reported as DOUBLE.
    const std::regex good[] = {
        std::regex(R"( \{"name": "LEVEL", "type": "REAL", "value": 12.5, "status": 0, "facility": 0, )"
                   R"("driver": 0, "status_text": "good", "time": ")" + t + R"("\},)"),
        std::regex(R"( \{"name": "COUNT", "type": "LONG", "value": 7, "status": 0, .*\},)"),
        std::regex(R"( \{"name": "LABEL", "type": "ASCII:16", "value": "tank, one", "status": 0, .*\},)"),
        // A tag status carries its numbers and its text.
        std::regex(R"( \{"name": "NOPE", "type": "DOUBLE", "value": 0, "status": 1, "facility": 0, )"
                   R"("driver": 1, "status_text": "[^"]+", "time": ")" + t + R"("\})"),
    };
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(std::regex_match(l[i + 1], good[i])) << l[i + 1];
}

// The simulated device server's own per-tag codes (facility 0) print with
// their names and texts from its definition file, installed beside the
// library's.
TEST_F(CliWithServer, TheSimulatorsOwnTagCodesPrintWithNames) {
    // Each text starts with the status, facility and driver fields: "1,0,4," is a bad status,
    // facility 0, driver code 4. The status text holds a comma itself, so CSV puts it in quotes.
    struct Case {
        std::vector<std::string> args;
        const char* text;
    } cases[] = {
        {{"get", "-f", "csv", "PLANT", "NOPE"},
         "1,0,1,\"DUNAX_DLGPSIM_NO_SUCH_TAG, The simulated device server has no tag of that name\","},
        {{"get", "-f", "csv", "PLANT", "LABEL:LONG"},
         "1,0,3,\"DUNAX_DLGPSIM_NOT_A_NUMBER, The tag's text is not a number; it was asked for as a number or a "
         "time\","},
        {{"put", "-f", "csv", "PLANT", "LEVEL:REAL=1"},
         "1,0,4,\"DUNAX_DLGPSIM_READ_ONLY, The tag is not writable: its configuration line does not mark it "
         "writable\","},
        {{"put", "-f", "csv", "PLANT", "SET:ASCII:8=abc"},
         "1,0,5,\"DUNAX_DLGPSIM_VALUE_DOES_NOT_FIT, The value written does not fit the tag\","},
    };
    for (const Case& c : cases) {
        Outcome r = cli(c.args);
        // The message names the tag argument, args[4], so each row must keep its five arguments.
        EXPECT_EQ(r.status, 3) << c.args[4] << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    }
}

TEST_F(CliWithServer, CsvHasAHeaderAndQuotesWhatNeedsIt) {
    Outcome r = cli({"get", "-f", "csv", "PLANT", "LEVEL:REAL", "LABEL:ASCII:16"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto l = lines_of(r.out);
    ASSERT_EQ(l.size(), 3u) << r.out;
    EXPECT_EQ(l[0], "name,type,value,status,facility,driver,status_text,time");
    EXPECT_TRUE(std::regex_match(l[1], std::regex("LEVEL,REAL,12.5,0,0,0,good," + std::string(kIsoTime)))) << l[1];
    EXPECT_TRUE(std::regex_match(l[2], std::regex("LABEL,ASCII:16,\"tank, one\",0,0,0,good,.*"))) << l[2];
    // The raw output is searched because lines_of has already removed the carriage returns.
    EXPECT_NE(r.out.find("\r\n"), std::string::npos);  // RFC 4180 line ends
}

TEST_F(CliWithServer, ExitStatusTellsWhatHappened) {
    // 0 needs every tag to be good, and one bad tag among good ones is enough for 3. An unknown
    // device fails the request with 1. Options out of range, unreadable values and a wrong number
    // of arguments give 2.
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"get", "PLANT", "LEVEL:REAL", "COUNT:LONG"}, 0},
        {{"get", "-w", "7.5", "PLANT", "LEVEL:REAL"}, 0},  // decimal seconds
        {{"get", "PLANT", "LEVEL:REAL", "NOPE"}, 3},
        {{"get", "-f", "csv", "PLANT", "NOPE"}, 3},
        {{"get", "PLANT", "BROKEN"}, 3},  // the device's error is the tag's status
        {{"get", "NOWHERE", "LEVEL"}, 1},
        {{"get", "-p", "0", "PLANT", "LEVEL"}, 2},
        {{"get", "-p", "10", "PLANT", "LEVEL"}, 2},
        {{"get", "-u", "-1", "PLANT", "LEVEL"}, 2},
        {{"get", "--list-id", "-3", "PLANT", "LEVEL"}, 2},
        {{"get", "-w", "-1", "PLANT", "LEVEL"}, 2},
        {{"get", "-w", "soon", "PLANT", "LEVEL"}, 2},
        {{"get", "-w", "1e9", "PLANT", "LEVEL"}, 2},
        {{"get", "--format", "xml", "PLANT", "LEVEL"}, 2},
        {{"info"}, 2},
        {{"devices", "extra"}, 2},
    };
    for (const auto& c : cases) {
        Outcome r = cli(c.args);
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(r.status, c.status) << shown << "\n" << r.err;
    }
}

TEST_F(CliWithServer, DevicesAndInfoTellWhereADeviceLives) {
    Outcome r = cli({"devices", "--format", "csv"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The definition file says localhost, but node names are shown in capitals.
    EXPECT_EQ(lines_of(r.out),
              (std::vector<std::string>{"device,node,service,history", "PLANT,LOCALHOST,OUTSIM,"}));

    r = cli({"info", "-f", "json", "PLANT"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    // The port was chosen when the service was added, so the expected number is taken from the
    // services file. The match m refers into this string, which must therefore outlive it.
    const std::string services = inst.read_file("services");
    ASSERT_TRUE(std::regex_search(services, m, std::regex(R"(OUTSIM\t(\d+)/tcp)")));
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex(R"("device": "PLANT", "node": "LOCALHOST", "service": "OUTSIM", "port": )" +
                          m[1].str() + R"(, "history": "", "answers": true, "version": "17\.0\.0\.266")")))
        << r.out;

    // A device whose server is gone does not answer: a health check fails.
    sim->stop();
    r = cli({"info", "PLANT"});
    EXPECT_EQ(r.status, 1);
    // The report still goes to standard output although the exit status is 1.
    EXPECT_NE(r.out.find("answers: no"), std::string::npos) << r.out;
}

// A port that refuses connections would end the command at once. The silent listener lets the
// connection complete and then sends nothing, so the command has to stop itself by the -w bound.
TEST(CliWait, BoundsTheWholeCommandIncludingConnecting) {
    Installation inst;
    SilentListener silent;
    // Port 0 means the listener could not be set up, and the test would then prove nothing.
    ASSERT_NE(silent.port(), 0);
    inst.write_file("def/dunax_logical_devices.def", "MUTE localhost MUTESIM\n");
    inst.add_service("MUTESIM", silent.port());
    // No time-out of the library's own is given: only the bound ends it.
    Outcome r = run_tool("dunax_cli", {"get", "-t", "0", "-w", "0.5", "MUTE", "X"}, inst.root());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no result within 0.5 seconds"), std::string::npos) << r.err;
}

// Every failure a user meets names its object.
TEST(FailureTexts, NameWhatFailed) {
    Installation inst;
    const int busy_port = inst.hold_port();
    SilentListener busy;  // holds a port, for the server that cannot listen
    // Each device fails at a different stage. GHOSTSIM is never added to the services file, names
    // under .invalid are reserved so that they do not resolve, and DOWNSIM has a port but no
    // server behind it.
    inst.write_file("def/dunax_logical_devices.def",
                    "GHOST localhost GHOSTSIM\n"
                    "FAR no-such-node.invalid FARSIM\n"
                    "DOWN localhost DOWNSIM\n");
    inst.add_service("FARSIM", busy_port);
    inst.add_service("DOWNSIM");
    inst.add_service("BUSYSIM", busy.port());
    inst.write_file("sim.cfg", "LEVEL REAL 1 constant\n");
    const std::string services = inst.services_file();
    const std::string devices = inst.def_dir() + "dunax_logical_devices.def";
    // The last row also uses the busy service, yet the missing configuration file must still be
    // named in the error output.
    struct Case {
        const char* what;
        std::string tool;
        std::vector<std::string> args;
        std::vector<std::string> named;  // each must appear on standard error
    } cases[] = {
        {"unknown device", "dunax_cli", {"get", "NOWHERE", "X"}, {"NOWHERE", devices}},
        {"unknown service", "dunax_cli", {"get", "GHOST", "X"},
         {"GHOST", "GHOSTSIM", "not in the services file " + services}},
        {"unknown node", "dunax_cli", {"get", "FAR", "X"}, {"NO-SUCH-NODE.INVALID", "FARSIM"}},
        {"server not running", "dunax_cli", {"get", "DOWN", "X"},
         {"LOCALHOST", "DOWNSIM", "port ", services, "Connection refused"}},
        {"server: unknown service", "dunax_dlgpsim", {"NOSUCHSIM", inst.path("sim.cfg")},
         {"NOSUCHSIM", "not in the services file " + services, "DUNAX_SOCKET_SOCK_NO_SERVICE_PORT"}},
        {"server: port in use", "dunax_dlgpsim", {"BUSYSIM", inst.path("sim.cfg")},
         {"BUSYSIM", "port " + std::to_string(busy.port()) + " is in use", services}},
        {"server: missing configuration", "dunax_dlgpsim", {"BUSYSIM", inst.path("none.cfg")},
         {inst.path("none.cfg"), "No such file"}},
    };
    for (const auto& c : cases) {
        Outcome r = run_tool(c.tool, c.args, inst.root());
        EXPECT_NE(r.status, 0) << c.what;
        // Each text is looked for on its own, so the order in which the message names them is
        // free.
        for (const auto& n : c.named) EXPECT_NE(r.err.find(n), std::string::npos) << c.what << ": " << n << "\n" << r.err;
    }
    // With the logical devices file gone, its path is named.
    std::remove(devices.c_str());
    // This comes last because the get rows above need the file that has just been removed. The
    // message must now name the file's path.
    Outcome r = run_tool("dunax_cli", {"get", "GHOST", "X"}, inst.root());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(devices + " cannot be read"), std::string::npos) << r.err;
}

// Sets the variables of an env file written by init for this process and
// its children, restoring them at the end.
class EnvFile {
public:
    // Takes lines of the form export NAME='value', with the quotes optional, and skips the others;
    // a value that itself holds a quote does not match. If the file cannot be opened nothing is
    // set and vars() is empty, which the comparison in CliInit then reports.
    explicit EnvFile(const std::string& path) {
        std::ifstream f(path);
        const std::regex line(R"(export ([A-Z_]+)='?([^']*)'?)");
        for (std::string l; std::getline(f, l);) {
            std::smatch m;
            if (!std::regex_match(l, m, line)) continue;
            const char* old = std::getenv(m[1].str().c_str());
            // The old value is copied before setenv, which may invalidate the pointer from getenv.
            // The flag keeps a variable that was empty apart from one that was not set.
            saved_.push_back({m[1], old ? old : "", old != nullptr});
            ::setenv(m[1].str().c_str(), m[2].str().c_str(), 1);
            vars_.push_back(m[1]);
        }
    }
    ~EnvFile() {
        // Going backwards makes the oldest value win when a name occurs twice. If A was unset and
        // the file sets it to 1 and then 2, the saved entries are "unset" and "1"; the destructor
        // restores 1 first and then unsets A.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->was_set)
                ::setenv(it->name.c_str(), it->value.c_str(), 1);
            else
                ::unsetenv(it->name.c_str());
        }
    }
    // The names stand in the order of the file, so a comparison also checks that order.
    const std::vector<std::string>& vars() const { return vars_; }

private:
    struct Saved {
        std::string name, value;
        bool was_set;
    };
    std::vector<Saved> saved_;
    std::vector<std::string> vars_;
};

TEST(CliInit, WritesAnEnvironmentThatServesAndReads) {
    Installation scratch;  // only a place to work in; init's env file replaces its variables
    const std::string dir = scratch.path("plant");
    Outcome r = run_tool("dunax_cli", {"init", dir, "REACTOR", "REACTOR_SIM"}, scratch.root());
    ASSERT_EQ(r.status, 0) << r.err;
    // From here on every child inherits the variables of the new environment, so env has to live
    // to the end of the test. It is destroyed before scratch, because it was made later.
    EnvFile env(dir + "/env");
    EXPECT_EQ(env.vars(), (std::vector<std::string>{"DUNAXDEF", "DUNAXLOG", "DUNAXDATA",
                                                    "DUNAX_REGISTRY_FILE", "DUNAX_LOCK_DIR",
                                                    "DUNAX_SERVICES_FILE", "DUNAX_LISTEN_ADDRESS"}));
    // Only the device and the service were given to init; the node, localhost, is filled in by it.
    EXPECT_EQ(lines_of(scratch.read_file("plant/def/dunax_logical_devices.def")),
              (std::vector<std::string>{"LogicalDeviceName Node DLGPService HistoryService",
                                        "REACTOR localhost REACTOR_SIM"}));
    std::ifstream kernel_list(dir + "/def/dunax_k_errors.def");
    int listed = 0;
    // The list holds one file name a line, and each named file must be in the same folder. A
    // missing or empty list would run this loop zero times and pass, hence the check on listed
    // afterwards.
    for (std::string name; std::getline(kernel_list, name); ++listed)
        EXPECT_TRUE(std::ifstream(dir + "/def/" + name).good()) << name;
    EXPECT_GT(listed, 0);

    r = run_tool("dunax_cli", {"doctor", "-f", "csv"}, scratch.root());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The line breaks on both sides pin the whole record, so extra text before or after it would
    // fail.
    EXPECT_NE(r.out.find("\nDUNAXDEF," + dir + "/def/,variable,ok\r\n"), std::string::npos) << r.out;

    scratch.write_file("sim.cfg", "LEVEL REAL 3.25 constant\n");
    ChildProcess sim(std::string(DUNAX_TOOLS_BIN_DIR) + "/dunax_dlgpsim",
                     {"REACTOR_SIM", scratch.path("sim.cfg")}, scratch.root());
    ASSERT_TRUE(dunax::test::wait_until([&] { return sim.stdout_text().find("serving") != std::string::npos; },
                                        scaled(10000)))
        << sim.stderr_text();
    r = run_tool("dunax_cli", {"get", "-f", "csv", "REACTOR", "LEVEL:REAL"}, scratch.root());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out).at(1).substr(0, 21), "LEVEL,REAL,3.25,0,0,0");
    sim.stop();

    // A second init keeps what is there.
    r = run_tool("dunax_cli", {"init", dir, "OTHER", "OTHER_SIM", "4711"}, scratch.root());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("kept " + dir + "/env"), std::string::npos) << r.out;
    // Keeping what exists does not mean ignoring the new arguments: the second service is in the
    // services file with the port given, and the first device is still listed.
    EXPECT_NE(scratch.read_file("plant/services").find("OTHER_SIM\t4711/tcp"), std::string::npos);
    EXPECT_NE(scratch.read_file("plant/def/dunax_logical_devices.def").find("REACTOR localhost"),
              std::string::npos);
}

TEST(CliDoctor, FailsAndNamesWhatIsMissing) {
    Installation inst;
    // Each row spoils one variable while the others keep their values from the installation.
    struct Case {
        const char* variable;
        std::string value;
        std::string line;  // expected in the output
    } cases[] = {
        {"DUNAXLOG", inst.path("no/log"), "DUNAXLOG              " + inst.path("no/log") + "/"},
        {"DUNAX_SERVICES_FILE", inst.path("no-services"), inst.path("no-services")},
        {"DUNAXDEF", inst.path("nodef"), inst.path("nodef") + "/dunax_logical_devices.def"},
        {"DUNAX_LOCK_DIR", inst.path("open-locks"), "refused: every user may write it"},
        {"DUNAX_REGISTRY_FILE", inst.path("open.reg"), "ignored: group or others may write it (mode 0666)"},
        {"DUNAX_REGISTRY_FILE", inst.path("open-locks/registry.reg"),
         "missing, and writes are refused: group or others may write its folder " + inst.path("open-locks")},
    };
    ::mkdir(inst.path("open-locks").c_str(), 0700);
    ::chmod(inst.path("open-locks").c_str(), 01777);
    // The modes are set with chmod because the umask limits those given at creation. With a umask
    // of 022 a mode of 0666 would end as 0644, and doctor would have nothing to complain about.
    inst.write_file("open.reg", "Windows Registry Editor Version 5.00\r\n\r\n");
    ::chmod(inst.path("open.reg").c_str(), 0666);
    for (const auto& c : cases) {
        const char* old = std::getenv(c.variable);
        const std::string saved = old ? old : "";
        ::setenv(c.variable, c.value.c_str(), 1);
        Outcome r = run_tool("dunax_cli", {"doctor"}, inst.root());
        ::setenv(c.variable, saved.c_str(), 1);
        // The installation has no logical devices file, so doctor exits with 1 whichever variable
        // is changed. It is the search below that tells the rows apart.
        EXPECT_EQ(r.status, 1) << c.variable << "\n" << r.out;
        const auto l = lines_of(r.out);
        bool found = false;
        // Both texts must stand in the same line: a [needed] mark that belongs to another setting
        // does not count.
        for (const auto& x : l)
            if (x.find(c.line) != std::string::npos && x.find("[needed]") != std::string::npos) found = true;
        EXPECT_TRUE(found) << c.variable << "\n" << r.out;
    }
    Outcome r = run_tool("dunax_cli", {"doctor", "-f", "json"}, inst.root());
    EXPECT_EQ(r.status, 1) << r.out;  // the private installation has no logical devices file
    // A good setting is reported as ok even though the run as a whole fails.
    EXPECT_NE(r.out.find(R"({"setting": "DUNAXDEF", "value": ")" + inst.def_dir() + R"(", "from": "variable", "state": "ok"})"),
              std::string::npos)
        << r.out;
}

// The library's version is read from the file the program runs on, beside
// the interface version text: a copy of the library with another version in
// its note, or with no note it recognises, says so.
TEST(CliVersion, NamesTheProgramTheLibraryFileAndTheInterface) {
    Installation inst;
    Outcome r = run_tool("dunax_cli", {"--version"}, inst.root());
    EXPECT_EQ(r.status, 0);
    const auto l = lines_of(r.out);
    ASSERT_EQ(l.size(), 2u) << r.out;
    EXPECT_EQ(l[0], "dunax_cli 17.0.0.266");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l[1], m, std::regex(R"(library 17\.0\.0\.266 \((/.*/libdunax\.so\.17)\), interface V12\.0)")))
        << l[1];
    // The path comes from the program's own output, so the bytes patched below are those of the
    // library it really loads.
    const std::string lib = m[1];
    std::ifstream in(lib, std::ios::binary);
    ASSERT_TRUE(in) << lib;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The note: name size 6, descriptor size 8, type, "DUNAX" padded to 8,
    // then major<<16|minor and third<<16|build.
    const std::string owner("DUNAX\0\0\0", 8);
    // owner is built with an explicit length of 8, which keeps its three NULs. The search
    // therefore finds the padded name and not the bare word elsewhere in the library.
    const size_t at = bytes.find(owner);
    ASSERT_NE(at, std::string::npos);
    // The name takes bytes 0 to 7, the first version word 8 to 11 and the second 12 to 15. In
    // little-endian order byte 12 is the low byte of the build, so 0x0a becoming 0x2c turns 266
    // into 300. Byte 4 is the X of the name.
    struct Case {
        const char* what;
        size_t offset;  // from the owner name
        char byte;
        const char* head;  // the library line up to the file
    };
    const Case cases[] = {
        {"build 300", 12, 0x2c, "library 17.0.0.300 ("},  // 266 = 0x010a, 300 = 0x012c
        {"owner not ours", 4, 'Y', "library file version unknown ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string patched = bytes;
        ASSERT_LT(at + c.offset, patched.size());
        patched[at + c.offset] = c.byte;
        // The row's index names the folder, giving lib-0 and lib-1. This works only while c is a
        // reference into the array and not a copy.
        const std::string dir = inst.path(std::string("lib-") + std::to_string(&c - cases));
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        const std::string copy = dir + "/libdunax.so.17";
        // The temporary stream is closed at the end of this statement, so the copy is complete
        // before the child loads it.
        std::ofstream(copy, std::ios::binary) << patched;
        const char* old = std::getenv("LD_LIBRARY_PATH");
        const std::string saved = old ? old : "";
        ::setenv("LD_LIBRARY_PATH", dir.c_str(), 1);
        // The dynamic loader reads LD_LIBRARY_PATH when a program starts, so setting it here
        // affects the child and not the libraries already loaded in this process.
        Outcome p = run_tool("dunax_cli", {"--version"}, inst.root());
        // old is only tested for null here, since its text was saved before the change. A variable
        // that was absent is removed again rather than left empty.
        if (old)
            ::setenv("LD_LIBRARY_PATH", saved.c_str(), 1);
        else
            ::unsetenv("LD_LIBRARY_PATH");
        EXPECT_EQ(p.status, 0) << p.err;
        // The program's own version stays the same in both rows; only the library line follows the
        // patched file.
        EXPECT_EQ(p.out, "dunax_cli 17.0.0.266\n" + std::string(c.head) + copy + "), interface V12.0\n");
    }
}

}  // namespace
