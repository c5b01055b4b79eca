// The simulator's command line: what it accepts, what it refuses and why.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sim/options.h"
#include "vezivadu_version.h"

namespace {

// Everything one ParseOptions call produces: its return code, the options it filled and what it
// wrote to each stream.
struct Parsed {
    int code;
    sim::Options options;
    std::string out;
    std::string err;
};

// Prepends the program name as argv[0]; the argv pointers point into args, which lives until this
// function returns, so they stay valid through the call.
Parsed Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "vezivadu-sim");
    std::vector<const char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    Parsed parsed{};
    std::ostringstream out;
    std::ostringstream err;
    // The tests read the return value as -1 for a line to run with, kExitOk after --help or
    // --version, and kExitUsage for a refused line.
    parsed.code =
        sim::ParseOptions(static_cast<int>(argv.size()), argv.data(), &parsed.options, out, err);
    parsed.out = out.str();
    parsed.err = err.str();
    return parsed;
}

// message need only appear somewhere in the error text, so each row names just the part that
// identifies the problem.
struct Refusal {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

void PrintTo(const Refusal& c, std::ostream* out) {
    *out << c.name;
}

class CommandLineRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(CommandLineRefuses, WithAMessageNamingTheProblem) {
    const Parsed parsed = Parse(GetParam().args);
    EXPECT_EQ(parsed.code, sim::kExitUsage);
    EXPECT_NE(parsed.err.find(GetParam().message), std::string::npos) << parsed.err;
    // Every refusal must also point the user to --help.
    EXPECT_NE(parsed.err.find("--help"), std::string::npos) << parsed.err;
}

// Rows cover the numeric ranges (baud 50 to 4000000, delay 0 to 60000, slave 0..99, gate value
// 0..255), gate addresses in decimal SS_FFF_EE form with a value after '=', unknown fault names
// and kinds, mix options given without --faults, and options that cannot go with --relay or
// --replay; a missing gates file must be named in the message.
INSTANTIATE_TEST_SUITE_P(
    BadLines, CommandLineRefuses,
    ::testing::Values(
        Refusal{"unknown_option", {"--colour"}, "--colour"},
        Refusal{"baud_with_letters", {"--baud", "9600x"}, "'9600x' is not a whole number"},
        Refusal{"baud_negative", {"--baud", "-9600"}, "'-9600'"},
        Refusal{"baud_hex", {"--baud", "0x2580"}, "'0x2580'"},
        Refusal{"baud_too_low", {"--baud", "10"}, "from 50 to 4000000"},
        Refusal{"delay_too_long", {"--delay", "60001"}, "from 0 to 60000"},
        Refusal{"slave_too_big", {"--slave", "100"}, "slave number 0..99"},
        Refusal{"gate_short_address", {"--gate", "1_101_03=4"}, "SS_FFF_EE"},
        Refusal{"gate_hex_address", {"--gate", "0a_101_03=4"}, "SS_FFF_EE"},
        Refusal{"gate_no_value", {"--gate", "01_101_03"}, "after '='"},
        Refusal{"gate_value_too_big", {"--set", "01_101_03=256"}, "0..255"},
        Refusal{"gate_function_too_big", {"--gate", "01_300_03=1"}, "function 300"},
        Refusal{"fault_unknown", {"--fault", "lightning"}, "unknown fault kind 'lightning'"},
        Refusal{"fault_argument_out_of_range", {"--fault", "garbage=65"}, "1..64"},
        Refusal{"rate_too_high", {"--faults", "1.5"}, "'1.5' is not a rate"},
        Refusal{"rate_words", {"--faults", "often"}, "'often' is not a rate"},
        Refusal{"seed_without_mix", {"--seed", "3"}, "--faults"},
        Refusal{"kinds_unknown", {"--faults", "0.1", "--fault-kinds", "delay,fog"}, "'fog'"},
        Refusal{"unknown_gates_mode", {"--unknown-gates", "maybe"}, "neither silent nor zero"},
        Refusal{"relay_and_replay", {"--relay", "/dev/null", "--replay", "x"}, "excludes"},
        Refusal{"faults_with_relay",
                {"--relay", "/dev/null", "--fault", "silence"},
                "leave it out with --relay"},
        Refusal{"gates_with_replay",
                {"--replay", "x", "--gate", "01_101_03=1"},
                "do not apply with --replay"},
        Refusal{"gates_file_missing", {"--gates", "/nonexistent/gates"}, "/nonexistent/gates"}),
    [](const ::testing::TestParamInfo<Refusal>& param) { return std::string(param.param.name); });

TEST(CommandLine, HelpDescribesEveryOptionAndFaultKind) {
    const Parsed parsed = Parse({"--help"});
    EXPECT_EQ(parsed.code, sim::kExitOk);
    // '--gate ' and '--fault ' keep a trailing space, so that '--gates', '--faults' or
    // '--fault-kinds' alone cannot satisfy them.
    for (const char* option :
         {"--link",         "--baud",           "--relay",        "--replay",
          "--record",       "--slave",          "--gate ",        "--set",
          "--gates",        "--unknown-gates",  "--delay",        "--fault ",
          "--faults",       "--fault-kinds",    "--seed",         "--corrupt-every",
          "--silent-every", "--truncate-every", "--hangup-after", "--hangup-for",
          "--monitor",      "--verbose",        "--version",      "Exit status"}) {
        EXPECT_NE(parsed.out.find(option), std::string::npos) << option;
    }
    for (const sim::FaultInfo& info : sim::FaultCatalogue()) {
        // Every kind in the fault catalogue must appear on an indented line of the help.
        EXPECT_NE(parsed.out.find(std::string("  ") + info.name), std::string::npos) << info.name;
    }
}

TEST(CommandLine, VersionComesFromTheProject) {
    const Parsed parsed = Parse({"--version"});
    EXPECT_EQ(parsed.code, sim::kExitOk);
    // The expected text is built from VEZIVADU_VERSION, so the test follows whatever version the
    // build defines.
    EXPECT_EQ(parsed.out, std::string("vezivadu-sim ") + VEZIVADU_VERSION + "\n");
}

TEST(CommandLine, AFullLineIsTakenAsGiven) {
    // Repeated --slave values accumulate, --gate and --set both add gate settings, '5%' is the
    // rate 0.05, and --corrupt-every adds a second fault after the one from --fault, in
    // command-line order.
    const Parsed parsed = Parse({"--link",          "/tmp/x",      "--baud",        "9600",
                                 "--slave",         "4",           "--slave",       "5",
                                 "--gate",          "04_101_01=7", "--set",         "05_104_02=200",
                                 "--unknown-gates", "zero",        "--fault",       "delay=300@3",
                                 "--corrupt-every", "4",           "--faults",      "5%",
                                 "--seed",          "99",          "--fault-kinds", "silence,split",
                                 "--hangup-after",  "10",          "--hangup-for",  "250",
                                 "--monitor"});
    ASSERT_EQ(parsed.code, -1) << parsed.err;
    const sim::Options& o = parsed.options;
    EXPECT_EQ(o.link, "/tmp/x");
    EXPECT_EQ(o.baud, 9600u);
    EXPECT_EQ(o.slaves, (std::vector<unsigned>{4, 5}));
    ASSERT_EQ(o.gates.size(), 2u);
    EXPECT_EQ(o.gates[1].gate.function, 104);
    EXPECT_EQ(o.gates[1].value, 200);
    EXPECT_TRUE(o.unknownGatesZero);
    // Giving any gate turns the demonstration set off.
    EXPECT_FALSE(o.defaultGates);
    ASSERT_EQ(o.faults.size(), 2u);
    EXPECT_EQ(o.faults[0].kind, sim::FaultKind::kDelay);
    EXPECT_EQ(o.faults[0].every, 3u);
    EXPECT_EQ(o.faults[1].kind, sim::FaultKind::kCorruptValue);
    EXPECT_EQ(o.faults[1].every, 4u);
    EXPECT_DOUBLE_EQ(o.faultRate, 0.05);
    EXPECT_TRUE(o.seedGiven);
    EXPECT_EQ(o.seed, 99u);
    EXPECT_EQ(o.faultKinds,
              (std::vector<sim::FaultKind>{sim::FaultKind::kSilence, sim::FaultKind::kSplit}));
    EXPECT_EQ(o.hangupAfter, 10u);
    EXPECT_EQ(o.hangupForMs, 250u);
    EXPECT_TRUE(o.monitor);
}

TEST(CommandLine, NoGatesGivenMeansTheDemonstrationSet) {
    const Parsed parsed = Parse({});
    ASSERT_EQ(parsed.code, -1);
    // An empty command line is accepted and falls back to the demonstration gates.
    EXPECT_TRUE(parsed.options.defaultGates);
    const Parsed mix = Parse({"--faults", "0.1"});
    ASSERT_EQ(mix.code, -1);
    // The mix draws from every kind but hangup by default.
    EXPECT_EQ(mix.options.faultKinds.size(), sim::kFaultKindCount - 1);
}

TEST(GatesFile, TakesAddressValueLinesWithCommentsAndNamesTheBadLine) {
    const std::string path = ::testing::TempDir() + "vezivadu_sim_gates.txt";
    // Address and value may be separated by spaces or by '=', a '#' comment may follow a setting,
    // and blank lines are skipped.
    std::ofstream(path) << "# the gates of a test unit\n"
                           "01_101_03 42   # a setpoint\n"
                           "\n"
                           "01_104_02=9\n";
    std::vector<sim::GateSetting> gates;
    std::string error;
    ASSERT_TRUE(sim::LoadGatesFile(path, &gates, &error)) << error;
    ASSERT_EQ(gates.size(), 2u);
    EXPECT_EQ(gates[0].value, 42);
    EXPECT_EQ(gates[1].gate.equipment, 2);
    std::ofstream(path) << "01_101_03 42\n01_101_04 4 extra\n";
    gates.clear();
    EXPECT_FALSE(sim::LoadGatesFile(path, &gates, &error));
    EXPECT_NE(error.find(path + ":2:"), std::string::npos) << error;
    std::remove(path.c_str());
}

}  // namespace
