// The host console: plays the host for a field engineer. It takes commands
// from its command line, a script, standard input or an interactive prompt,
// builds the host's records as the host does, calls VpiMain and prints the
// result and every trace line the module wrote. Its own lines start with
// "console:" and explain what the trace cannot say.
//
// The same core serves the native console (the module linked in) and the
// Windows console (the real DLL loaded); what differs is behind
// ConsolePlatform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/records.h"
#include "platform/compiler.h"
#include "serial/line_settings.h"

using VpiMainFunction = std::uint32_t(VPI_STDCALL*)(const VpiRequest* request);

// Exit statuses of the console, also used for the status of one command.
namespace console_status {
constexpr int kDone = 0;           // every operation answered 0
constexpr int kRefused = 1;        // an operation was refused (result 1)
constexpr int kFailed = 2;         // an operation failed (result 2)
constexpr int kUsage = 64;         // a command line, command or argument not understood
constexpr int kInterrupted = 130;  // stopped by Ctrl-C or a termination signal
}  // namespace console_status

class ConsolePlatform {
  public:
    virtual ~ConsolePlatform() = default;

    virtual VpiMainFunction Entry() = 0;
    // Hands over the trace lines written since the last call, through
    // ConsoleTraceLine (the native console receives them as they come and
    // does nothing here).
    virtual void FlushTrace() {}
    // "native" or "win32": shown in the banner and --version.
    virtual const char* Name() const = 0;

    // Looks at a port that the module could not open and says why, one
    // sentence per line (without the "console:" prefix).
    virtual std::vector<std::string> DiagnoseOpen(const std::string& name,
                                                  const LineSettings& settings) = 0;
    // For a name longer than a port-name field holds: makes a short alias for
    // it. Returns false and says why when it cannot.
    virtual bool MakeAlias(const std::string& name, std::string* alias, std::string* why) = 0;
    // Removes every alias made; called on every way out.
    virtual void RemoveAliases() {}

    virtual bool StdinIsTerminal() = 0;
    virtual bool StdoutIsTerminal() = 0;
    // Reads one line at the interactive prompt (with editing and history
    // where the platform has them). False at end of input or on interrupt.
    virtual bool ReadLine(const char* prompt, std::string* line) = 0;
    // Waits, returning early on an interrupt.
    virtual void SleepMs(unsigned milliseconds) = 0;
    // True once Ctrl-C or a termination signal arrived; Clear forgets it.
    virtual bool Interrupted() = 0;
    virtual void ClearInterrupt() = 0;
    // True when the interrupt asks the console to end (a termination signal),
    // not only to stop what it is doing (Ctrl-C stops a poll).
    virtual bool Terminating() { return false; }
};

// Receives one trace line of the module (called by the platform's log sink
// or by FlushTrace).
void ConsoleTraceLine(unsigned category, const char* text);

// Parses the command line and runs what it asks for; returns the exit status.
int RunConsoleMain(ConsolePlatform& platform, int argc, char** argv);
