/*
 * Runs a console that plays the module's host: it reads options with CLI11, then runs commands
 * from a script, standard input, one-shot arguments or an interactive prompt. Each command word is
 * looked up in a static table and sent to a Session handler, which fills a data record, calls the
 * module's entry once through Call, and prints the trace lines that ConsoleTraceLine routes back
 * into the session during that call, then the result. The session keeps the channel record the
 * module writes into between calls, plus flags for start, end, quiet output and polling. Every
 * command's status is merged by severity into the exit status, and Finish closes a port left open
 * before the aliases are removed.
 */
#include "tools/console.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/vpi_main.h"
#include "link/port_management.h"
#include "link/startup.h"
#include "points/gate_address.h"
#include "points/gate_records.h"
#include "vezivadu_version.h"

namespace {

// One byte of the name field is kept for the terminating zero, so names up to this length pass
// unchanged and longer ones go through ModuleName's alias.
constexpr std::size_t kLongestPortName = kPortNameSize - 1;
// Line speed used by start when --baud is not given.
constexpr std::uint32_t kDefaultBaud = 9600;
// Pause between poll rounds, in milliseconds, when --interval is not given.
constexpr std::uint32_t kDefaultInterval = 1000;

// ---------------------------------------------------------------- texts

const char kHelpIntro[] =
    "vezivadu-console plays the host: each command builds the host's record, calls\n"
    "VpiMain once (unless said otherwise) and prints every trace line the module\n"
    "wrote, as \"  [CATEGORY] text\", then the result as \"= RESULT\". Lines that\n"
    "start with \"console:\" are the console's own: they never come from the module.\n"
    "Commands are case-insensitive; numbers are decimal, or hex with 0x.\n";

// Printed after the command list by help with no argument; the result and exit codes it lists are
// the ones StatusOf and Worse produce.
const char kHelpTopics[] =
    "Results: 0 done (or nothing to do), 1 refused (or a start-up step failed),\n"
    "  2 failed (an exchange or a port operation). After end, every call answers 0.\n"
    "Trace categories: [8] the trace of every step, [32] a port that could not be\n"
    "  opened. The trace shows frames and values in hex; results show decimal.\n"
    "Addresses: SS_FFF_EE, slave (2 digits), function (101 or 104), equipment\n"
    "  (2 digits), e.g. 01_101_03.\n"
    "Gate types (parse): 6 for function-101 gates, 0 for function-104 gates; the\n"
    "  console picks the right one from the address unless told (--gate-type).\n"
    "MemType (read): 1 and 4 store the value read into the gate's record; any\n"
    "  other value reads and traces it but stores nothing (the result shows 0).\n"
    "Read time-out: in units of 10 ms (100 = 1 s), for a whole reply.\n"
    "Scripts: one command a line; blank lines and text after # are ignored.\n"
    "  Run them with -f FILE, or feed them on standard input (or with -).\n"
    "Port names: at most 11 characters; a longer device name gets a short alias\n"
    "  (a link made by the console, removed when it exits). NULLDEV or NUL: no port.\n"
    "Exit status: 0 every operation answered 0, 1 one was refused, 2 one failed,\n"
    "  64 a command or option was not understood, 130 interrupted.\n";

// ---------------------------------------------------------------- helpers

std::string Lower(std::string text) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 0x7F when char is
    // signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Decimal, or hex after 0x; nothing else (no sign, no octal, no spaces).
bool ToNumber(const std::string& text, std::uint64_t* value) {
    std::size_t start = 0;
    int base = 10;
    // The prefix counts only when digits follow it, so "0x" alone is read as decimal and fails at
    // the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        start = 2;
        base = 16;
    }
    // Empty text is refused, and so is any text of more than 16 digits, even if leading zeros make
    // its value small.
    if (start >= text.size() || text.size() - start > 16) {
        return false;
    }
    std::uint64_t result = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool digit = base == 10 ? std::isdigit(c) != 0 : std::isxdigit(c) != 0;
        if (!digit) {
            return false;
        }
        // A hex letter is read case-blind: 'B' becomes 'b' - 'a' + 10 = 11.
        const unsigned d = std::isdigit(c) != 0 ? static_cast<unsigned>(c - '0')
                                                : static_cast<unsigned>(std::tolower(c) - 'a' + 10);
        result = result * static_cast<std::uint64_t>(base) + d;
        // Checked after every digit, so the 64-bit result never overflows; "4294967296" fails at
        // its last digit because it is one past 0xFFFFFFFF.
        if (result > 0xFFFFFFFFull) {
            return false;
        }
    }
    *value = result;
    return true;
}

// The range message that every number check uses.
std::string RangeText(const std::string& what, std::uint64_t low, std::uint64_t high) {
    // NumberIn puts this after the offending text; NumberCheck builds its own message for the
    // command-line options.
    return what + " must be a number from " + std::to_string(low) + " to " + std::to_string(high) +
           " (decimal, or hex with 0x)";
}

// Checks a number given as text; on failure says what was wrong in *error.
bool NumberIn(const std::string& text, std::uint64_t low, std::uint64_t high,
              const std::string& what, std::uint32_t* value, std::string* error) {
    // The bounds are inclusive, and *value is written only on success.
    std::uint64_t parsed = 0;
    if (!ToNumber(text, &parsed) || parsed < low || parsed > high) {
        *error = "'" + text + "': " + RangeText(what, low, high);
        return false;
    }
    *value = static_cast<std::uint32_t>(parsed);
    return true;
}

// Copies a port name into a 12-byte field; longer names are passed on whole
// up to the field's size, as a host might, so the module's own check shows.
void FillName(char (&field)[kPortNameSize], const std::string& name) {
    // Zero-filling first terminates any shorter name; a name of the field's size or longer fills
    // every byte and has no terminating zero.
    std::memset(field, 0, sizeof field);
    std::memcpy(field, name.data(), std::min(name.size(), sizeof field));
}

// Makes a trace line fit one output line: CR and LF show as escapes, and bytes from 0x80 are taken
// as Latin-1 and written as two UTF-8 bytes, e.g. 0xE9 becomes 0xC3 0xA9.
std::string Printable(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte >= 0x80) {
            // Latin-1 to UTF-8.
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

// The bytes of a trace line that lists frame bytes after `marker`.
std::vector<unsigned> BytesAfter(const std::string& line, const std::string& marker) {
    std::vector<unsigned> bytes;
    const std::size_t at = line.find(marker);
    if (at == std::string::npos) {
        return bytes;
    }
    std::istringstream in(line.substr(at + marker.size()));
    std::string word;
    while (in >> word) {
        std::uint64_t value = 0;
        // Prefixing "0x" makes ToNumber read the word as hex, so "A5" is 165 and not a refused
        // decimal.
        if (word.size() > 2 || !ToNumber("0x" + word, &value)) {
            break;
        }
        bytes.push_back(static_cast<unsigned>(value));
    }
    return bytes;
}

bool StartsWith(const std::string& text, const char* prefix) {
    // rfind starting at position 0 can match only at the start, so this is a prefix test.
    return text.rfind(prefix, 0) == 0;
}

// The worse of two statuses: usage errors, then failures, then refusals.
int Worse(int a, int b) {
    // Statuses the switch does not know rank highest, so Worse never hides them behind a known
    // one.
    const auto rank = [](int status) {
        switch (status) {
            case console_status::kDone:
                return 0;
            case console_status::kRefused:
                return 1;
            case console_status::kFailed:
                return 2;
            case console_status::kUsage:
                return 3;
            default:
                return 4;
        }
    };
    // On a tie the first argument is kept; Worse(kRefused, kFailed) gives kFailed.
    return rank(a) >= rank(b) ? a : b;
}

// Any module result other than done or refused counts as a failure.
int StatusOf(std::uint32_t result) {
    if (result == kResultDone) {
        return console_status::kDone;
    }
    return result == kResultRefused ? console_status::kRefused : console_status::kFailed;
}

// ---------------------------------------------------------------- options

struct Options {
    std::string port;
    std::uint32_t baud = kDefaultBaud;
    std::uint32_t dataBits = 8;
    std::uint32_t parity = 0;
    std::uint32_t stopBits = 0;
    std::uint32_t timeout = 100;
    std::uint32_t lineControl = 0;
    // Tells an explicit --gate-type 0 from the default, so Parse lets the option override the type
    // it picks from the address.
    bool gateTypeGiven = false;
    std::uint32_t gateType = 0;
    std::uint32_t memType = mem_type::kStoreA;
    bool quiet = false;
    bool noStart = false;
    std::string script;
    std::vector<std::string> commands;
};

class Session;
// Where ConsoleTraceLine sends the module's trace lines; the Session constructor sets it and the
// destructor clears it, so only the live session receives them.
Session* activeSession = nullptr;

using Words = std::vector<std::string>;

// One row of the command table: the name matched case-blind, the argument text shown in usage and
// help lines, and the member handler that RunCommand calls.
struct Command {
    const char* name;
    const char* arguments;
    const char* help;
    int (Session::*handler)(const Words& args);
    bool needsPort;  // run after an implicit start in one-shot use
};

// ---------------------------------------------------------------- session

class Session {
  public:
    // The options are held by reference, so they must outlive the session.
    Session(ConsolePlatform& platform, const Options& options)
        : platform_(platform), options_(options) {
        // Zeroing the channel means the module sees no port handle and an empty port configuration
        // on the first call; only lineControl is then taken from --line-control.
        std::memset(&channel_, 0, sizeof channel_);
        channel_.portConfig.lineControl = static_cast<std::uint16_t>(options.lineControl);
        // The live status line of poll needs a terminal and output that is not quiet.
        statusTerminal_ = !options.quiet && platform.StdoutIsTerminal();
        activeSession = this;
    }
    // Trace lines that arrive after this are dropped by ConsoleTraceLine.
    ~Session() { activeSession = nullptr; }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Runs one command line; echo shows it first as "> line".
    void RunLine(const std::string& line, bool echo);
    // Runs one command given as words (one-shot use).
    void RunWords(const Words& words, bool implicitStart);
    // Checks the arguments of a command that needs a port without calling
    // the module; false (and the reason said) when they are not understood.
    bool CheckWords(const Words& words);
    // Closes what is left open; the session's exit status.
    int Finish();
    bool QuitAsked() const { return quit_; }
    // Prints the reason and raises the session's status to the usage level, whatever the status
    // was before.
    void Usage(const std::string& text) {
        Note(text);
        status_ = Worse(status_, console_status::kUsage);
    }

    void OnTrace(unsigned category, const char* text);
    static const std::vector<Command>& Table();

  private:
    int Help(const Words& args);
    int Info(const Words& args);
    int Start(const Words& args);
    int Restart(const Words& args);
    int Warm(const Words& args);
    int Parse(const Words& args);
    int Read(const Words& args);
    int Write(const Words& args);
    int Poll(const Words& args);
    int Close(const Words& args);
    int Reopen(const Words& args);
    int Change(const Words& args);
    int End(const Words& args);
    int LineControl(const Words& args);
    int Code(const Words& args);
    int Quit(const Words& args);

    int RunCommand(const Command& command, const Words& args);
    std::uint32_t Call(std::uint32_t code, void* record);
    void Result(const std::string& name, std::uint32_t result);
    void Note(const std::string& text);
    void Hint(const std::string& text);
    // A note about one read: left out under poll's live status line, which
    // shows the last failure's reason itself.
    void ReadNote(const std::string& text) {
        if (!hideTrace_) {
            Note(text);
        }
    }
    void ClearStatusLine();
    std::string ModuleName(const std::string& name);
    void ExplainOpenFailure(const std::string& name, const LineSettings& settings);
    std::uint32_t ReadOnce(const std::string& address, std::uint32_t memType, std::uint16_t* value,
                           std::string* failure);
    int ArgumentError(const std::string& text) {
        Note(text);
        return console_status::kUsage;
    }

    ConsolePlatform& platform_;
    const Options& options_;
    // Passed by address in every request; the module keeps the port handle and port configuration
    // here between calls, and the console reads them to refuse, warn and diagnose.
    ComChannel channel_;
    std::string address_;  // keeps the text alive while the module reads it
    std::vector<std::pair<unsigned, std::string>> trace_;  // lines of the current call
    std::map<std::string, std::string> longNames_;         // alias -> the name it stands for
    // The worst status of everything run so far, merged with Worse; Finish returns it.
    int status_ = console_status::kDone;
    // Set by end whatever it answered; after it the port-handle checks are skipped, since every
    // later call answers 0.
    bool ended_ = false;
    // Set after any start attempt, even a failed one, so one-shot use adds its implicit start at
    // most once.
    bool started_ = false;
    // The hex-versus-decimal hint is given once per session.
    bool hexNoted_ = false;
    bool quit_ = false;
    bool implicit_ = false;  // running the start that one-shot use adds
    bool hideTrace_ = false;
    // Set by CheckWords so handlers that need a port return after checking their arguments.
    bool checkOnly_ = false;  // handlers of commands that need a port stop before the call
    bool statusTerminal_ = false;
    // True while poll's status line is on screen without a newline; ClearStatusLine erases it
    // before other output.
    bool statusShown_ = false;
};

const std::vector<Command>& Session::Table() {
    // Built once on first use; the order here is the order help prints, and quit and exit both
    // point to the same handler.
    static const std::vector<Command> table = {
        {"help", "[COMMAND]", "explain the commands, or one of them", &Session::Help, false},
        {"info", "", "GetVpiInfo: the module's words, short name and banner", &Session::Info,
         false},
        {"start", "[PORT [BAUD [TIMEOUT [ENABLED]]]]",
         "ColdStart: open PORT (default --port) at BAUD (default --baud) with a read\n"
         "time-out of TIMEOUT units of 10 ms (default --timeout), then send the master\n"
         "initialisation frame three times. ENABLED 0 leaves the port alone. Refused\n"
         "while a port is open (the module would forget it without closing it).",
         &Session::Start, false},
        {"restart", "[PORT [BAUD [TIMEOUT [ENABLED]]]]",
         "close the open port (CloseCom), then start", &Session::Restart, false},
        {"warm", "", "WarmStart: drain the port, send the initialisation frame three times",
         &Session::Warm, true},
        {"parse", "ADDRESS [GATETYPE]",
         "SingleAddressParser: check ADDRESS for a gate type (default: 6 for function\n"
         "101, 0 for function 104, or --gate-type)",
         &Session::Parse, false},
        {"read", "ADDRESS [MEMTYPE]",
         "SingleRead: read a gate; MEMTYPE 1 (default, or --mem-type) or 4 store the value",
         &Session::Read, true},
        {"write", "ADDRESS VALUE", "SingleWrite: write VALUE (0 to 65535) to a function-101 gate",
         &Session::Write, true},
        {"poll", "ADDRESS... [--interval MS] [--count N]",
         "read the gates again and again (every MS ms, default 1000; N rounds, default\n"
         "until Ctrl-C), with a live status line on a terminal; Ctrl-C stops it and\n"
         "prints the totals",
         &Session::Poll, true},
        {"close", "", "CloseCom: close the port", &Session::Close, true},
        {"reopen", "", "ReOpenCom: open the stored port again", &Session::Reopen, true},
        {"change", "PORT [TIMEOUT [BAUD]]",
         "ChangeVpiParams: store a new port, time-out (0 keeps it) and speed (0 keeps\n"
         "it), and open the port with them",
         &Session::Change, false},
        {"end", "", "EndVpi: end the module; every later call answers 0", &Session::End, false},
        {"linecontrol", "WORD",
         "set the channel's lineControl word (DTR/RTS, e.g. 0x0303) used by reopen and\n"
         "change; calls nothing",
         &Session::LineControl, false},
        {"code", "N", "call function code N with no data record", &Session::Code, false},
        {"quit", "", "leave the console (also exit, or end of input)", &Session::Quit, false},
        {"exit", "", "leave the console", &Session::Quit, false},
    };
    return table;
}

const Command* FindCommand(const std::string& word) {
    // Case-blind linear search; the pointer returned points into the static table and stays valid
    // for the whole run.
    const std::string name = Lower(word);
    for (const Command& command : Session::Table()) {
        if (name == command.name) {
            return &command;
        }
    }
    return nullptr;
}

void Session::ClearStatusLine() {
    if (statusShown_) {
        // Carriage return then the ANSI erase-line sequence, so the next output starts on a blank
        // line instead of over the status text.
        std::cout << "\r\033[K";
        statusShown_ = false;
    }
}

// A note that only helps reading the trace: left out with --quiet.
void Session::Hint(const std::string& text) {
    if (!options_.quiet) {
        Note(text);
    }
}

void Session::Note(const std::string& text) {
    ClearStatusLine();
    // In quiet mode the notes go to standard error so standard output holds only result lines.
    std::ostream& out = options_.quiet ? std::cerr : std::cout;
    out << "console: " << text << "\n";
    // Flushing keeps notes in order with the module's trace and the results when both streams go
    // to one place.
    out.flush();
}

void Session::OnTrace(unsigned category, const char* text) {
    // Every line is kept even when it is not shown, because ReadOnce and ExplainOpenFailure
    // inspect trace_ after the call.
    trace_.emplace_back(category, text);
    if (options_.quiet || hideTrace_) {
        return;
    }
    ClearStatusLine();
    std::cout << "  [" << category << "] " << Printable(text) << "\n";
}

std::uint32_t Session::Call(std::uint32_t code, void* record) {
    // Cleared first so trace_ holds only the lines of this call.
    trace_.clear();
    VpiRequest request{&channel_, code, 0, 0, record};
    // Entry gives the module's entry point; the record pointer may be null for codes that take no
    // data.
    const std::uint32_t result = platform_.Entry()(&request);
    platform_.FlushTrace();
    std::cout.flush();
    // End sets ended_ only after its own call returns, so this note appears from the next call on.
    if (ended_) {
        Note("the module has ended: every call answers 0 until it is loaded again");
    }
    return result;
}

void Session::Result(const std::string& name, std::uint32_t result) {
    // A successful implicit start prints nothing in quiet mode; a failing one is still printed so
    // the later result makes sense.
    if (options_.quiet && implicit_ && result == kResultDone) {
        return;  // results only of what was asked for
    }
    if (options_.quiet) {
        std::cout << name << " " << result << "\n";
    } else {
        std::cout << "= " << result << "\n";
    }
}

void Session::RunLine(const std::string& line, bool echo) {
    std::istringstream split(line);
    Words words;
    // Splits on whitespace only; a word beginning with # ends the line, so "read 01_101_03 # note"
    // runs read with one argument, while "a#b" stays one word.
    for (std::string word; split >> word;) {
        if (word[0] == '#') {
            break;
        }
        words.push_back(word);
    }
    if (words.empty()) {
        return;
    }
    // Blank and comment-only lines returned above, so they are never echoed.
    if (echo && !options_.quiet) {
        std::cout << "> " << line << "\n";
    }
    RunWords(words, false);
}

void Session::RunWords(const Words& words, bool implicitStart) {
    // The caller must pass at least one word.
    const Command* command = FindCommand(words[0]);
    if (command == nullptr) {
        Usage("unknown command '" + words[0] + "' (help lists the commands)");
        return;
    }
    // The implicit start runs only for commands that need a port, only before any start attempt
    // and only while the module has not ended.
    if (implicitStart && command->needsPort && !started_ && !ended_) {
        Hint("starting " + options_.port + " first (--no-start to leave it to you)");
        implicit_ = true;
        // start with no arguments uses --port, --baud and --timeout; its status is merged, and the
        // asked command still runs if it failed.
        status_ = Worse(status_, RunCommand(*FindCommand("start"), {}));
        implicit_ = false;
    }
    const Words args(words.begin() + 1, words.end());
    status_ = Worse(status_, RunCommand(*command, args));
    std::cout.flush();
}

bool Session::CheckWords(const Words& words) {
    // Only commands that need a port are checked here; the others, start and code among them,
    // report argument errors when they run.
    const Command* command = FindCommand(words[0]);
    if (command == nullptr || !command->needsPort) {
        return true;  // unknown names are refused earlier; the others call nothing first
    }
    checkOnly_ = true;
    const int status = RunCommand(*command, Words(words.begin() + 1, words.end()));
    checkOnly_ = false;
    // Handlers return kDone at the checkOnly_ point, so only a usage error here means the command
    // was not understood.
    if (status == console_status::kUsage) {
        status_ = Worse(status_, status);
        return false;
    }
    return true;
}

int Session::RunCommand(const Command& command, const Words& args) {
    // Calls the handler through the member pointer stored in the table.
    const int status = (this->*command.handler)(args);
    if (status == console_status::kUsage) {
        // The handler's own note, if any, comes first, then the command's usage line.
        Note(std::string("usage: ") + command.name + " " + command.arguments);
    }
    return status;
}

int Session::Finish() {
    // Closes only a port the module still reports open and only while it has not ended; the close
    // result counts toward the exit status.
    if (!ended_ && channel_.portHandle != nullptr) {
        Hint("closing the port left open on handle " +
             std::to_string(HandleNumber(channel_.portHandle)));
        status_ = Worse(status_, StatusOf(Call(function_code::kCloseCom, nullptr)));
    }
    ClearStatusLine();
    std::cout.flush();
    return status_;
}

// ---------------------------------------------------------------- commands

int Session::Help(const Words& args) {
    // "help COMMAND" prints that command's entry; help with no argument prints the full text
    // below.
    if (args.size() > 1) {
        return console_status::kUsage;
    }
    if (args.size() == 1) {
        const Command* command = FindCommand(args[0]);
        if (command == nullptr) {
            return ArgumentError("no command '" + args[0] + "'");
        }
        std::cout << command->name << " " << command->arguments << "\n" << command->help << "\n";
        return console_status::kDone;
    }
    std::cout << kHelpIntro << "\nCommands:\n";
    for (const Command& command : Table()) {
        std::cout << "  " << command.name << (command.arguments[0] != '\0' ? " " : "")
                  << command.arguments << "\n";
        // Help texts hold several lines; each is indented by six spaces under its command.
        std::istringstream lines(command.help);
        for (std::string text; std::getline(lines, text);) {
            std::cout << "      " << text << "\n";
        }
    }
    std::cout << "\n" << kHelpTopics;
    return console_status::kDone;
}

int Session::Info(const Words& args) {
    if (!args.empty()) {
        return console_status::kUsage;
    }
    // Zero-initialised so the printing below can tell unset text pointers from set ones.
    VpiInfo info{};
    const std::uint32_t result = Call(function_code::kGetVpiInfo, &info);
    // The details are printed only when the call succeeded and both text pointers are set.
    if (!options_.quiet && result == kResultDone && info.shortName != nullptr &&
        info.banner != nullptr) {
        std::cout << "  words " << info.word0 << " " << info.word3 << " " << info.word4 << " "
                  << info.word7 << "\n  short name \"" << Printable(info.shortName)
                  << "\"\n  banner \"" << Printable(info.banner) << "\"\n";
    }
    Result("info", result);
    return StatusOf(result);
}

std::string Session::ModuleName(const std::string& name) {
    // Names up to 11 characters fit the field and pass unchanged.
    if (name.size() <= kLongestPortName) {
        return name;
    }
    // A long name seen before reuses its alias, so one device gets one alias per session.
    for (const auto& entry : longNames_) {
        if (entry.second == name) {
            return entry.first;
        }
    }
    std::string alias;
    std::string why;
    // If no alias can be made the long name is passed on, cut to the field's size by FillName, so
    // the module's own check reports it.
    if (!platform_.MakeAlias(name, &alias, &why)) {
        Note(why);
        return name;
    }
    // Kept so ExplainOpenFailure can name the real device and so the alias is reused.
    longNames_[alias] = name;
    Note(name + " is " + std::to_string(name.size()) +
         " characters, more than the 11 a port name holds: the module gets " + alias +
         ", a link to it that the console removes when it exits");
    return alias;
}

void Session::ExplainOpenFailure(const std::string& name, const LineSettings& settings) {
    bool failed = false;
    // Looks only at the trace of the latest call, so this must run right after the call that tried
    // to open the port.
    for (const auto& line : trace_) {
        failed = failed || line.second.find("OpenCom() exited with error") != std::string::npos;
    }
    if (!failed) {
        return;
    }
    const auto found = longNames_.find(name);
    // An alias is mapped back to the device it stands for, so the diagnosis looks at the real
    // device.
    const std::string device = found == longNames_.end() ? name : found->second;
    for (const std::string& reason : platform_.DiagnoseOpen(device, settings)) {
        Note(reason);
    }
}

int Session::Start(const Words& args) {
    if (args.size() > 4) {
        return console_status::kUsage;
    }
    // Refused while a port is open and the module has not ended.
    if (!ended_ && channel_.portHandle != nullptr) {
        Note("port open on handle " + std::to_string(HandleNumber(channel_.portHandle)) +
             ": close it first, or use restart");
        return console_status::kRefused;
    }
    const std::string name = args.empty() ? options_.port : args[0];
    if (name.empty()) {
        return ArgumentError("start needs a port: start PORT, or --port PORT");
    }
    StartParams params{};
    // The port is opened unless ENABLED is given as 0; the time-out defaults to --timeout.
    params.comEnabled = 1;
    params.readTimeout = options_.timeout;
    std::uint32_t baud = options_.baud;
    std::string error;
    // The checks stop at the first bad argument and error keeps its message; BAUD stops at 65535
    // because the line settings hold 16 bits.
    if ((args.size() > 1 && !NumberIn(args[1], 1, 0xFFFF, "BAUD", &baud, &error)) ||
        (args.size() > 2 &&
         !NumberIn(args[2], 0, 0xFFFFFFFFu, "TIMEOUT", &params.readTimeout, &error)) ||
        (args.size() > 3 &&
         !NumberIn(args[3], 0, 0xFFFFFFFFu, "ENABLED", &params.comEnabled, &error))) {
        return ArgumentError(error);
    }
    params.lineSettings = LineSettings{
        static_cast<std::uint16_t>(baud), static_cast<std::uint16_t>(options_.dataBits),
        static_cast<std::uint16_t>(options_.stopBits), static_cast<std::uint16_t>(options_.parity)};
    // A disabled port is not opened, so no alias is made for it.
    const std::string moduleName = params.comEnabled != 0 ? ModuleName(name) : name;
    FillName(params.portName, moduleName);
    const std::uint32_t result = Call(function_code::kColdStart, &params);
    // Set even when start fails, so one-shot use does not start again before the next command.
    started_ = true;
    Result("start", result);
    // After end the module answers 0 to everything, so there is no open failure to explain.
    if (result != kResultDone && !ended_) {
        ExplainOpenFailure(moduleName, params.lineSettings);
    }
    return StatusOf(result);
}

int Session::Restart(const Words& args) {
    if (args.size() > 4) {
        return console_status::kUsage;
    }
    // Closes only when a port is open; if closing fails, nothing is started and the close result
    // is shown.
    if (!ended_ && channel_.portHandle != nullptr) {
        const std::uint32_t closed = Call(function_code::kCloseCom, nullptr);
        if (closed != kResultDone) {
            Result("close", closed);
            Note("the port could not be closed: nothing started");
            return StatusOf(closed);
        }
    }
    // Start runs all its own checks, the open-port refusal included.
    return Start(args);
}

int Session::Warm(const Words& args) {
    if (!args.empty()) {
        return console_status::kUsage;
    }
    if (checkOnly_) {
        return console_status::kDone;
    }
    // With no port the note is given and the module is still called.
    if (!ended_ && channel_.portHandle == nullptr) {
        Note("no port open: the frames go nowhere (use start)");
    }
    const std::uint32_t result = Call(function_code::kWarmStart, nullptr);
    Result("warm", result);
    return StatusOf(result);
}

int Session::Parse(const Words& args) {
    if (args.empty() || args.size() > 2) {
        return console_status::kUsage;
    }
    AddressParseRecord record{};
    // Index 5 is the last digit of the function in SS_FFF_EE: "01_104_03" has '4' there and gets
    // the function-104 gate type, "01_101_03" has '1' and gets the function-101 one.
    const bool function104 = args[0].size() > 5 && args[0][5] == '4';
    record.gateType = function104 ? gate_type::kFunction104 : gate_type::kFunction101;
    // Priority runs from lowest to highest: the pick from the address, then --gate-type, then the
    // GATETYPE argument.
    if (options_.gateTypeGiven) {
        record.gateType = options_.gateType;
    }
    std::string error;
    if (args.size() == 2 &&
        !NumberIn(args[1], 0, 0xFFFFFFFFu, "GATETYPE", &record.gateType, &error)) {
        return ArgumentError(error);
    }
    // The module reads the address through a pointer, so the text lives in a member that outlasts
    // the call.
    address_ = args[0];
    record.address = address_.c_str();
    const std::uint32_t result = Call(function_code::kSingleAddressParser, &record);
    Result(args[0], result);
    return StatusOf(result);
}

// One SingleRead with the explanations the trace cannot give; *failure says
// why a read did not answer 0, in a few words.
std::uint32_t Session::ReadOnce(const std::string& address, std::uint32_t memType,
                                std::uint16_t* value, std::string* failure) {
    // Taken before the call, while the port handle still shows the state the read started in.
    const bool noPort = !ended_ && channel_.portHandle == nullptr;
    address_ = address;
    GateValue gateValue{};
    GateRecord gate{};
    gate.address = address_.c_str();
    gate.MemType = memType;
    gate.gateValue = &gateValue;
    const std::uint32_t result = Call(function_code::kSingleRead, &gate);
    *value = gateValue.value;
    failure->clear();

    // With no port the trace is not examined and the reason is simply "no port open".
    if (noPort) {
        *failure = "no port open";
        ReadNote("no port open: use start");
        return result;
    }
    // A silent unit leaves the reply area as the request left it: its
    // checksum byte first, then the 0 the module puts after it.
    std::vector<unsigned> sent;
    // Counts the attempts in this read whose reply looked like the request left in place.
    int silent = 0;
    std::string lastValue;
    for (const auto& line : trace_) {
        const std::string& text = line.second;
        // Each request line replaces sent, so a reply is compared with the request just before it.
        if (StartsWith(text, "RUVAZI> Emission ")) {
            sent = BytesAfter(text, "Emission ");
        } else if (StartsWith(text, "RUVAZI> Recep. : ")) {
            const std::vector<unsigned> got = BytesAfter(text, "Recep. : ");
            // A reply whose first byte equals the last byte sent and whose second is 0 counts as
            // silence: sent ending 5A and received 5A 00 counts once.
            if (!sent.empty() && got.size() >= 2 && got[0] == sent.back() && got[1] == 0) {
                ++silent;
            }
        } else if (StartsWith(text, "RUVAZI> Valeur lue : ")) {
            // Keeps the text after the prefix up to the first comma, which the hint below reads as
            // hex.
            lastValue = text.substr(std::strlen("RUVAZI> Valeur lue : "));
            lastValue = lastValue.substr(0, lastValue.find(','));
        }
        // On failure the last trace line that is not one of the routine per-step lines becomes the
        // reason, without its 8-character prefix.
        if (result != kResultDone && !StartsWith(text, "RUVAZI> DoRead()") &&
            !StartsWith(text, "RUVAZI> Numero") && !StartsWith(text, "RUVAZI> Emission") &&
            !StartsWith(text, "RUVAZI> Recep.")) {
            *failure = StartsWith(text, "RUVAZI> ") ? text.substr(8) : text;
        }
    }
    // Silence wins over any reason found in the trace.
    if (silent > 0) {
        ReadNote("nothing arrived from the unit on " + std::to_string(silent) +
                 (silent == 1 ? " attempt" : " attempts") +
                 ": a \"Recep.\" line then shows bytes of the request left in the reply area, "
                 "not of the unit");
        *failure = "nothing arrived";
    }
    if (!lastValue.empty()) {
        std::uint64_t read = 0;
        // The parse result is not checked; read stays 0 if the text is not hex.
        ToNumber("0x" + lastValue, &read);
        // The note is given even under poll, since poll reads with MemType 1, which stores.
        if (memType != mem_type::kStoreA && memType != mem_type::kStoreB) {
            Note("MemType " + std::to_string(memType) + " does not store: the value read (" +
                 lastValue + " hex, " + std::to_string(read) +
                 ") is not in the gate's record; only MemType 1 and 4 store it");
        } else if (!hexNoted_ && !hideTrace_ && lastValue != std::to_string(read)) {
            // Only once the two differ: "7 is 7" explains nothing.
            Hint("the trace shows values in hex: " + lastValue + " is " + std::to_string(read));
            hexNoted_ = true;
        }
    }
    // When the trace gave no reason, the bare result number is the reason.
    if (result != kResultDone && failure->empty()) {
        *failure = "result " + std::to_string(result);
    }
    return result;
}

int Session::Read(const Words& args) {
    if (args.empty() || args.size() > 2) {
        return console_status::kUsage;
    }
    // The per-command MEMTYPE overrides --mem-type, which defaults to 1.
    std::uint32_t memType = options_.memType;
    std::string error;
    if (args.size() == 2 && !NumberIn(args[1], 0, 0xFFFFFFFFu, "MEMTYPE", &memType, &error)) {
        return ArgumentError(error);
    }
    // In a check-only run the arguments are fine at this point, so nothing is called.
    if (checkOnly_) {
        return console_status::kDone;
    }
    std::uint16_t value = 0;
    std::string failure;
    const std::uint32_t result = ReadOnce(args[0], memType, &value, &failure);
    // Quiet output is "ADDRESS RESULT VALUE"; otherwise the value follows the result in brackets.
    if (options_.quiet) {
        std::cout << args[0] << " " << result << " " << value << "\n";
    } else {
        std::cout << "= " << result << " (value " << value << ")\n";
    }
    return StatusOf(result);
}

int Session::Write(const Words& args) {
    if (args.size() != 2) {
        return console_status::kUsage;
    }
    std::uint32_t number = 0;
    std::string error;
    // VALUE is limited to 0 to 65535 so it fits the 16-bit gate value without loss.
    if (!NumberIn(args[1], 0, 0xFFFF, "VALUE", &number, &error)) {
        return ArgumentError(error);
    }
    if (checkOnly_) {
        return console_status::kDone;
    }
    // Taken before the call; the note follows the call so it comes after the module's trace.
    const bool noPort = !ended_ && channel_.portHandle == nullptr;
    address_ = args[0];
    GateValue value{};
    value.value = static_cast<std::uint16_t>(number);
    // Only the address and value are set; the other record fields stay zero.
    GateRecord gate{};
    gate.address = address_.c_str();
    gate.gateValue = &value;
    const std::uint32_t result = Call(function_code::kSingleWrite, &gate);
    if (noPort) {
        Note("no port open: use start");
    }
    Result(args[0], result);
    return StatusOf(result);
}

int Session::Poll(const Words& args) {
    Words addresses;
    std::uint32_t interval = kDefaultInterval;
    std::uint32_t count = 0;
    std::string error;
    // Options may sit anywhere among the addresses and are matched case-blind; each takes the next
    // word as its value.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string option = Lower(args[i]);
        if (option == "--interval" || option == "--count") {
            if (i + 1 == args.size()) {
                return ArgumentError(option + " needs a value");
            }
            // The interval is 0 to 3600000 ms, one hour; the count is at least 1, since 0 is kept
            // to mean no limit.
            const bool ok = option == "--interval"
                                ? NumberIn(args[i + 1], 0, 3600000, "--interval", &interval, &error)
                                : NumberIn(args[i + 1], 1, 0xFFFFFFFFu, "--count", &count, &error);
            if (!ok) {
                return ArgumentError(error);
            }
            // Skips the value just read.
            ++i;
        } else if (StartsWith(option, "-")) {
            return ArgumentError("poll has no option '" + args[i] + "'");
        } else {
            addresses.push_back(args[i]);
        }
    }
    if (addresses.empty()) {
        return console_status::kUsage;
    }
    if (checkOnly_) {
        return console_status::kDone;
    }

    // The module's trace is hidden only while the live status line is shown, so a pipe still gets
    // every line.
    hideTrace_ = statusTerminal_;
    if (hideTrace_ && !ended_ && channel_.portHandle == nullptr) {
        Note("no port open: use start");  // once, not for every read
    }
    // An interrupt left from before must not stop the poll at once.
    platform_.ClearInterrupt();
    std::uint64_t reads = 0;
    std::uint64_t good = 0;
    std::string lastValue = "none";
    std::string lastFailure;
    int status = console_status::kDone;
    // With no --count the rounds go on until an interrupt.
    for (std::uint32_t round = 0; count == 0 || round < count; ++round) {
        if (round > 0) {
            // No pause before the first round.
            platform_.SleepMs(interval);
        }
        for (const std::string& address : addresses) {
            // Checked before each read, so Ctrl-C stops within one read rather than at the end of
            // a round.
            if (platform_.Interrupted()) {
                break;
            }
            std::uint16_t value = 0;
            std::string failure;
            // Poll always reads with MemType 1, not --mem-type.
            const std::uint32_t result = ReadOnce(address, mem_type::kStoreA, &value, &failure);
            ++reads;
            // The poll's status is the worst result of all its reads.
            status = Worse(status, StatusOf(result));
            if (result == kResultDone) {
                ++good;
                lastValue = address + " = " + std::to_string(value);
            } else {
                lastFailure = address;
                lastFailure += ": ";
                lastFailure += failure;
            }
            if (options_.quiet) {
                std::cout << address << " " << result << " " << value << "\n";
            } else if (statusTerminal_) {
                std::cout << "\r\033[Kpoll: " << reads << " reads, " << good << " good, "
                          << reads - good << " failed, last " << lastValue
                          << (lastFailure.empty() ? "" : ", last failure " + lastFailure)
                          << std::flush;
                // Marks the unfinished line so the next note or trace line erases it first.
                statusShown_ = true;
            } else {
                std::cout << address << " = " << result << " (value " << value << ")\n";
            }
            std::cout.flush();
        }
        if (platform_.Interrupted()) {
            break;
        }
    }
    const bool interrupted = platform_.Interrupted();
    // The interrupt is cleared, and the session goes on, unless the platform is terminating;
    // RunConsoleMain then sees no interrupt and does not exit with the interrupted status.
    if (!platform_.Terminating()) {
        platform_.ClearInterrupt();
    }
    // Turned off before the summary so later commands show their trace again.
    hideTrace_ = false;
    Note(std::string("poll ") + (interrupted ? "stopped: " : "done: ") + std::to_string(reads) +
         " reads, " + std::to_string(good) + " good, " + std::to_string(reads - good) +
         " failed, last " + lastValue +
         (lastFailure.empty() ? "" : ", last failure " + lastFailure));
    return status;
}

int Session::Close(const Words& args) {
    if (!args.empty()) {
        return console_status::kUsage;
    }
    if (checkOnly_) {
        return console_status::kDone;
    }
    // Called even with no port open; the module's answer is shown as it is.
    const std::uint32_t result = Call(function_code::kCloseCom, nullptr);
    Result("close", result);
    return StatusOf(result);
}

int Session::Reopen(const Words& args) {
    if (!args.empty()) {
        return console_status::kUsage;
    }
    if (checkOnly_) {
        return console_status::kDone;
    }
    const std::uint32_t result = Call(function_code::kReOpenCom, nullptr);
    Result("reopen", result);
    if (result != kResultDone && !ended_) {
        // Diagnoses with the name and settings the module stored in the channel, which may be an
        // alias that ExplainOpenFailure maps back.
        ExplainOpenFailure(channel_.portConfig.portName, channel_.portConfig.lineSettings);
    }
    return StatusOf(result);
}

int Session::Change(const Words& args) {
    if (args.empty() || args.size() > 3) {
        return console_status::kUsage;
    }
    VpiParams params{};
    // A BAUD of 0 keeps the old speed, and the line settings then stay zero.
    std::uint32_t baud = 0;
    std::string error;
    if ((args.size() > 1 &&
         !NumberIn(args[1], 0, 0xFFFFFFFFu, "TIMEOUT", &params.readTimeout, &error)) ||
        (args.size() > 2 && !NumberIn(args[2], 0, 0xFFFF, "BAUD", &baud, &error))) {
        return ArgumentError(error);
    }
    if (baud != 0) {
        params.lineSettings = LineSettings{static_cast<std::uint16_t>(baud),
                                           static_cast<std::uint16_t>(options_.dataBits),
                                           static_cast<std::uint16_t>(options_.stopBits),
                                           static_cast<std::uint16_t>(options_.parity)};
    }
    // The port name always goes through ModuleName, as change always opens the port.
    const std::string moduleName = ModuleName(args[0]);
    FillName(params.portName, moduleName);
    const std::uint32_t result = Call(function_code::kChangeVpiParams, &params);
    Result("change", result);
    if (result != kResultDone && !ended_) {
        // The diagnosis uses the new settings when a speed was given, else those already stored in
        // the channel.
        ExplainOpenFailure(moduleName,
                           baud != 0 ? params.lineSettings : channel_.portConfig.lineSettings);
    }
    return StatusOf(result);
}

int Session::End(const Words& args) {
    if (!args.empty()) {
        return console_status::kUsage;
    }
    const std::uint32_t result = Call(function_code::kEndVpi, nullptr);
    // Set even if end did not answer 0, so the console treats every later call as answering 0.
    ended_ = true;
    Result("end", result);
    return StatusOf(result);
}

int Session::LineControl(const Words& args) {
    std::uint32_t word = 0;
    std::string error;
    if (args.size() != 1) {
        return console_status::kUsage;
    }
    if (!NumberIn(args[0], 0, 0xFFFF, "WORD", &word, &error)) {
        return ArgumentError(error);
    }
    // Only the channel record changes; the module sees the word on its next call, which reopen and
    // change use.
    channel_.portConfig.lineControl = static_cast<std::uint16_t>(word);
    return console_status::kDone;
}

int Session::Code(const Words& args) {
    std::uint32_t code = 0;
    std::string error;
    if (args.size() != 1) {
        return console_status::kUsage;
    }
    if (!NumberIn(args[0], 0, 0xFFFFFFFFu, "N", &code, &error)) {
        return ArgumentError(error);
    }
    // Any code may be sent, with no data record.
    const std::uint32_t result = Call(code, nullptr);
    Result("code", result);
    return StatusOf(result);
}

int Session::Quit(const Words& args) {
    if (!args.empty()) {
        return console_status::kUsage;
    }
    // The read loops and the one-shot loop stop at their next check.
    quit_ = true;
    return console_status::kDone;
}

// ---------------------------------------------------------------- input

// Runs commands from a stream (a script or standard input) until its end or
// quit. Echoes each command so that a log shows what produced what.
void RunStream(Session& session, ConsolePlatform& platform, std::istream& in) {
    // Stops at quit, at an interrupt or at the end of the stream; each line is echoed before it
    // runs.
    std::string line;
    while (!session.QuitAsked() && !platform.Interrupted() && std::getline(in, line)) {
        session.RunLine(line, true);
    }
}

void RunInteractive(Session& session, ConsolePlatform& platform) {
    std::cout << "vezivadu-console " << VEZIVADU_VERSION << " (" << platform.Name()
              << "): type help for the commands, quit to leave" << std::endl;
    std::string line;
    // ReadLine returning false, at the end of input, ends the loop; lines are not echoed, since
    // the user just typed them.
    while (!session.QuitAsked() && !platform.Interrupted() &&
           platform.ReadLine("vezivadu> ", &line)) {
        session.RunLine(line, false);
    }
}

// Splits one-shot arguments into commands: each starts at a command name.
bool SplitCommands(const Words& words, std::vector<Words>* commands, std::string* error) {
    // Each known command name starts a new command and other words join the last one: "read
    // 01_101_03 close" gives [read 01_101_03] and [close].
    for (const std::string& word : words) {
        // "help poll": a command's name is help's argument.
        const bool helpTopic = !commands->empty() && commands->back().size() == 1 &&
                               Lower(commands->back()[0]) == "help";
        if (FindCommand(word) != nullptr && !helpTopic) {
            commands->push_back({word});
        } else if (commands->empty() && word.size() > 1 && word[0] == '-') {
            *error = "unknown option '" + word + "' (--help lists the options)";
            return false;
        } else if (commands->empty()) {
            *error = "unknown command '" + word + "' (help lists the commands)";
            return false;
        } else if (word.size() > 1 && word[0] == '-' && Lower(commands->back()[0]) != "poll") {
            *error = "'" + word + "' after the command " + commands->back()[0] +
                     ": options go before the first command";
            return false;
        } else {
            commands->back().push_back(word);
        }
    }
    return true;
}

// CLI11 check for a number in a range, decimal or hex.
CLI::Validator NumberCheck(std::uint64_t low, std::uint64_t high) {
    // CLI11 treats an empty returned string as valid and any other as the error; the empty
    // description keeps help free of extra text.
    return CLI::Validator(
        [low, high](std::string& text) {
            std::uint64_t value = 0;
            if (!ToNumber(text, &value) || value < low || value > high) {
                return "'" + text + "' is not a number from " + std::to_string(low) + " to " +
                       std::to_string(high) + " (decimal, or hex with 0x)";
            }
            return std::string();
        },
        "");
}

std::uint32_t NumberOf(const std::string& text) {
    std::uint64_t value = 0;
    // Used only on text already checked by NumberCheck, so the result of the parse is not looked
    // at.
    ToNumber(text, &value);
    return static_cast<std::uint32_t>(value);
}

// CLI11's help with the console's own usage line: commands follow the options.
class ConsoleFormatter : public CLI::Formatter {
  public:
    std::string make_usage(const CLI::App* /*app*/, std::string name) const override {
        // Commands come after the options, which the standard usage line does not show.
        return "Usage: " + name + " [OPTIONS] [COMMAND [ARGS]]...\n";
    }
};

std::string CommandSummary() {
    // Shown as the footer of --help, built from the same table as the console's help.
    std::string text = "\nCommands (run in order, then the console exits; see help COMMAND):\n";
    for (const Command& command : Session::Table()) {
        text += std::string("  ") + command.name +
                (command.arguments[0] != '\0' ? std::string(" ") + command.arguments : "") + "\n";
    }
    text +=
        "\nWith no command: interactive on a terminal, otherwise commands are read from\n"
        "standard input (also with -). In one-shot use, commands that need a port start\n"
        "--port first unless --no-start is given.\n"
        "\nExit status: 0 every operation answered 0, 1 one was refused, 2 one failed,\n"
        "64 a command or option was not understood, 130 interrupted.\n"
        "\nExample: vezivadu-console -p /dev/ttyUSB0 -b 9600 -q read 01_101_03\n";
    return text;
}

}  // namespace

void ConsoleTraceLine(unsigned category, const char* text) {
    // With no session live the line is dropped.
    if (activeSession != nullptr) {
        activeSession->OnTrace(category, text);
    }
}

int RunConsoleMain(ConsolePlatform& platform, int argc, char** argv) {
    Options options;
    // Options are read as text first, so an empty string means not given and the defaults in
    // Options stay.
    std::string baud;
    std::string dataBits;
    std::string parity;
    std::string stopBits;
    std::string timeout;
    std::string lineControl;
    std::string gateType;
    std::string memType;

    CLI::App app{
        "vezivadu-console: drives the VEZIVADU module as its host would, by hand, from "
        "a script or from its command line.",
        "vezivadu-console"};
    app.set_version_flag("-V,--version", std::string("vezivadu-console ") + VEZIVADU_VERSION +
                                             " (" + platform.Name() + ")");
    app.add_option("-p,--port", options.port,
                   "serial device or COM port that start opens (names over 11 characters get "
                   "a short alias)")
        ->type_name("NAME");
    app.add_option("-b,--baud", baud, "line speed for start, 1 to 65535 bit/s (default 9600)")
        ->type_name("BIT/S")
        ->check(NumberCheck(1, 0xFFFF));
    app.add_option("--data-bits", dataBits, "data bits, 5 to 8 (default 8)")
        ->type_name("N")
        ->check(NumberCheck(5, 8));
    app.add_option("--parity", parity, "none, odd, even, mark or space (default none)")
        ->type_name("NAME")
        ->check(CLI::IsMember({"none", "odd", "even", "mark", "space"}, CLI::ignore_case)
                    .description(""));
    app.add_option("--stop-bits", stopBits, "1, 1.5 or 2 (default 1)")
        ->type_name("N")
        ->check(CLI::IsMember({"1", "1.5", "2"}).description(""));
    app.add_option("-t,--timeout", timeout,
                   "read time-out in units of 10 ms, for a whole reply (default 100 = 1 s)")
        ->type_name("UNITS")
        ->check(NumberCheck(0, 0xFFFFFFFFu));
    app.add_option("--line-control", lineControl,
                   "the channel's lineControl word (DTR/RTS) for reopen and change, 0 to 0xFFFF, "
                   "e.g. 0x0303 "
                   "(default 0: the module's own, DTR and RTS on)")
        ->type_name("WORD")
        ->check(NumberCheck(0, 0xFFFF));
    app.add_option("--gate-type", gateType,
                   "gate type that parse checks against (default 6 for function 101, 0 for 104)")
        ->type_name("N")
        ->check(NumberCheck(0, 0xFFFFFFFFu));
    app.add_option("--mem-type", memType,
                   "MemType for read (default 1; 1 and 4 store the value, others do not)")
        ->type_name("N")
        ->check(NumberCheck(0, 0xFFFFFFFFu));
    app.add_flag("-q,--quiet", options.quiet,
                 "results only, one line each: ADDRESS RESULT VALUE for reads, NAME RESULT "
                 "otherwise; the console's notes go to standard error");
    app.add_flag("--no-start", options.noStart,
                 "in one-shot use, do not start --port before the first command that needs it");
    app.add_option("-f,--script", options.script, "run the commands in FILE (- for stdin)")
        ->type_name("FILE");
    app.formatter(std::make_shared<ConsoleFormatter>());
    // CLI11 stops at the first positional word and leaves it and everything after it in
    // remaining(), so command arguments are never taken as options.
    app.prefix_command();
    app.footer(CommandSummary());

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // Help and version requests leave through app.exit, which prints and returns their code;
        // other parse errors give the usage status.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "vezivadu-console: " << e.what() << "\n"
                  << "Run vezivadu-console --help for the options and commands.\n";
        return console_status::kUsage;
    }
    options.commands = app.remaining();
    if (!baud.empty()) {
        options.baud = NumberOf(baud);
    }
    if (!dataBits.empty()) {
        options.dataBits = NumberOf(dataBits);
    }
    if (!parity.empty()) {
        // IsMember checked the name case-blind, so the lower-cased name is always found: "Even"
        // gives index 2.
        const std::string names[] = {"none", "odd", "even", "mark", "space"};
        options.parity = static_cast<std::uint32_t>(
            std::find(std::begin(names), std::end(names), Lower(parity)) - std::begin(names));
    }
    if (!stopBits.empty()) {
        // Stop bits of 1, 1.5 and 2 map to 0, 1 and 2.
        options.stopBits = stopBits == "1" ? 0 : stopBits == "1.5" ? 1 : 2;
    }
    if (!timeout.empty()) {
        options.timeout = NumberOf(timeout);
    }
    if (!lineControl.empty()) {
        options.lineControl = NumberOf(lineControl);
    }
    if (!gateType.empty()) {
        options.gateTypeGiven = true;
        options.gateType = NumberOf(gateType);
    }
    if (!memType.empty()) {
        options.memType = NumberOf(memType);
    }

    // A single "-" as the only command means read commands from standard input.
    const bool fromStdin = options.commands.size() == 1 && options.commands[0] == "-";
    std::vector<Words> commands;
    if (!fromStdin) {
        std::string error;
        if (!SplitCommands(options.commands, &commands, &error)) {
            std::cerr << "vezivadu-console: " << error << "\n";
            return console_status::kUsage;
        }
    }
    // A script and one-shot commands cannot be used together.
    if (!options.script.empty() && (!commands.empty() || fromStdin)) {
        std::cerr << "vezivadu-console: give either --script or commands, not both\n";
        return console_status::kUsage;
    }
    std::ifstream scriptFile;
    // A script named "-" reads standard input, so no file is opened for it.
    if (!options.script.empty() && options.script != "-") {
        scriptFile.open(options.script);
        if (!scriptFile) {
            std::cerr << "vezivadu-console: cannot read the script " << options.script
                      << ": check its name and that it is readable\n";
            return console_status::kUsage;
        }
    }

    // Standard input: asked for, or a pipe or file given with no command.
    const bool readStdin =
        fromStdin || options.script == "-" ||
        (options.script.empty() && commands.empty() && !platform.StdinIsTerminal());
    // Built only after every option and input check has passed; from here trace lines reach this
    // session.
    Session session(platform, options);
    if (scriptFile.is_open()) {
        RunStream(session, platform, scriptFile);
    } else if (readStdin) {
        RunStream(session, platform, std::cin);
    } else if (!commands.empty()) {
        // An implicit start needs a port name to start.
        const bool implicitStart = !options.noStart && !options.port.empty();
        // Every command's arguments are checked before the first touches
        // the line: a mistyped count must not start the port.
        bool understood = true;
        for (const Words& words : commands) {
            // understood is on the right of &&, so every command is checked and every error
            // reported, not only the first.
            understood = session.CheckWords(words) && understood;
        }
        if (!understood) {
            // Nothing has run yet, so Finish only returns the usage status.
            return session.Finish();
        }
        for (const Words& words : commands) {
            if (session.QuitAsked() || platform.Interrupted()) {
                break;
            }
            // Echoes each command as "> words" so the output shows what produced each result.
            if (!options.quiet) {
                std::string line = ">";
                for (const std::string& word : words) {
                    line += " " + word;
                }
                std::cout << line << "\n";
            }
            session.RunWords(words, implicitStart);
        }
    } else {
        RunInteractive(session, platform);
    }
    // Taken before the interrupt is cleared so the exit status can report it; a poll that already
    // cleared it does not count.
    const bool interrupted = platform.Interrupted();
    platform.ClearInterrupt();
    const int status = session.Finish();
    // Aliases are removed after Finish, so the port is closed before its link goes.
    platform.RemoveAliases();
    return interrupted ? console_status::kInterrupted : status;
}
