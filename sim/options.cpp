/*
 * Turns the command line into an Options value. ParseOptions declares every option on a CLI11 app,
 * with numbers checked by AddNumber and descriptions wrapped to the help layout, and lets the
 * parse fill plain strings and vectors. After the parse it converts those texts in a fixed order
 * (gate files, slaves, --gate then --set, fault rules, rate and kinds, seed) and refuses
 * combinations that --relay and --replay do not allow. Any failure becomes a CLI11 error, printed
 * through app.exit and turned into an exit status; success returns -1 so the caller goes on to
 * run.
 */
#include "sim/options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "vezivadu_version.h"

namespace sim {

namespace {

// Empty text is not all digits, so "" fails wherever this is used.
bool AllDigits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits only: no sign, no 0x, no octal, no trailing text.
bool StrictUnsigned(const std::string& text, std::uint64_t max, std::uint64_t* value) {
    // Twenty digits is the length of the largest 64-bit value, and a 20-digit text above it makes
    // strtoull report a range error, caught below. Leading zeros pass, so "007" reads as 7, while
    // "-1", "+1" and "0x10" all fail the digit check.
    if (!AllDigits(text) || text.size() > 20) {
        return false;
    }
    // Cleared first because strtoull reports overflow only through errno.
    errno = 0;
    const unsigned long long parsed = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || parsed > max) {
        return false;
    }
    *value = parsed;
    return true;
}

// An unsigned option within [min, max], parsed strictly.
CLI::Option* AddNumber(CLI::App& app, const std::string& name, unsigned* target, unsigned min,
                       unsigned max, const std::string& help) {
    // The option is taken as a string so CLI11's own number conversion never runs; this lambda
    // does the strict parse and the range check. For example, --baud 49 fails as below the minimum
    // of 50, and --baud 4800 stores 4800.
    auto parse = [target, min, max, name](const std::string& text) {
        std::uint64_t value = 0;
        if (!StrictUnsigned(text, max, &value) || value < min) {
            throw CLI::ValidationError(name, "'" + text + "' is not a whole number from " +
                                                 std::to_string(min) + " to " +
                                                 std::to_string(max));
        }
        *target = static_cast<unsigned>(value);
    };
    return app.add_option_function<std::string>(name, parse, help);
}

// Breaks a description into lines that fit beside the option column.
std::string Wrap(const std::string& text, std::size_t width) {
    // Greedy fill: words split on any whitespace, so existing line breaks and runs of spaces are
    // lost. A word starts a new line when adding it and its space would pass width, and a word
    // longer than width sits alone on its line.
    std::istringstream words(text);
    std::string wrapped;
    std::string line;
    std::string word;
    while (words >> word) {
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            wrapped += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return wrapped + line;
}

std::string FaultKindsHelp() {
    std::ostringstream text;
    text << "Fault kinds (for --fault and --fault-kinds):\n";
    for (const FaultInfo& info : FaultCatalogue()) {
        std::string name = info.name;
        if (info.takesArg) {
            name += std::string("[=") + info.argName + "]";
        }
        // Names pad to 18 columns; a longer name still gets one space before its help.
        text << "  " << name << std::string(name.size() < 18 ? 18 - name.size() : 1, ' ')
             << info.help << "\n";
    }
    return text.str();
}

const char* const kFooter =
    "\n"
    "Gate addresses are SS_FFF_EE: slave (2 decimal digits), function (3), equipment (2),\n"
    "for example 01_101_03. Values are 0..255 (a reply carries one byte). Function-101\n"
    "gates can be written; a write to any other gate gets no reply, as does a request\n"
    "for a slave the unit does not serve, or (without --unknown-gates zero) a gate it\n"
    "does not know.\n"
    "\n"
    "Without --slave, --gate, --set or --gates the unit serves slaves 1 and 2 with:\n"
    "  01_101_01=1 01_101_02=0 01_101_03=42 01_104_01=230 01_104_02=17\n"
    "  02_101_05=0 02_104_07=200\n"
    "\n"
    "A fault rule is KIND[=ARG][@N|#N]: @N on every Nth reply, #N on the Nth reply only,\n"
    "neither on every reply. Replies are counted from 1 from the start. Several rules\n"
    "may hit the same reply; silence and hangup then win over the others.\n"
    "\n"
    "Output: \"serving on /dev/pts/N\" on standard output once the line is up (again\n"
    "after each hang-up); decoded frames (--monitor) on standard output; messages and\n"
    "the counters (at exit and on SIGUSR1) on standard error.\n"
    "\n"
    "Exit status: 0 stopped by SIGINT, SIGTERM or SIGHUP; 1 the line, device or a file\n"
    "could not be used; 2 --link names something that is not ours to replace, or a\n"
    "simulator already serves it; 64 a bad command line.\n"
    "\n"
    "Examples:\n"
    "  vezivadu-sim --link /tmp/vz1 --monitor\n"
    "  vezivadu-sim --link /tmp/vz1 --slave 3 --gate 03_101_01=7 --fault bad-checksum#2\n"
    "  vezivadu-sim --link /tmp/vz1 --faults 0.2 --seed 7 --fault-kinds silence,delay,split\n"
    "  vezivadu-sim --link /tmp/vz1 --record unit.rec     then     --replay unit.rec\n"
    "  vezivadu-sim --link /tmp/vz1 --relay /dev/ttyUSB0 --baud 9600 --record field.rec\n";

}  // namespace

const std::vector<GateSetting>& DefaultGates() {
    // Built once on the first call and shared after that; these are the gates the footer lists for
    // slaves 1 and 2.
    static const std::vector<GateSetting> gates = {
        {{1, 101, 1}, 1},  {{1, 101, 2}, 0}, {{1, 101, 3}, 42},  {{1, 104, 1}, 230},
        {{1, 104, 2}, 17}, {{2, 101, 5}, 0}, {{2, 104, 7}, 200},
    };
    return gates;
}

bool ParseGateSetting(const std::string& text, GateSetting* setting, std::string* error) {
    // Without '=', npos makes the address the whole text, so a bare address passes the shape check
    // and then fails on the value.
    const std::size_t equals = text.find('=');
    const std::string address = text.substr(0, equals);
    // The shape is checked as text before any number is read, so the stoul calls below see only 2
    // or 3 decimal digits and cannot throw.
    const bool shaped = address.size() == 9 && address[2] == '_' && address[6] == '_' &&
                        AllDigits(address.substr(0, 2)) && AllDigits(address.substr(3, 3)) &&
                        AllDigits(address.substr(7, 2));
    if (!shaped) {
        *error = "'" + text + "': the address must be SS_FFF_EE in decimal, e.g. 01_101_03";
        return false;
    }
    // Three digits allow up to 999, so only the function needs a range check; slave and equipment
    // have two digits and fit a byte. "01_300_01=5" fails here.
    const unsigned function = static_cast<unsigned>(std::stoul(address.substr(3, 3)));
    if (function > 255) {
        *error = "'" + text + "': function " + std::to_string(function) +
                 " does not fit the frame's function byte (0..255)";
        return false;
    }
    std::uint64_t value = 0;
    // "01_101_03=42" gives slave 1, function 101, equipment 3 and value 42; "01_101_03=" and
    // "01_101_03=256" fail here.
    if (equals == std::string::npos || !StrictUnsigned(text.substr(equals + 1), 255, &value)) {
        *error = "'" + text + "': give the value after '=' as a whole number 0..255";
        return false;
    }
    setting->gate = {static_cast<std::uint8_t>(std::stoul(address.substr(0, 2))),
                     static_cast<std::uint8_t>(function),
                     static_cast<std::uint8_t>(std::stoul(address.substr(7, 2)))};
    setting->value = static_cast<std::uint8_t>(value);
    return true;
}

bool LoadGatesFile(const std::string& path, std::vector<GateSetting>* gates, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read the gates file '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::string line;
    // Counts every line read, blank and comment lines too, so the number in an error is the file's
    // own line number.
    unsigned number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Everything from the first '#' is dropped, and a line left with no word is skipped.
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string address;
        std::string value;
        std::string extra;
        if (!(fields >> address)) {
            continue;
        }
        // Both "ADDRESS VALUE" and "ADDRESS=VALUE" are accepted; with no value, the joined text
        // ends in '=' and fails in ParseGateSetting.
        if (address.find('=') == std::string::npos) {
            fields >> value;
            address += "=" + value;
        }
        std::string why;
        GateSetting setting{};
        // A third word fails before ParseGateSetting runs, so why stays empty and the general line
        // message is used instead.
        if ((fields >> extra) || !ParseGateSetting(address, &setting, &why)) {
            *error = path + ":" + std::to_string(number) + ": " +
                     (why.empty() ? "one ADDRESS VALUE per line" : why);
            return false;
        }
        // Settings are appended, so several --gates files add up in the order given.
        gates->push_back(setting);
    }
    return true;
}

int ParseOptions(int argc, const char* const* argv, Options* options, std::ostream& out,
                 std::ostream& err) {
    // Filled locally and copied out only at the end, so options stays untouched whenever help,
    // version or an error returns early.
    Options o;
    CLI::App app(
        "vezivadu-sim: a simulated unit on a pseudo-terminal. It prints the device to open\n"
        "(\"serving on /dev/pts/N\"), answers read and write requests like a real unit, can\n"
        "put any line fault on its replies, decodes every frame, records and replays a\n"
        "session, and can stand between the driver and a real unit (--relay).",
        "vezivadu-sim");
    // Must match kColumn, which the description wrapping below subtracts from the width.
    app.get_formatter()->column_width(28);  // kColumn below
    app.set_version_flag("--version", std::string("vezivadu-sim ") + VEZIVADU_VERSION,
                         "Print the version and exit");
    app.footer(FaultKindsHelp() + kFooter);
    // Every parse error is printed with the program name and a pointer to --help, in place of
    // CLI11's own text.
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return std::string("vezivadu-sim: ") + e.what() +
               "\nRun vezivadu-sim --help for the options.\n";
    });

    const std::string line = "Line";
    app.add_option("--link", o.link,
                   "Make PATH a symbolic link to the unit's pseudo-terminal; only where nothing "
                   "exists or an earlier simulator left its link. Removed on exit")
        ->type_name("PATH")
        ->group(line);
    AddNumber(app, "--baud", &o.baud, 50, 4000000,
              "Pace the unit's bytes at N bit/s, 10 bits a byte (default: no pacing); with "
              "--relay, the device's speed")
        ->type_name("N")
        ->group(line);
    auto* relay = app.add_option("--relay", o.relay,
                                 "Stand between the driver and a real unit on DEVICE: forward "
                                 "both ways unchanged, monitor and record")
                      ->type_name("DEVICE")
                      ->group(line);
    auto* replay = app.add_option("--replay", o.replay,
                                  "Play a recorded unit back: answer each request as the "
                                  "recording did, at the recorded delays")
                       ->type_name("FILE")
                       ->group(line);
    app.add_option("--record", o.record,
                   "Write every byte that crosses the line, both directions, with time "
                   "stamps, to FILE (plain text; a new file, never overwritten)")
        ->type_name("FILE")
        ->group(line);
    // --relay and --replay cannot be given together; the parse fails if both are.
    relay->excludes(replay);

    const std::string unit = "Unit";
    std::vector<std::string> gateTexts;
    std::vector<std::string> gateFiles;
    std::vector<std::string> slaveTexts;
    std::vector<std::string> setTexts;
    auto* slave = app.add_option("--slave", slaveTexts,
                                 "Serve slave N (0..99); repeat for more. Its gates come from "
                                 "--gate")
                      ->type_name("N")
                      ->group(unit);
    auto* gate = app.add_option("--gate", gateTexts,
                                "Serve gate ADDRESS (SS_FFF_EE) with VALUE (0..255); repeat for "
                                "more")
                     ->type_name("ADDRESS=VALUE")
                     ->group(unit);
    auto* set = app.add_option("--set", setTexts, "Same as --gate")
                    ->type_name("ADDRESS=VALUE")
                    ->group(unit);
    auto* gatesFile = app.add_option("--gates", gateFiles,
                                     "Gates from FILE: one 'ADDRESS VALUE' per line, "
                                     "# starts a comment")
                          ->type_name("FILE")
                          ->group(unit);
    // Free text, validated after the parse, with "silent" when the option is absent.
    std::string unknown = "silent";
    app.add_option("--unknown-gates", unknown,
                   "What a served slave does for a gate it does not know: silent (no reply, "
                   "the default) or zero (answer 0; writes to function 101 create the gate)")
        ->type_name("silent|zero")
        ->group(unit);
    AddNumber(app, "--delay", &o.delayMs, 0, 60000,
              "Answer every request MS ms late: a slow unit (default 0)")
        ->type_name("MS")
        ->group(unit);

    const std::string faults = "Faults (on the unit's replies only)";
    std::vector<std::string> faultTexts;
    // These names are checked after the parse: none of them may be used with --relay or --replay.
    std::vector<std::string> faultOptions = {
        "--fault",        "--faults",         "--fault-kinds", "--corrupt-every",
        "--silent-every", "--truncate-every", "--hangup-after"};
    app.add_option("--fault", faultTexts,
                   "Put a fault on replies: KIND[=ARG][@N|#N]; repeat for more (kinds below)")
        ->type_name("RULE")
        ->group(faults);
    std::string rateText;
    auto* rate = app.add_option("--faults", rateText,
                                "Random mix: each reply gets one fault with probability RATE "
                                "(0..1, or a percentage such as 5%)")
                     ->type_name("RATE")
                     ->group(faults);
    std::string kindsText;
    app.add_option("--fault-kinds", kindsText,
                   "Kinds the mix draws from, comma-separated (default: every kind but hangup)")
        ->type_name("LIST")
        ->needs(rate)
        ->group(faults);
    std::string seedText;
    app.add_option("--seed", seedText,
                   "Seed of the mix: the same seed and requests give the same faults "
                   "(default: from the clock, printed at start)")
        ->type_name("N")
        ->needs(rate)
        ->group(faults);
    // The three shorthands share this number as their parse target. What they add is a rule text,
    // pushed by each() onto faultTexts, so it goes through ParseFaultRule with the --fault rules;
    // for example, --silent-every 3 adds "silence@3".
    unsigned every = 0;
    AddNumber(app, "--corrupt-every", &every, 1, 1000000, "Same as --fault corrupt-value@N")
        ->type_name("N")
        ->each([&faultTexts](const std::string& n) { faultTexts.push_back("corrupt-value@" + n); })
        ->group(faults);
    AddNumber(app, "--silent-every", &every, 1, 1000000, "Same as --fault silence@N")
        ->type_name("N")
        ->each([&faultTexts](const std::string& n) { faultTexts.push_back("silence@" + n); })
        ->group(faults);
    AddNumber(app, "--truncate-every", &every, 1, 1000000, "Same as --fault truncate=7@N")
        ->type_name("N")
        ->each([&faultTexts](const std::string& n) { faultTexts.push_back("truncate=7@" + n); })
        ->group(faults);
    AddNumber(app, "--hangup-after", &o.hangupAfter, 1, 1000000,
              "Hang up after every N frames from the master (of any kind)")
        ->type_name("N")
        ->group(faults);
    AddNumber(app, "--hangup-for", &o.hangupForMs, 0, 600000,
              "After a --hangup-after hang-up, serve a new pseudo-terminal MS ms later and "
              "re-point --link (default 1000)")
        ->type_name("MS")
        ->group(faults);

    const std::string output = "Output";
    app.add_flag("--monitor", o.monitor,
                 "A decoded line per frame on standard output: ms since start, direction, "
                 "kind, slave, function, equipment, value, checksum, fault, skipped bytes")
        ->group(output);
    app.add_flag("--verbose", o.verbose,
                 "The monitor, plus every read and write on the line as raw bytes")
        ->group(output);

    constexpr std::size_t kColumn = 28;
    constexpr std::size_t kWidth = 80;
    // Runs after every option exists, including the help and version flags, so all descriptions
    // wrap to 52 columns.
    for (CLI::Option* option : app.get_options()) {
        option->description(Wrap(option->get_description(), kWidth - kColumn));
    }

    try {
        app.parse(argc, argv);
        // Checked here because the option takes any text; the comparison is case-sensitive, so
        // "Zero" is refused.
        if (unknown != "silent" && unknown != "zero") {
            throw CLI::ValidationError("--unknown-gates",
                                       "'" + unknown + "' is neither silent nor zero");
        }
        std::string error;
        // Files load first, then --gate, then --set, so o.gates lists the file gates first.
        for (const std::string& path : gateFiles) {
            if (!LoadGatesFile(path, &o.gates, &error)) {
                throw CLI::ValidationError("--gates", error);
            }
        }
        for (const std::string& text : slaveTexts) {
            std::uint64_t value = 0;
            if (!StrictUnsigned(text, 99, &value)) {
                throw CLI::ValidationError("--slave", "'" + text + "' is not a slave number 0..99");
            }
            o.slaves.push_back(static_cast<unsigned>(value));
        }
        gateTexts.insert(gateTexts.end(), setTexts.begin(), setTexts.end());
        for (const std::string& text : gateTexts) {
            GateSetting setting{};
            if (!ParseGateSetting(text, &setting, &error)) {
                throw CLI::ValidationError("--gate", error);
            }
            o.gates.push_back(setting);
        }
        for (const std::string& text : faultTexts) {
            FaultRule rule;
            if (!ParseFaultRule(text, &rule, &error)) {
                throw CLI::ValidationError("--fault", error);
            }
            o.faults.push_back(rule);
        }
        // Accepts a plain decimal or a percentage: "5%" gives 0.05 and "0.2" gives 0.2, while
        // "150%" gives 1.5, which fails the range check.
        if (!rateText.empty()) {
            const bool percent = rateText.back() == '%';
            const std::string number = percent ? rateText.substr(0, rateText.size() - 1) : rateText;
            char* end = nullptr;
            const double value = std::strtod(number.c_str(), &end);
            // Only digits and points may appear, so signs, exponents, "inf" and "nan" fail even
            // where strtod would read them. end must reach the end of the text, so "1.2.3" fails,
            // and a lone "%" leaves an empty number that fails too.
            const bool plain = !number.empty() && end == number.c_str() + number.size() &&
                               number.find_first_not_of("0123456789.") == std::string::npos;
            o.faultRate = percent ? value / 100.0 : value;
            if (!plain || !std::isfinite(o.faultRate) || o.faultRate < 0.0 || o.faultRate > 1.0) {
                throw CLI::ValidationError("--faults", "'" + rateText +
                                                           "' is not a rate from 0 to 1 "
                                                           "(or 0% to 100%)");
            }
            // With a rate, the mix starts with every catalogue kind but hangup; --fault-kinds,
            // handled next, is given this same list.
            for (const FaultInfo& info : FaultCatalogue()) {
                if (info.kind != FaultKind::kHangup) {
                    o.faultKinds.push_back(info.kind);
                }
            }
        }
        if (!kindsText.empty() && !ParseFaultKinds(kindsText, &o.faultKinds, &error)) {
            throw CLI::ValidationError("--fault-kinds", error);
        }
        if (!seedText.empty()) {
            // Accepts the full 64-bit range. seedGiven records that a seed was given apart from
            // its value, since 0 is a valid seed.
            if (!StrictUnsigned(seedText, UINT64_MAX, &o.seed)) {
                throw CLI::ValidationError("--seed", "'" + seedText + "' is not a whole number");
            }
            o.seedGiven = true;
        }
        // Fault options are found by name and gate options by their option pointers, and either
        // one given with --relay or --replay is refused.
        if (!o.relay.empty() || !o.replay.empty()) {
            const char* mode = o.relay.empty() ? "--replay" : "--relay";
            for (const std::string& name : faultOptions) {
                if (app.count(name) != 0) {
                    throw CLI::ValidationError(name, std::string("faults act on the simulated "
                                                                 "unit's replies: leave it out "
                                                                 "with ") +
                                                         mode);
                }
            }
            for (const CLI::Option* given : {slave, gate, set, gatesFile}) {
                if (given->count() != 0) {
                    throw CLI::ValidationError(given->get_name(),
                                               std::string("the unit's gates do not apply "
                                                           "with ") +
                                                   mode);
                }
            }
        }
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help, version or error. CLI11 gives 0 for help and version, which
        // map to kExitOk; any other code maps to kExitUsage.
        const int code = app.exit(e, out, err);
        return code == 0 ? kExitOk : kExitUsage;
    }
    o.unknownGatesZero = unknown == "zero";
    // Defaults apply only when neither --slave nor any gate was given, so a --gates file holding
    // only comments adds no gate and leaves them on.
    o.defaultGates = o.slaves.empty() && o.gates.empty();
    *options = o;
    return -1;
}

}  // namespace sim
