// The argument parsers of store-and-forward and OPC DA servers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dunax/dunax.h"
#include "kernel/mgmt/arguments.h"

namespace dunax::test {
namespace {

// Building a std::string from a null pointer is undefined, and the parsers leave unset outputs
// null. The marker also keeps an unset value apart from an empty one.
std::string text(const char* s) { return s ? std::string(s) : std::string("(none)"); }

DUNAX_SNF_SETTINGS parse_snf(const char* exe, const char* args, const char* skip1, const char* skip2) {
    // The seeds "init" and -5 are not produced by the cases, so finding them afterwards means that
    // the parser left the field alone.
    DUNAX_SNF_SETTINGS st{};
    std::strcpy(st.storeValue, "init");
    st.maxTimeInQueue = -5;
    st.maxQueueFileSize = -5;
    DUNAX_SERVER_COMPONENT c{};
    c.executable = const_cast<char*>(exe);
    // The cast only satisfies the field's type. The tests pass string literals, so the parser must
    // not write to this text.
    c.arguments = const_cast<char*>(args);
    DUNAX_MGMT_ParseSNFArguments(&c, skip1, skip2, &st);
    return st;
}

TEST(SnfArguments, StoreSettings) {
    struct Case {
        const char* args;
        int32_t max_time, max_size;
        const char* value;
        const char* no_tag;
    };
    // A time outside 1 to 8760 becomes 72, and a file size outside 0 to 1000000 becomes 0. A
    // number that belongs to one of these options is not taken as the store value, which is why
    // 9000 leaves "init". In "3 4 12x" the 3 is too small, 4 is taken, and 12x replaces it because
    // its leading number counts.
    const Case cases[] = {
        {"-MaxTimeInQueue 0", 72, -5, "init", ""},
        {"-MaxTimeInQueue 9000", 72, -5, "init", ""},
        {"-MaxTimeInQueue 8760", 8760, -5, "init", ""},
        {"-maxtimeinqueue 1", 1, -5, "init", ""},
        {"-MaxQueueFileSize -4", -5, 0, "init", ""},
        {"-MaxQueueFileSize 1000000 notaginfo", -5, 1000000, "init", "1"},
        {"-MaxQueueFileSize 1000001", -5, 0, "init", ""},
        {"3 4 12x", -5, -5, "12x", ""},   // the last word over 3 wins
        {"STORE 2", -5, -5, "init", ""},  // no word over 3
        {"-infinity 50", -5, -5, "50", ""},
        {"-MaxTimeInQueue", -5, -5, "init", ""},  // nothing to read: left as it was
        {"99999999999999999999", -5, -5, "999999999999999", ""},  // cut to 15 characters
    };
    for (const Case& c : cases) {
        // The program is recognised behind a directory path as well; the other tests pass the bare
        // name.
        const DUNAX_SNF_SETTINGS st = parse_snf("/opt/x/Dunax_sf_store", c.args, "SKIP", "Default");
        EXPECT_EQ(st.maxTimeInQueue, c.max_time) << c.args;
        EXPECT_EQ(st.maxQueueFileSize, c.max_size) << c.args;
        EXPECT_STREQ(st.storeValue, c.value) << c.args;
        EXPECT_STREQ(st.storeNoTagInfo, c.no_tag) << c.args;
    }
}

TEST(SnfArguments, SkipWordsAndTheOtherComponents) {
    // Words equal to the first skip word are never read; the second one is
    // only passed over as a value, and not at all when it is "Default".
    EXPECT_STREQ(parse_snf("Dunax_sf_store", "10 SKIP", "skip", "x").storeValue, "10");
    EXPECT_STREQ(parse_snf("Dunax_sf_store", "10 25", "25", "x").storeValue, "10");
    EXPECT_STREQ(parse_snf("Dunax_sf_store", "10 25", "x", "25").storeValue, "10");
    EXPECT_STREQ(parse_snf("Dunax_sf_store", "10 25", "x", "Default").storeValue, "25");
    EXPECT_STREQ(parse_snf("Dunax_sf_store", "10 25", nullptr, nullptr).storeValue, "25");

    // Flags are stored as the text "1", and the 3 after device replaces neither that flag nor the
    // value 4. Only the scanner's fields change, so storeValue keeps its seed.
    const DUNAX_SNF_SETTINGS sc = parse_snf("Dunax_sf_scanner", "SVC 4 NOTAGINFO device 3", "SVC", "x");
    EXPECT_STREQ(sc.scannerValue, "4");
    EXPECT_STREQ(sc.scannerNoTagInfo, "1");
    EXPECT_STREQ(sc.scannerDevice, "1");
    EXPECT_STREQ(sc.storeValue, "init");

    const DUNAX_SNF_SETTINGS fw = parse_snf("Dunax_sf_forward", "5 6 MSGS 1 MSGS 20", "x", "x");
    EXPECT_STREQ(fw.forwardValue, "6");  // 5 is not over 5, and the MSGS counts are no values
    EXPECT_STREQ(fw.forwardMsgCount, "20");
    // A count of 1 is not accepted, so in the line before it is the second MSGS that supplies the
    // 20.
    EXPECT_STREQ(parse_snf("Dunax_sf_forward", "MSGS 1", "x", "x").forwardMsgCount, "");

    // An executable of no store-and-forward process, in another case: nothing.
    EXPECT_STREQ(parse_snf("dunax_sf_store", "10", "x", "x").storeValue, "init");
    DUNAX_MGMT_ParseSNFArguments(nullptr, "a", "b", nullptr);
}

// The parser cuts the text in place and hands out pointers into it, so buf must live as long as
// the results are read. Copying an Opc would leave the copy's pointers aimed at the original's
// text. The -1 seeds show whether a flag was written at all.
struct Opc {
    std::string buf;
    char* tcp = nullptr;
    int32_t write = -1, snf = -1, inf = -1;
    DUNAX_OPCDA_OPTIONS o{};
    DUNAX_ERRBLK blk{};
    explicit Opc(const char* t) : buf(t) {
        DUNAX_MGMT_ParseOpcDaArguments(buf.data(), &tcp, &write, &snf, &o, &inf, &blk);
    }
};

TEST(OpcDaArguments, ValuesEndAtTheNextOptionAndBecomeTerminatedPieces) {
    // A value runs from the end of its option's name to the next known option, blanks included,
    // which is why the expected texts keep their spaces. Parsing stops at -end, so the -infinite
    // behind it has no effect.
    Opc a(" -opcserver Vendor.Server.1 -nodename plant7 -nowrite -tcpservice DLGPOPC -end -infinite");
    EXPECT_LE(a.blk.code[0], 0);
    EXPECT_EQ(text(a.o.opcServer), " Vendor.Server.1 ");
    EXPECT_EQ(text(a.o.nodeName), " plant7 ");
    EXPECT_EQ(text(a.tcp), " DLGPOPC ");
    EXPECT_EQ(a.write, 0);
    EXPECT_EQ(a.inf, 0);  // after "-end"
    EXPECT_EQ(a.snf, 0);
    EXPECT_EQ(a.o.wdTag, nullptr);
    EXPECT_EQ(a.o.wdMaxTime, nullptr);
    // The "-" of "-nodename" became the end of the server's value.
    EXPECT_EQ(a.buf[std::strlen(" -opcserver Vendor.Server.1 ")], '\0');

    Opc b("-wdtag Watch.Dog-1 -snfenabled -infinite -opchdanode hn -opchdaserver hs "
          "-historyrecoveryinterval 30 -alternatenodename alt");
    EXPECT_EQ(text(b.o.wdTag), " Watch.Dog-1 ");  // a '-' that begins no option is part of the value
    // With a watchdog tag but no -wdmaxtime, the parser supplies "5" itself.
    EXPECT_EQ(text(b.o.wdMaxTime), "5");
    EXPECT_EQ(b.snf, 1);
    EXPECT_EQ(b.inf, 1);
    EXPECT_EQ(b.write, 1);
    EXPECT_EQ(text(b.o.opcHdaNode), " hn ");
    EXPECT_EQ(text(b.o.opcHdaServer), " hs ");
    EXPECT_EQ(text(b.o.historyRecoveryInterval), " 30 ");
    EXPECT_EQ(text(b.o.alternateNodeName), " alt");
    EXPECT_EQ(b.o.reserved1, nullptr);

    // The time stands before the tag and is still found, so the order of the options does not
    // matter.
    Opc c("-wdmaxtime 9 -wdtag T");
    EXPECT_EQ(text(c.o.wdMaxTime), " 9 ");
    Opc d("-wdmaxtime 9");
    EXPECT_EQ(d.o.wdMaxTime, nullptr);  // read only with a watchdog tag
    // An option that is not read is not cut either: the text keeps its full content, without a
    // terminator in it.
    EXPECT_EQ(d.buf, "-wdmaxtime 9");
}

TEST(OpcDaArguments, MissingOutputsAreRefused) {
    std::string t = "-nowrite";
    int32_t w = 5, s = 5, i = 5;
    DUNAX_OPCDA_OPTIONS o{};
    DUNAX_ERRBLK b;
    DUNAX_SERVER_INITBLK(&b);
    // The missing options structure is refused before any parsing, so the flags keep 5 and the
    // text stays whole. The null first output is not the cause: the last call passes it too and
    // succeeds.
    DUNAX_MGMT_ParseOpcDaArguments(t.data(), nullptr, &w, &s, nullptr, &i, &b);
    EXPECT_EQ(b.facility[0], 4);
    EXPECT_EQ(b.code[0], 4993);
    EXPECT_EQ(w, 5);
    EXPECT_EQ(t, "-nowrite");
    DUNAX_MGMT_ParseOpcDaArguments(t.data(), nullptr, &w, &s, &o, &i, nullptr);  // no block: nothing
    EXPECT_EQ(w, 5);
    DUNAX_MGMT_ParseOpcDaArguments(t.data(), nullptr, &w, &s, &o, &i, &b);
    EXPECT_LE(b.code[0], 0);
    EXPECT_EQ(w, 0);
}

TEST(OpcDaArguments, SettingAndRemovingOneOption) {
    struct Case {
        const char* text;
        const char* option;
        const char* value;
        int32_t remove;
        const char* result;
    };
    // The value replaces everything between the option's name and the next option, so the caller
    // brings the blanks: " n2 " keeps the distance to -nowrite. An absent option is appended as it
    // stands, giving "A-nodename", and removing an absent one returns the text unchanged.
    const Case cases[] = {
        {"-opcserver A -nodename n1 -nowrite", "-nodename", " n2 ", 0, "-opcserver A -nodename n2 -nowrite"},
        {"-opcserver A -nodename n1", "-nodename", " n2", 0, "-opcserver A -nodename n2"},
        {"-opcserver A -nodename n1 -nowrite", "-nodename", nullptr, 1, "-opcserver A -nowrite"},
        {"-opcserver A", "-nodename", nullptr, 1, "-opcserver A"},
        {"-opcserver A", "-nodename", " n2", 0, "-opcserver A-nodename n2"},
        {"-opcserver A -wdtag x-y -end", "-wdtag", " z ", 0, "-opcserver A -wdtag z -end"},
    };
    for (const Case& c : cases) {
        DUNAX_ERRBLK b;
        const char* r = DUNAX_MGMT_SetOpcDaArgument(c.text, c.option, c.value, c.remove, &b);
        EXPECT_EQ(text(r), c.result) << c.text << " " << c.option;
        EXPECT_LE(b.code[0], 0);
    }
    struct Bad {
        const char* text;
        const char* option;
        const char* value;
        int32_t remove;
    };
    // A null value is refused here because remove is 0; the removals above pass null and succeed.
    const Bad bad[] = {{nullptr, "-a", "v", 0}, {"", "-a", "v", 0}, {"-a", nullptr, "v", 0}, {"-a", "-a", nullptr, 0}};
    for (const Bad& c : bad) {
        DUNAX_ERRBLK b;
        EXPECT_EQ(DUNAX_MGMT_SetOpcDaArgument(c.text, c.option, c.value, c.remove, &b), nullptr);
        EXPECT_EQ(b.code[0], 4037);
    }
    // The loop above does not free the returned texts, so this comes after their last use.
    mgmt::testing_free_argument_texts();
}

}  // namespace
}  // namespace dunax::test
