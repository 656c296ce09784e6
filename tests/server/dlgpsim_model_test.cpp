// The tag model of the simulated device server: its configuration, the
// behaviours of values over time and reads, and the conversion to the type
// a request asks for.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "tools/dunax_dlgpsim/tag_model.h"

namespace dlgpsim {
namespace {

// The checks are EXPECT, which cannot stop the caller: after a failed parse the test goes on with
// whatever t holds, and the streamed line tells which input failed.
TagConfig parse_ok(const std::string& line) {
    TagConfig t;
    bool has = false;
    const std::string e = parse_line(line, &t, &has);
    EXPECT_EQ(e, "") << line;
    EXPECT_TRUE(has) << line;
    return t;
}

TEST(DlgpsimConfig, LinesGiveTheirTags) {
    TagConfig t = parse_ok("FIC101.PV  real  42.5  SINE amplitude=7.5 period=30");
    EXPECT_EQ(t.name, "FIC101.PV");
    EXPECT_EQ(t.type, ValueType::Real);
    EXPECT_EQ(t.behaviour, Behaviour::Sine);
    EXPECT_DOUBLE_EQ(t.start, 42.5);
    EXPECT_DOUBLE_EQ(t.amplitude, 7.5);
    EXPECT_DOUBLE_EQ(t.period, 30);

    // Giving both min and max is what turns wrapping on. The behaviour word matches in either
    // case, as SINE above and ramp here show.
    t = parse_ok("LVL LONG -3 ramp rate=2 min=-5 max=5   # trailing comment");
    EXPECT_TRUE(t.wraps);
    EXPECT_DOUBLE_EQ(t.rate, 2);
    EXPECT_DOUBLE_EQ(t.min, -5);

    // Inside quotes a # is part of the text and a blank does not end the word, unlike the trailing
    // comment in the line before.
    t = parse_ok("NAME ASCII \"Reactor #3\" constant");
    EXPECT_EQ(t.text, "Reactor #3");

    t = parse_ok("NOW TIME now constant");
    EXPECT_TRUE(t.time_now);

    t = parse_ok("BAD REAL 0 error facility=4 code=4999");
    EXPECT_EQ(t.facility, 4);
    EXPECT_EQ(t.code, 4999);

    for (const char* blank : {"", "   ", "# only a comment", "\t# indented comment"}) {
        TagConfig none;
        // Preset to true so that parse_line has to clear it itself. A blank or comment line is no
        // error: the message is empty and only this flag tells that no tag came.
        bool has = true;
        EXPECT_EQ(parse_line(blank, &none, &has), "");
        EXPECT_FALSE(has) << blank;
    }
}

TEST(DlgpsimConfig, BadLinesSayWhatIsWrong) {
    // Each pair is a line and a part of the message it must give. Only that part is compared, so
    // the words around it may change. The text inf needs its own refusal, since strtod and its kin
    // read it as a number.
    const std::pair<const char*, const char*> cases[] = {
        {"ONLY THREE WORDS", "expected NAME TYPE START BEHAVIOUR"},
        {"T1 FLOAT 1 constant", "unknown type 'FLOAT'"},
        {"T1 LONG 1 wobble", "unknown behaviour 'wobble'"},
        {"T1 LONG one constant", "start value 'one' is not a number"},
        {"T1 LONG 1 ramp rate=fast", "value of RATE is not a number"},
        {"T1 LONG 1 ramp step=2", "parameter STEP does not belong to behaviour RAMP"},
        {"T1 LONG 1 constant amplitude", "expected key=value"},
        {"T1 LONG 1 ramp min=3", "MIN and MAX go together"},
        {"T1 LONG 1 counter min=3 max=3", "MAX must be above MIN"},
        {"T1 REAL 1 sine period=0", "PERIOD must be above 0"},
        {"T1 ASCII word ramp", "ASCII tags are constant"},
        {"T1 ASCII \"open quote constant", "unterminated quoted text"},
        {"T1 LONG 0 error code=0", "CODE must be above 0"},
        {"T1 LONG inf constant", "is not a number"},
    };
    for (const auto& [line, expected] : cases) {
        TagConfig t;
        bool has = false;
        const std::string e = parse_line(line, &t, &has);
        EXPECT_NE(e.find(expected), std::string::npos) << line << " -> " << e;
        EXPECT_FALSE(has) << line;
    }
    TagConfig t;
    bool has = false;
    // A name of 80 characters is one over the limit, the nearest length that must be refused.
    EXPECT_NE(parse_line(std::string(80, 'N') + " LONG 1 constant", &t, &has).find("1 to 79"),
              std::string::npos);
}

TEST(DlgpsimConfig, WholeFileNamesTheLineAndRefusesDuplicates) {
    // The first tag line ends in CR LF: the CR must not become part of the last word, or the
    // behaviour would be unknown. The empty line is passed over.
    std::istringstream good("# tags\nA LONG 1 constant\r\n\nb REAL 2 ramp\n");
    std::vector<TagConfig> tags;
    std::string error;
    ASSERT_TRUE(parse_config(good, &tags, &error)) << error;
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[1].name, "b");

    std::istringstream dup("A LONG 1 constant\n\na LONG 2 constant\n");
    tags.clear();
    EXPECT_FALSE(parse_config(dup, &tags, &error));
    EXPECT_EQ(error, "line 3: tag a is already defined on line 1");

    std::istringstream bad("A LONG 1 constant\nB NOPE 1 constant\n");
    tags.clear();
    EXPECT_FALSE(parse_config(bad, &tags, &error));
    EXPECT_EQ(error, "line 2: unknown type 'NOPE'");

    std::istringstream empty("# nothing\n");
    tags.clear();
    EXPECT_FALSE(parse_config(empty, &tags, &error));
    EXPECT_EQ(error, "no tags configured");
}

// The arguments after the tag are the seconds elapsed, the reads made before this one and the wall
// clock time. The value follows from these alone, so times can be tried in any order without
// waiting.
TEST(DlgpsimValues, BehavioursFollowTimeAndReads) {
    const TagConfig constant = parse_ok("C LONG 7 constant");
    const TagConfig ramp = parse_ok("R REAL 10 ramp rate=2");
    const TagConfig wrapping = parse_ok("W REAL 8 ramp rate=1 min=0 max=10");
    const TagConfig sine = parse_ok("S REAL 50 sine amplitude=10 period=40");
    const TagConfig counter = parse_ok("N LONG 100 counter step=5");
    const TagConfig wrap_counter = parse_ok("M SHORT 0 counter step=3 min=0 max=10");

    EXPECT_DOUBLE_EQ(evaluate(constant, 1000, 99, 0).number, 7);
    EXPECT_DOUBLE_EQ(evaluate(ramp, 0, 0, 0).number, 10);
    EXPECT_DOUBLE_EQ(evaluate(ramp, 2.5, 0, 0).number, 15);
    EXPECT_DOUBLE_EQ(evaluate(wrapping, 1, 0, 0).number, 9);
    EXPECT_DOUBLE_EQ(evaluate(wrapping, 3, 0, 0).number, 1);  // 11 wraps to 1
    // 8 + 13 = 21 lies two spans of 10 above 1, so wrapping has to take off whole spans and not
    // just one.
    EXPECT_DOUBLE_EQ(evaluate(wrapping, 13, 0, 0).number, 1);
    EXPECT_NEAR(evaluate(sine, 0, 0, 0).number, 50, 1e-9);
    EXPECT_NEAR(evaluate(sine, 10, 0, 0).number, 60, 1e-9);   // a quarter period
    EXPECT_NEAR(evaluate(sine, 30, 0, 0).number, 40, 1e-9);
    EXPECT_DOUBLE_EQ(evaluate(counter, 50, 0, 0).number, 100);
    // 100 + 3 reads * 5 = 115. The 50 seconds play no part in a counter.
    EXPECT_DOUBLE_EQ(evaluate(counter, 50, 3, 0).number, 115);
    EXPECT_DOUBLE_EQ(evaluate(wrap_counter, 0, 4, 0).number, 2);  // 12 wraps to 2

    const TagConfig now = parse_ok("T TIME now constant");
    // A start of now gives the wall clock argument as it is, fraction included; the 5 seconds
    // elapsed are not added.
    EXPECT_DOUBLE_EQ(evaluate(now, 5, 0, 1700000000.25).number, 1700000000.25);
    const Value text = evaluate(parse_ok("A ASCII hello constant"), 5, 5, 0);
    EXPECT_TRUE(text.is_text);
    EXPECT_EQ(text.text, "hello");
}

TEST(DlgpsimValues, DeviceFindsTagsWithoutRegardToCaseAndCountsReads) {
    Device d({parse_ok("Batch.Count LONG 1 counter"), parse_ok("OTHER LONG 0 constant")});
    Tag* t = d.find("BATCH.COUNT  ");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(d.find("batch.count"), t);
    EXPECT_EQ(d.find("BATCH"), nullptr);
    // The first read gives the start value itself, so the value is taken before the read is
    // counted. Without a step the counter moves by 1.
    EXPECT_DOUBLE_EQ(d.read(*t, 0, 0).number, 1);
    EXPECT_DOUBLE_EQ(d.read(*t, 0, 0).number, 2);
    EXPECT_DOUBLE_EQ(d.read(*t, 0, 0).number, 3);
    // Finding a tag is not a read, and the three reads of the counter leave the count of this tag
    // alone.
    EXPECT_EQ(d.find("other")->reads, 0u);
}

// A device of many tags whose names share long prefixes: every tag is found
// by its own name in any case, straight from a request's names block (not
// NUL-terminated, blank-padded), and near misses find nothing.
TEST(DlgpsimValues, ManyTagsAreEachFoundByTheirOwnName) {
    std::vector<TagConfig> tags;
    for (int i = 0; i < 1500; ++i) {
        char name[16];
        // Stored names alternate between lower and upper case, so a lookup that folded only the
        // name asked for would miss half of them.
        std::snprintf(name, sizeof name, i % 2 ? "t%04d" : "T%04d", i);
        tags.push_back(parse_ok(std::string(name) + " LONG " + std::to_string(i) + " constant"));
    }
    Device d(tags);
    ASSERT_EQ(d.size(), 1500u);
    for (int i = 0; i < 1500; ++i) {
        char block[8];
        std::snprintf(block, sizeof block, "t%04d  ", i);  // padded, cut before its NUL below
        Tag* t = d.find(block, 7);
        ASSERT_NE(t, nullptr) << i;
        EXPECT_DOUBLE_EQ(t->config.start, i) << i;
        // Now the length ends the name right after its digits, with no blank inside it. The same
        // tag must come back for both lengths and both cases.
        block[0] = 'T';
        EXPECT_EQ(d.find(block, 5), t) << i;
    }
    // The misses are an empty name, names too short or too long by a character, the number after
    // the last tag, a leading blank, which is not stripped, and another first letter.
    for (const char* miss : {"", "T", "T000", "T00000", "T1500", "T0001X", " T0001", "U0001"})
        EXPECT_EQ(d.find(miss), nullptr) << miss;
    // A later tag of an equal name takes the place of the earlier one.
    Device twice({parse_ok("A LONG 1 constant"), parse_ok("a LONG 2 constant")});
    EXPECT_DOUBLE_EQ(twice.find("A")->config.start, 2);
}

// T must have the size that encode writes for the type code: float for 1, int16_t for 2, int32_t
// for 4, double for 5. The numeric types take the default length of 0; ASCII does not.
template <class T>
T decoded(const Value& v, int type, int32_t length = 0) {
    uint8_t buf[64] = {};
    EXPECT_TRUE(encode(v, type, length, buf));
    T out;
    std::memcpy(&out, buf, sizeof out);
    return out;
}

Value number(double d) {
    Value v;
    v.number = d;
    return v;
}

TEST(DlgpsimValues, ValuesConvertToTheRequestedType) {
    EXPECT_FLOAT_EQ(decoded<float>(number(2.5), 1), 2.5f);
    EXPECT_EQ(decoded<int32_t>(number(2.5), 4), 3);       // rounded
    EXPECT_EQ(decoded<int32_t>(number(-2.5), 4), -3);
    EXPECT_EQ(decoded<int32_t>(number(1e12), 4), INT32_MAX);
    // Values outside the range stop at its edge; plain narrowing would turn 40000 into -25536.
    EXPECT_EQ(decoded<int16_t>(number(40000), 2), INT16_MAX);
    EXPECT_EQ(decoded<int16_t>(number(-40000), 2), INT16_MIN);
    EXPECT_DOUBLE_EQ(decoded<double>(number(0.1), 5), 0.1);

    uint32_t ts[2];
    uint8_t buf[8];
    ASSERT_TRUE(encode(number(1700000000.9996), 6, 8, buf));
    std::memcpy(ts, buf, 8);
    EXPECT_EQ(ts[0], 0u);  // milliseconds first: .9996 rounds up to the next second
    EXPECT_EQ(ts[1], 1700000001u);
    ASSERT_TRUE(encode(number(5.25), 6, 8, buf));
    std::memcpy(ts, buf, 8);
    EXPECT_EQ(ts[0], 250u);
    EXPECT_EQ(ts[1], 5u);

    Value text;
    text.is_text = true;
    text.text = "Reactor";
    char ascii[8];
    // A text that fills its field gets no NUL, so the result is compared by length and not as a C
    // string.
    ASSERT_TRUE(encode(text, 3, 4, reinterpret_cast<uint8_t*>(ascii)));
    EXPECT_EQ(std::string(ascii, 4), "Reac");  // cut to the field
    ASSERT_TRUE(encode(text, 3, 8, reinterpret_cast<uint8_t*>(ascii)));
    EXPECT_EQ(std::string(ascii, 8), std::string("Reactor\0", 8));  // NUL-padded
    ASSERT_TRUE(encode(number(42.5), 3, 8, reinterpret_cast<uint8_t*>(ascii)));
    EXPECT_STREQ(ascii, "42.5");
    // encode still succeeds here and writes 0. Whether a text has a number at all is told by
    // converts_to, so a caller that must tell a real 0 apart has to ask it.
    EXPECT_EQ(decoded<int32_t>(text, 4), 0);  // text that is no number
    text.text = "17";
    EXPECT_EQ(decoded<int32_t>(text, 4), 17);

    // A text that is a number converts to every type, any other only to ASCII.
    EXPECT_TRUE(converts_to(text, 1));
    text.text = "Reactor";
    for (int type : {1, 2, 4, 5, 6}) EXPECT_FALSE(converts_to(text, type)) << type;
    EXPECT_TRUE(converts_to(text, 3));
    EXPECT_TRUE(converts_to(number(1), 1));

    uint8_t scratch[8];
    EXPECT_FALSE(encode(number(1), 7, 4, scratch));  // STRUCT is no scalar
    EXPECT_FALSE(encode(number(1), 3, 0, scratch));  // ASCII needs a length
}

// LONG values round half away from zero and saturate: the edges of the
// rounding and of the range, and the largest double below one half.
TEST(DlgpsimValues, LongRoundingMatchesLroundAtItsEdges) {
    // Adding 0.5 and truncating fails here: the sum rounds up to 1.0 in double arithmetic, while
    // the right answer is 0.
    const double near_half = std::nextafter(0.5, 0.0);
    // All of these round to a value within int32_t, so lround can serve as the reference. The
    // quotient is just under 1073741824, and 2147483646.5 rounds exactly onto INT32_MAX.
    const double cases[] = {0.0,        -0.0,          0.5,           -0.5,          1.5,
                            -1.5,       2.4999,        -2.5001,       near_half,     -near_half,
                            4503599627370495.5 / 4194304.0,           1073741823.5,  -1073741824.5,
                            2147483646.5, 2147483646.49, -2147483647.5, -2147483647.49, 123456.75};
    for (double v : cases) EXPECT_EQ(to_long(v), static_cast<int32_t>(std::lround(v))) << v;
    // These are checked against written results, because lround gives no defined value for NaN or
    // 1e300. NaN becomes 0, and 2147483646.9 reaches INT32_MAX by rounding alone.
    const struct {
        double v;
        int32_t want;
    } saturated[] = {{2147483647.0, INT32_MAX}, {1e300, INT32_MAX},       {-2147483648.0, INT32_MIN},
                     {-1e300, INT32_MIN},       {std::nan(""), 0},         {2147483646.9, INT32_MAX}};
    for (const auto& c : saturated) EXPECT_EQ(to_long(c.v), c.want) << c.v;
}

}  // namespace
}  // namespace dlgpsim
