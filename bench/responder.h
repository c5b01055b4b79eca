// A unit stand-in for benchmarks: a pseudo-terminal whose master side is
// served by a separate process that answers every read or write request at
// once (or, when silent, reads and never answers). Kept minimal so that the
// figures measure the master side, not the unit.
#pragma once

#include <sys/types.h>

#include <string>

class ResponderLine {
  public:
    // `cpu` >= 0 pins the responder process to that processor.
    ResponderLine(bool answer, int cpu);
    ~ResponderLine();
    ResponderLine(const ResponderLine&) = delete;
    ResponderLine& operator=(const ResponderLine&) = delete;

    // False when the pseudo-terminal or the process could not be set up;
    // Error() then says why.
    bool Ok() const { return ok_; }
    const std::string& Error() const { return error_; }
    // The device for a port name field (at most 11 characters): the slave's
    // path, or a short link to it.
    const std::string& Name() const { return name_; }
    // The slave's own path, for links made elsewhere (Wine's dosdevices).
    const std::string& SlavePath() const { return slave_; }

  private:
    bool ok_ = false;
    std::string error_;
    int master_ = -1;
    int holder_ = -1;
    pid_t child_ = -1;
    std::string slave_;
    std::string name_;
    bool linked_ = false;
};

// The value the responder reports for a gate nobody has written.
constexpr unsigned char kResponderValue = 42;

// Paths and processes to remove when the benchmark is interrupted.
void RegisterCleanupPath(const std::string& path);
void ForgetCleanupPath(const std::string& path);
void RegisterCleanupChild(pid_t child);
void ForgetCleanupChild(pid_t child);
// Installs SIGINT and SIGTERM handlers that remove what was registered,
// stop the registered processes and exit with 130.
void InstallInterruptCleanup();
