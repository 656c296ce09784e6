// The services file parser and look-up.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kernel/transport/services.h"
#include "tests/support/installation.h"

namespace svc = dunax::transport::services;

namespace {

const char* kText =
    "# services of a plant node\n"
    "DUNAXManager\t13000/tcp\t\t# the management service\n"
    "dlgp_a  5005/tcp   DLGPA dlgp-alias\n"
    "dlgp_a  5006/udp\n"
    "  indented 6001/tcp\r\n"
    "broken notaport/tcp\n"
    "zero 0/tcp\n"
    "big 70000/tcp\n"
    "noproto 6100\n"
    "lonely\n"
    "last 6200/tcp";  // no line end

struct Case {
    const char* name;
    const char* proto;
    int port;
};

TEST(ServicesFile, LookupTable) {
    auto entries = svc::parse(kText);
    const Case cases[] = {
        {"DUNAXManager", "tcp", 13000},  // exact
        {"DUNAXMANAGER", "tcp", 13000},  // clients look up upper case
        {"dunaxmanager", "TCP", 13000},  // protocol without regard to case too
        {"DLGP_A", "tcp", 5005},
        {"dlgpa", "tcp", 5005},          // alias
        {"DLGP-ALIAS", "tcp", 5005},
        {"dlgp_a", "udp", 5006},         // the entry of the protocol asked for
        {"indented", "tcp", 6001},       // leading blanks and CR line end
        {"last", "tcp", 6200},           // last line without a line end
        {"broken", "tcp", 0},            // port not a number
        {"zero", "tcp", 0},
        {"big", "tcp", 0},               // beyond 65535
        {"noproto", "tcp", 0},
        {"lonely", "tcp", 0},
        {"manager", "tcp", 0},           // the comment is not an alias
        {"", "tcp", 0},
    };
    for (const Case& c : cases) {
        const svc::Entry* e = svc::find(entries, c.name, c.proto);
        EXPECT_EQ(e ? e->port : 0, c.port) << c.name << "/" << c.proto;
    }
}

TEST(ServicesFile, ReadsTheFileNamedByTheEnvironmentAtEveryLookup) {
    dunax::test::Installation inst;
    EXPECT_EQ(svc::file_path(), inst.services_file());
    EXPECT_EQ(svc::lookup_port("MYSVC", "tcp"), 0);
    inst.add_service("MySvc", 5123);
    EXPECT_EQ(svc::lookup_port("MYSVC", "tcp"), 5123);
    inst.write_file("services", "");
    EXPECT_EQ(svc::lookup_port("MYSVC", "tcp"), 0);
}

TEST(ServicesFile, DefaultsToTheSystemFileAndToleratesAMissingFile) {
    dunax::test::Installation inst;
    unsetenv(svc::kFileEnv);
    EXPECT_EQ(svc::file_path(), "/etc/services");
    setenv(svc::kFileEnv, inst.path("no-such-file").c_str(), 1);
    EXPECT_EQ(svc::lookup_port("DUNAXManager", "tcp"), 0);
}

}  // namespace
