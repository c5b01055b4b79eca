// The real driver (the module on the POSIX serial layer) against the
// vezivadu-sim program over a pseudo-terminal: every reply fault with the
// trace the driver must write, the seeded mix, record and replay, the
// recorded session kept in the repository, a hang-up, and the unit's rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/vpi_main.h"
#include "link/startup.h"
#include "points/gate_records.h"
#include "testing/host_channel.h"
#include "testing/trace_recorder.h"
#include "tests/sim/sim_process.h"

#ifndef VEZIVADU_SIM_DATA
#error "VEZIVADU_SIM_DATA must name tests/sim/data"
#endif

namespace {

using Texts = std::vector<std::string>;

// The three address lines the driver writes at the start of every read of "01_101_03"; each
// expected trace in this file begins with them, and they are not written again before a retry.
const Texts kAddressLines = {"RUVAZI> Numero d'esclave    : 1", "RUVAZI> Numero de fonction  : 101",
                             "RUVAZI> Numero d'equipement : 3"};
// The request line for that address; it appears once per attempt, so a first attempt that fails
// puts it in the trace twice.
const std::string kEmission = "RUVAZI> Emission ff 06 01 65 3c 03 55";
// The clean reply and the value line it yields; 2a is the 42 given with "--gate 01_101_03=42",
// written in hexadecimal.
const std::string kGoodReply = "RUVAZI> Recep. : ff 07 f0 65 01 03 2a 76";
const std::string kGoodValue = "RUVAZI> Valeur lue : 2a, MemType : 1";
// What the reply area holds when nothing arrived after ColdStart's frames.
const std::string kNothing = "RUVAZI> Recep. : 55 00 fd 00 00 00 00 00";
// The start-byte complaint that follows kNothing whenever no reply came: silence, delay and
// hang-up traces all show the pair.
const std::string kNothingStart = "RUVAZI> Mauvais caractere de debut de trame, a: ff, r: 55";

// The retry line, numbered from 1; its address text is fixed, so it only matches reads of
// "01_101_03".
std::string Retry(int attempt) {
    return "RUVAZI> DoRead() error receiving data, retry " + std::to_string(attempt) +
           " '01_101_03'";
}

// Concatenates the parts in order, so expected traces are built as prefix, fault lines, then clean
// tail; an empty part adds nothing.
Texts Join(std::initializer_list<Texts> parts) {
    Texts all;
    for (const Texts& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Each test owns one driver channel and one trace recorder; Sim must run before Start, because
// Start opens port_, which only Sim sets.
class DriverOnSim : public ::testing::Test {
  protected:
    void SetUp() override { vpiEnded = 0; }
    // The channel is closed only while vpiEnded is still zero and a handle is open; the counter is
    // then reset so the next test starts from zero as well.
    void TearDown() override {
        if (vpiEnded == 0 && host_.Handle() != nullptr) {
            host_.Close();
        }
        vpiEnded = 0;
    }

    // Starts the simulator on a fresh short link; the test fails when it
    // does not come up.
    std::unique_ptr<SimProcess> Sim(std::vector<std::string> args) {
        // Each call picks a new link path, so a second Sim in one test moves port_ to the new
        // link; the "--link" pair goes ahead of the test's own flags.
        port_ = FreeShortPath();
        args.insert(args.begin(), {"--link", port_});
        auto sim = std::make_unique<SimProcess>(args);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions
        // returning void; a simulator that did not come up makes the following Start fail instead.
        EXPECT_TRUE(sim->WaitServing()) << sim->Err();
        return sim;
    }

    std::uint32_t Call(std::uint32_t code, void* record) { return host_.Call(code, record); }

    // ColdStart on the simulator's link; the trace is cleared afterwards.
    std::uint32_t Start(std::uint32_t readTimeout) {
        // Clearing here drops ColdStart's own lines, so every expected trace starts at the first
        // request.
        const std::uint32_t result = host_.Start(port_, readTimeout);
        trace_.Clear();
        return result;
    }

    std::uint32_t Read(const char* address, std::uint16_t* value) {
        return host_.Read(address, value);
    }
    std::uint32_t Write(const char* address, std::uint16_t value) {
        return host_.Write(address, value);
    }

    // A short session touching reads, a write and its read-back.
    Texts Session() {
        // The results are ignored: callers compare only the trace, which holds everything since
        // the last Clear, across two runs of the same fault script.
        std::uint16_t value = 0;
        Read("01_101_03", &value);
        Write("01_101_01", 7);
        Read("01_101_01", &value);
        Read("02_104_07", &value);
        Read("01_101_03", &value);
        return trace_.Texts();
    }

    // The driver under test; the tests reach it only through these wrappers and Call.
    HostChannel host_;
    // Collects the driver's trace lines, in order, until cleared.
    TraceRecorder trace_;
    // Path of the current link, set by Sim and used by Start and readlink.
    std::string port_;
};

// One fault on the first reply, then a clean one: the trace of the first
// attempt, and whether the driver needed a second.
struct FaultCase {
    // Also the test name, so it must stay a valid identifier: underscores, no dashes.
    const char* name;
    // Extra simulator flags, appended after the gate flags.
    std::vector<std::string> args;
    // Read time-out handed to Start; the delay case needs a larger one than the rest.
    std::uint32_t readTimeout;
    Texts firstAttempt;  // after the request line; empty: the first attempt succeeds
};

// gtest prints the parameter with this, so failures show the case name only.
void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name;
}

class FaultThroughDriver : public DriverOnSim, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultThroughDriver, FirstReplyFaultedThenTheDriverRecovers) {
    const FaultCase& c = GetParam();
    std::vector<std::string> args = {"--gate", "01_101_03=42"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto sim = Sim(args);
    ASSERT_EQ(Start(c.readTimeout), kResultDone);

    std::uint16_t value = 0;
    EXPECT_EQ(Read("01_101_03", &value), kResultDone);
    EXPECT_EQ(value, 42);
    // Worked example for silence: 3 address lines, the emission, the 3 first-attempt lines, a
    // second emission, then reply and value, ten lines in all.
    Texts expected = Join({kAddressLines, {kEmission}});
    // An empty first attempt means a single emission; split and duplicate must look exactly like a
    // clean read.
    if (!c.firstAttempt.empty()) {
        expected = Join({expected, c.firstAttempt, {kEmission}});
    }
    expected = Join({expected, {kGoodReply, kGoodValue}});
    EXPECT_EQ(trace_.Texts(), expected) << sim->Err();
    // A second read finds a clean line: whatever the fault left was drained.
    trace_.Clear();
    EXPECT_EQ(Read("01_101_03", &value), kResultDone);
    EXPECT_EQ(trace_.Texts(), Join({kAddressLines, {kEmission, kGoodReply, kGoodValue}}));
}

// The "#1" suffix puts each fault on the first reply only, so the retry meets a clean reply; the
// lambda turns each case's name into the test name.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, FaultThroughDriver,
    ::testing::Values(
        FaultCase{"silence", {"--fault", "silence#1"}, 20, {kNothing, kNothingStart, Retry(1)}},
        // Late beyond the first attempt's 1 s, in time for the second.
        FaultCase{"delay", {"--fault", "delay=1500#1"}, 100, {kNothing, kNothingStart, Retry(1)}},
        // Two halves 50 ms apart are still one reply within the time-out.
        FaultCase{"split", {"--fault", "split=50#1"}, 50, {}},
        FaultCase{"truncate",
                  {"--fault", "truncate=7#1"},
                  20,
                  {"RUVAZI> Recep. : ff 07 f0 65 01 03 2a 00",
                   "RUVAZI> Nombre de caracteres recus insuffisant"}},
        FaultCase{"bad_start",
                  {"--fault", "bad-start#1"},
                  20,
                  {"RUVAZI> Recep. : fe 07 f0 65 01 03 2a 76",
                   "RUVAZI> Mauvais caractere de debut de trame, a: ff, r: fe", Retry(1)}},
        FaultCase{"bad_length",
                  {"--fault", "bad-length#1"},
                  20,
                  {"RUVAZI> Recep. : ff 06 f0 65 01 03 2a 77",
                   "RUVAZI> Mauvais code de retour, a: OxO7, r: 6", Retry(1)}},
        FaultCase{"bad_f0",
                  {"--fault", "bad-f0#1"},
                  20,
                  {"RUVAZI> Recep. : ff 07 f1 65 01 03 2a 75",
                   "RUVAZI> Mauvais code de retour, a: OxF0, r: f1", Retry(1)}},
        FaultCase{"bad_function",
                  {"--fault", "bad-function#1"},
                  20,
                  {"RUVAZI> Recep. : ff 07 f0 68 01 03 2a 73",
                   "RUVAZI> Mauvais code fonction, a: 65, r: 68", Retry(1)}},
        FaultCase{"bad_equipment",
                  {"--fault", "bad-equipment#1"},
                  20,
                  {"RUVAZI> Recep. : ff 07 f0 65 01 04 2a 75",
                   "RUVAZI> Mauvais code de retour, a: 3, r: 4", Retry(1)}},
        FaultCase{"corrupt_value",
                  {"--fault", "corrupt-value#1"},
                  20,
                  {"RUVAZI> Recep. : ff 07 f0 65 01 03 3a 76",
                   "RUVAZI> Mauvais checksum, a: 66, r: 76", Retry(1)}},
        FaultCase{"bad_checksum",
                  {"--fault", "bad-checksum#1"},
                  20,
                  {"RUVAZI> Recep. : ff 07 f0 65 01 03 2a 77",
                   "RUVAZI> Mauvais checksum, a: 76, r: 77", Retry(1)}},
        FaultCase{"garbage",
                  {"--fault", "garbage=3#1"},
                  20,
                  {"RUVAZI> Recep. : 00 55 aa ff 07 f0 65 01",
                   "RUVAZI> Mauvais caractere de debut de trame, a: ff, r: 0", Retry(1)}},
        // The second copy waits in the input queue; the next drain drops it.
        FaultCase{"duplicate", {"--fault", "duplicate#1"}, 20, {}}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

// With every reply corrupted the read fails and leaves 0xBEEF in value instead of the zero it
// held; four checksum lines mean four attempts, each with the same corrupted value byte as the
// corrupt_value case.
TEST_F(DriverOnSim, CorruptEveryReplyNeverGivesAValue) {
    auto sim = Sim({"--gate", "01_101_03=42", "--corrupt-every", "1"});
    ASSERT_EQ(Start(10), kResultDone);
    std::uint16_t value = 0;
    EXPECT_EQ(Read("01_101_03", &value), kResultFailed);
    EXPECT_EQ(value, 0xBEEF);
    const Texts texts = trace_.Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "RUVAZI> Mauvais checksum, a: 66, r: 76"), 4);
}

// The hang-up comes on the first reply, so the read fails after a silent first attempt; the
// simulator then serves on a new device, the link path is pointed at it, and kReOpenCom lets the
// next read succeed.
TEST_F(DriverOnSim, HangupClosesTheLineAndTheLinkFollowsTheNewLine) {
    auto sim = Sim({"--gate", "01_101_03=42", "--fault", "hangup=300#1"});
    const std::string first = sim->Device();
    ASSERT_EQ(Start(20), kResultDone);
    std::uint16_t value = 0;
    EXPECT_EQ(Read("01_101_03", &value), kResultFailed);
    const Texts texts = trace_.Texts();
    // Only the first six lines and the last are fixed; the retries in between are not checked.
    ASSERT_GE(texts.size(), 6u);
    EXPECT_EQ(Texts(texts.begin(), texts.begin() + 6),
              Join({kAddressLines, {kEmission, kNothing, kNothingStart}}));
    // rfind with position 0 tests for a prefix: it returns 0 only when the line starts with the
    // text.
    EXPECT_EQ(texts.back().rfind("RUVAZI> DoRead() error", 0), 0u) << texts.back();

    ASSERT_TRUE(sim->WaitServing(2)) << sim->Out();
    EXPECT_NE(sim->Device(), first);
    // readlink writes no terminating zero; the zeroed buffer and the size less one keep one.
    char target[64] = {};
    ASSERT_GT(readlink(port_.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), sim->Device());
    EXPECT_EQ(Call(function_code::kReOpenCom, nullptr), kResultDone);
    EXPECT_EQ(Read("01_101_03", &value), kResultDone);
    EXPECT_EQ(value, 42);
}

// The kinds leave out silence, delay, split, truncate, duplicate and hang-up; each run starts a
// fresh simulator on a new link, and seeds 7, 7 and 8 must give equal, equal and different traces.
TEST_F(DriverOnSim, SeededMixIsReproducibleFromItsSeed) {
    const std::vector<std::string> mix = {
        "--faults", "0.5", "--fault-kinds",
        "bad-start,bad-length,bad-f0,bad-function,bad-equipment,corrupt-value,bad-checksum,garbage",
        "--seed"};
    auto run = [&](const std::string& seed) {
        std::vector<std::string> args = mix;
        args.push_back(seed);
        auto sim = Sim(args);
        EXPECT_EQ(Start(20), kResultDone);
        Texts texts = Session();
        // Closing here lets the next run's Start open its new link; the trace is then cleared so
        // the next run's Session starts empty.
        Call(function_code::kCloseCom, nullptr);
        trace_.Clear();
        return texts;
    };
    const Texts first = run("7");
    EXPECT_EQ(run("7"), first);
    EXPECT_NE(run("8"), first);
    // The mix did put faults on the line.
    EXPECT_NE(std::find(first.begin(), first.end(), Retry(1)), first.end());
}

// Faults sit on replies 2, 4 and 5; the replay simulator gets no fault flags, so an equal trace
// means the recording kept the faulted bytes.
TEST_F(DriverOnSim, RecordThenReplayGivesTheSameTrace) {
    ScratchFolder folder;
    const std::string recording = folder.Path() + "/unit.rec";
    Texts recorded;
    {
        auto sim = Sim({"--record", recording, "--fault", "bad-checksum#2", "--fault", "silence#4",
                        "--fault", "split=30#5"});
        ASSERT_EQ(Start(20), kResultDone);
        recorded = Session();
        Call(function_code::kCloseCom, nullptr);
    }
    // The recording must hold the driver's request bytes as a "master" line.
    ASSERT_NE(ReadFile(recording).find("master  ff 06 01 65 3c 03 55"), std::string::npos)
        << ReadFile(recording);
    // Cleared before the replay so its Session returns only its own lines.
    trace_.Clear();
    auto replay = Sim({"--replay", recording});
    ASSERT_EQ(Start(20), kResultDone);
    EXPECT_EQ(Session(), recorded) << replay->Err();
}

TEST_F(DriverOnSim, TheRecordedFieldSessionReplaysWithItsTrace) {
    const std::string data = VEZIVADU_SIM_DATA;
    auto replay = Sim({"--replay", data + "/field_session.rec"});
    ASSERT_EQ(Start(20), kResultDone);
    const Texts texts = Session();
    std::string expected = ReadFile(data + "/field_session.trace");
    std::string actual;
    // A newline after each line, so the stored trace must end with one and hold exactly one line
    // per trace entry.
    for (const std::string& line : texts) {
        actual += line + "\n";
    }
    EXPECT_EQ(actual, expected) << replay->Err();
}

// The unit's rules as the driver sees them.
TEST_F(DriverOnSim, ServesOnlyItsSlavesAndGatesAndWritesOnlyFunction101) {
    // "--slave 3" adds a slave with no gates; slave 1's gates come from the two "--gate" flags.
    auto sim = Sim({"--slave", "3", "--gate", "01_101_03=42", "--gate", "01_104_02=9"});
    ASSERT_EQ(Start(10), kResultDone);
    std::uint16_t value = 0;
    EXPECT_EQ(Read("01_101_03", &value), kResultDone);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(Read("01_104_02", &value), kResultDone);
    EXPECT_EQ(value, 9);
    EXPECT_EQ(Read("04_101_03", &value), kResultFailed);  // slave 4 is not served
    EXPECT_EQ(Read("01_101_04", &value), kResultFailed);  // gate unknown on slave 1
    EXPECT_EQ(Read("03_101_01", &value), kResultFailed);  // slave 3 has no gates
    // Only the low byte of 0x105 is kept, so the read-back gives 5.
    EXPECT_EQ(Write("01_101_03", 0x105), kResultDone);
    EXPECT_EQ(Read("01_101_03", &value), kResultDone);
    EXPECT_EQ(value, 5);
}

TEST_F(DriverOnSim, UnknownGatesReadZeroWhenAsked) {
    // With "--unknown-gates zero" any gate on a served slave reads zero and keeps what is written;
    // unserved slave 4 still fails.
    auto sim = Sim({"--slave", "3", "--unknown-gates", "zero"});
    ASSERT_EQ(Start(10), kResultDone);
    std::uint16_t value = 0;
    EXPECT_EQ(Read("03_101_07", &value), kResultDone);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(Write("03_101_07", 77), kResultDone);
    EXPECT_EQ(Read("03_101_07", &value), kResultDone);
    EXPECT_EQ(value, 77);
    EXPECT_EQ(Read("04_101_07", &value), kResultFailed);
}

TEST_F(DriverOnSim, DefaultGatesServeTheDemonstrationSet) {
    // No flags: the built-in gates give 230 and 200, while "03_101_01" fails.
    auto sim = Sim({});
    ASSERT_EQ(Start(10), kResultDone);
    std::uint16_t value = 0;
    EXPECT_EQ(Read("01_104_01", &value), kResultDone);
    EXPECT_EQ(value, 230);
    EXPECT_EQ(Read("02_104_07", &value), kResultDone);
    EXPECT_EQ(value, 200);
    EXPECT_EQ(Read("03_101_01", &value), kResultFailed);
}

}  // namespace
