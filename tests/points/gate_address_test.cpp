/*
 * Tests the gate address parser: SingleAddressParser reached through a VpiRequest that carries an
 * AddressParseRecord, Parse called directly, the ConvertAddress and IsDecimalAddress helpers, and
 * the kAllowedCharacters table. The AddressParser fixture fills the record and four trailing words
 * with 0xA5, so any write outside the five output words or the gate type shows up as a changed
 * marker. Each Verdict case lists the address, the gate type, the expected result, the expected
 * output words and the expected trace lines. GuardedText puts a string against an inaccessible
 * page, so reading past its NUL or past 32 characters crashes the test.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/records.h"
#include "points/gate_address.h"
#include "testing/case_name.h"
#include "testing/trace_recorder.h"

namespace {

// A 0xA5 byte repeated four times, so every word that SetUp's memset filled and the parser left
// alone reads back as this value.
constexpr std::uint32_t kMarker = 0xA5A5A5A5u;
// Expected in outWord28 and outWord32 once an address is accepted.
constexpr std::uint32_t kAllOnes = 0xFFFFFFFFu;

// A text that ends right before a page nobody may touch: reading one byte
// past it, or past its NUL, crashes the test. Check Ok() before use.
class GuardedText {
  public:
    // Maps two pages and makes the second one inaccessible; if mmap or mprotect fails, Ok() stays
    // false.
    GuardedText() {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* area =
            mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED) {
            return;
        }
        base_ = static_cast<char*>(area);
        // guarded_ is true only when the second page really became inaccessible; without that the
        // crash checks would prove nothing.
        guarded_ = mprotect(base_ + page_, page_, PROT_NONE) == 0;
    }
    ~GuardedText() {
        if (base_ != nullptr) {
            // Unmaps both pages, including the protected one, and does so only when mmap
            // succeeded.
            munmap(base_, 2 * page_);
        }
    }
    bool Ok() const { return guarded_; }
    GuardedText(const GuardedText&) = delete;
    GuardedText& operator=(const GuardedText&) = delete;

    // The bytes as given (no NUL added) placed so their last byte is the
    // last readable one.
    const char* Place(const std::string& bytes) {
        // Places the bytes so they end at the page boundary; with a 4096-byte page and 10 bytes
        // they fill offsets 4086 to 4095. The caller must have checked Ok() and must pass no more
        // than one page of bytes.
        char* start = base_ + page_ - bytes.size();
        std::memcpy(start, bytes.data(), bytes.size());
        return start;
    }

  private:
    std::size_t page_ = 0;
    char* base_ = nullptr;
    bool guarded_ = false;
};

class AddressParser : public ::testing::Test {
  protected:
    // after[] sits right behind the record, so a write that runs past the record lands in marker
    // words.
    struct Guarded {
        AddressParseRecord record;
        std::uint32_t after[4];
    };

    // Every byte of the record gets 0xA5, including address and gateType; ParseThroughHandler
    // overwrites those two before each call.
    void SetUp() override { std::memset(&area, 0xA5, sizeof area); }

    std::uint32_t ParseThroughHandler(const char* address, std::uint32_t gateType) {
        area.record.address = address;
        area.record.gateType = gateType;
        // The channel is null; the record is passed as the last field and is the only input these
        // tests give.
        VpiRequest request{nullptr, 3, 0, 0, &area.record};
        return SingleAddressParser(&request);
    }

    // Same order as kWords101 and kWords104, so a whole vector compare checks all five outputs at
    // once.
    std::vector<std::uint32_t> OutputWords() const {
        return {area.record.outWord16, area.record.functionDigit, area.record.outWord24,
                area.record.outWord28, area.record.outWord32};
    }

    // The record's unused words and the four trailing words must still hold the marker after any
    // call.
    bool RestUntouched() const {
        return area.record.unused4 == kMarker && area.record.unused12 == kMarker &&
               area.after[0] == kMarker && area.after[1] == kMarker && area.after[2] == kMarker &&
               area.after[3] == kMarker;
    }

    Guarded area;
    TraceRecorder trace;
};

// One parameterized case; when words is empty, all five output words must still be kMarker.
struct Verdict {
    const char* name;
    const char* address;
    std::uint32_t gateType;
    std::uint32_t result;
    std::vector<std::uint32_t> words;  // empty: left as they were
    std::vector<TraceLine> lines;
};

// The second word is the function's last digit: 1 for function 101 and 4 for 104.
const std::vector<std::uint32_t> kWords101{1, 1, 1, kAllOnes, kAllOnes};
const std::vector<std::uint32_t> kWords104{1, 4, 1, kAllOnes, kAllOnes};
// The only trace line a gate-type refusal produces.
const TraceLine kDigital = Trace("RUVAZI> SingleParse() Gate type should be DIGITAL");

// position is zero-based, so "01-101_05" gives 2, the index of the dash.
TraceLine Illegal(int position, const std::string& text) {
    return Trace("RUVAZI> Parse() Illegal character " + std::to_string(position) + " in '" + text +
                 "'");
}

TraceLine WrongLength(const std::string& text) {
    return Trace("RUVAZI> Parse() wrong length address string '" + text + "'");
}

class AddressVerdict : public AddressParser, public ::testing::WithParamInterface<Verdict> {};

// Checks the result, the output words, an unchanged gateType, the untouched rest and the exact
// trace.
TEST_P(AddressVerdict, AsTheSyntaxAndGateTypeSay) {
    const Verdict& c = GetParam();
    EXPECT_EQ(ParseThroughHandler(c.address, c.gateType), c.result);
    if (c.words.empty()) {
        EXPECT_EQ(OutputWords(), std::vector<std::uint32_t>(5, kMarker));
    } else {
        EXPECT_EQ(OutputWords(), c.words);
    }
    // The parser compares gateType but must not change it.
    EXPECT_EQ(area.record.gateType, c.gateType);
    EXPECT_TRUE(RestUntouched());
    EXPECT_EQ(trace.Lines(), c.lines);
}

// In every accepted case, function 101 comes with gate type 6 and 104 with gate type 0. The slave
// may be upper-case hex, the equipment only decimal, and no trace line is written.
INSTANTIATE_TEST_SUITE_P(Accepted, AddressVerdict,
                         ::testing::Values(Verdict{"Function101", "01_101_05", 6, 0, kWords101, {}},
                                           Verdict{"Function104", "99_104_00", 0, 0, kWords104, {}},
                                           Verdict{"HexSlaveFF", "FF_101_05", 6, 0, kWords101, {}},
                                           Verdict{"HexSlaveA0", "A0_104_99", 0, 0, kWords104, {}},
                                           Verdict{"HexSlave3F", "3F_104_00", 0, 0, kWords104, {}}),
                         ByCaseName());

// Gate-type refusals come after the words are written; the type is
// compared as a whole word.
INSTANTIATE_TEST_SUITE_P(
    WrongGateType, AddressVerdict,
    ::testing::Values(
        Verdict{"Function101OnType0", "01_101_05", 0, 1, kWords101, {kDigital}},
        Verdict{"Function104OnType6", "01_104_05", 6, 1, kWords104, {kDigital}},
        Verdict{"Function101OnType0x106", "01_101_05", 0x106, 1, kWords101, {kDigital}},
        Verdict{"Function104OnType0x100", "01_104_05", 0x100, 1, kWords104, {kDigital}}),
    ByCaseName());

// Syntax refusals: the first offending position, words untouched.
INSTANTIATE_TEST_SUITE_P(
    BadSyntax, AddressVerdict,
    ::testing::Values(
        Verdict{"LetterInSlave", "G1_101_05", 6, 1, {}, {Illegal(0, "G1_101_05")}},
        Verdict{"LowerCaseHexInSlave", "0a_101_05", 6, 1, {}, {Illegal(1, "0a_101_05")}},
        Verdict{"DashAsFirstSeparator", "01-101_05", 6, 1, {}, {Illegal(2, "01-101_05")}},
        Verdict{"FunctionNotStartingWith1", "01_001_05", 6, 1, {}, {Illegal(3, "01_001_05")}},
        Verdict{"FunctionMiddleDigitNot0", "01_111_05", 6, 1, {}, {Illegal(4, "01_111_05")}},
        Verdict{"FunctionEndingIn2", "01_102_05", 6, 1, {}, {Illegal(5, "01_102_05")}},
        Verdict{"DashAsSecondSeparator", "01_101-05", 6, 1, {}, {Illegal(6, "01_101-05")}},
        Verdict{"HexInEquipment", "01_101_A5", 6, 1, {}, {Illegal(7, "01_101_A5")}},
        Verdict{"LetterEndingEquipment", "01_101_0X", 6, 1, {}, {Illegal(8, "01_101_0X")}},
        Verdict{"SeveralWrongShowsTheFirst", "0a-1x1_0X", 6, 1, {}, {Illegal(1, "0a-1x1_0X")}},
        Verdict{"EightCharacters", "01_101_5", 6, 1, {}, {WrongLength("01_101_5")}},
        Verdict{"TrailingBlank", "01_101_05 ", 6, 1, {}, {WrongLength("01_101_05 ")}},
        Verdict{"Empty", "", 6, 1, {}, {WrongLength("")}}),
    ByCaseName());

TEST_F(AddressParser, LongTextIsRefusedShowingAtMost31Characters) {
    const std::string text(200, '7');
    EXPECT_EQ(ParseThroughHandler(text.c_str(), 6), 1u);
    EXPECT_EQ(trace.Lines(), std::vector<TraceLine>{WrongLength(std::string(31, '7'))});
    EXPECT_EQ(OutputWords(), std::vector<std::uint32_t>(5, kMarker));
    EXPECT_TRUE(RestUntouched());
    EXPECT_EQ(text, std::string(200, '7'));
}

// A 32-character text with no NUL makes the parser stop on its own limit, because a 33rd read
// would hit the guard page.
TEST_F(AddressParser, NeverReadsPastTheNulOrPast32Characters) {
    GuardedText guarded;
    ASSERT_TRUE(guarded.Ok());
    // 32 characters and no NUL within reach: refused on its length.
    EXPECT_EQ(ParseThroughHandler(guarded.Place(std::string(32, 'A')), 6), 1u);
    // A short text whose NUL is the last readable byte.
    EXPECT_EQ(ParseThroughHandler(guarded.Place(std::string("01_10\0", 6)), 6), 1u);
    // A good address ending right at the guard.
    EXPECT_EQ(ParseThroughHandler(guarded.Place(std::string("01_101_05\0", 10)), 6), 0u);
    // The accepted third address adds no trace line, so exactly the two length refusals are
    // expected.
    EXPECT_EQ(trace.Lines(),
              (std::vector<TraceLine>{WrongLength(std::string(31, 'A')), WrongLength("01_10")}));
}

// A null record and a null address reached through the request both log the SingleAddressParser
// message; Parse called directly logs its own message.
TEST_F(AddressParser, MissingRecordOrAddressIsRefused) {
    VpiRequest noRecord{nullptr, 3, 0, 0, nullptr};
    EXPECT_EQ(SingleAddressParser(&noRecord), 1u);
    EXPECT_EQ(ParseThroughHandler(nullptr, 6), 1u);
    // Neither refusal may write any output word.
    EXPECT_EQ(OutputWords(), std::vector<std::uint32_t>(5, kMarker));
    area.record.address = nullptr;
    EXPECT_EQ(Parse(&area.record), 1u);
    EXPECT_EQ(trace.Lines(), (std::vector<TraceLine>{
                                 Trace("RUVAZI> SingleAddressParser() called without its record"),
                                 Trace("RUVAZI> SingleAddressParser() called without its record"),
                                 Trace("RUVAZI> Parse() called without its record")}));
}

// Positions 0 and 1 take upper-case hex, 2 and 6 take an underscore, 3 to 5 take the function 101
// or 104, and 7 and 8 take decimal digits; the expected table has nine entries.
TEST(AllowedCharacters, OneSetPerPosition) {
    const std::vector<std::string> expected = {
        "0123456789ABCDEF", "0123456789ABCDEF", "_", "1", "0", "14", "_",
        "0123456789",       "0123456789",
    };
    for (std::size_t i = 0; i < kGateAddressLength; ++i) {
        EXPECT_EQ(kAllowedCharacters[i], expected[i]) << "position " << i;
    }
}

// fields is the count ConvertAddress is expected to return.
struct Conversion {
    const char* text;
    std::uint32_t fields;
    GateNumbers numbers;
};

// The numbers start at 77, so the zeros expected where fewer than three fields convert show that
// ConvertAddress clears all three before it scans.
TEST(AddressConversion, ScansTheFirstNineCharactersAsDecimalFields) {
    const std::vector<Conversion> cases = {
        {"01_101_03", 3, {1, 101, 3}},
        {"99_104_00", 3, {99, 104, 0}},
        {"10_101_05", 3, {10, 101, 5}},
        {"07_101_12", 3, {7, 101, 12}},
        {"01_101_0345", 3, {1, 101, 3}},  // what follows the 9th character is ignored
        {"01_101_5", 3, {1, 101, 5}},
        // Letters stop the scan: nothing, or the first digit alone.
        {"FF_101_05", 0, {0, 0, 0}},
        {"A0_104_99", 0, {0, 0, 0}},
        {"0A_101_05", 1, {0, 0, 0}},
        {"1A_101_05", 1, {1, 0, 0}},
        {"", 0, {0, 0, 0}},
        // The scan's own leniency: blanks before a field, signs.
        {" 1_101_05", 3, {1, 101, 5}},
        {"+1_101_05", 3, {1, 101, 5}},
    };
    for (const Conversion& c : cases) {
        SCOPED_TRACE(c.text);
        // Reset for every case so that one case's values cannot carry over into the next.
        GateNumbers numbers{77, 77, 77};
        EXPECT_EQ(ConvertAddress(c.text, &numbers), c.fields);
        EXPECT_EQ(numbers.slave, c.numbers.slave);
        EXPECT_EQ(numbers.function, c.numbers.function);
        EXPECT_EQ(numbers.equipment, c.numbers.equipment);
    }
}

// With the NUL as the last readable byte, "01_1" gives two fields, slave 1 and function 1, and
// never touches the guard page.
TEST(AddressConversion, StopsAtTheNul) {
    GuardedText guarded;
    ASSERT_TRUE(guarded.Ok());
    GateNumbers numbers{};
    EXPECT_EQ(ConvertAddress(guarded.Place(std::string("01_1\0", 5)), &numbers), 2u);
    EXPECT_EQ(numbers.function, 1u);
    EXPECT_FALSE(IsDecimalAddress(guarded.Place(std::string("01_10\0", 6))));
    EXPECT_TRUE(IsDecimalAddress(guarded.Place(std::string("01_101_05\0", 10))));
}

// The decimal shape is digits at every position except 2 and 6, which hold underscores; characters
// after the ninth are not checked, so "01_101_05X" passes.
TEST(AddressConversion, OnlyDecimalShapesConvert) {
    for (const char* text : {"01_101_03", "00_000_00", "99_999_99", "01_101_05X"}) {
        EXPECT_TRUE(IsDecimalAddress(text)) << text;
    }
    for (const char* text : {"0A_101_05", "FF_101_05", " 1_101_05", "+1_101_05", "01_101_5",
                             "01-101_05", "01_1O1_05", "01_101_-5", ""}) {
        EXPECT_FALSE(IsDecimalAddress(text)) << text;
    }
}

}  // namespace
