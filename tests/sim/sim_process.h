// Runs vezivadu-sim as a child process for tests: its standard output and
// error go to files the test reads; it is stopped (SIGTERM) and reaped when
// the fixture goes. Also a pseudo-terminal pair for the tests that play a
// device or the driver's end of a line by hand.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// A folder under /tmp for one test, removed with everything in it.
class ScratchFolder {
  public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

// A path of at most 11 characters (a port name the module accepts) where
// nothing exists yet.
std::string FreeShortPath();

class SimProcess {
  public:
    explicit SimProcess(std::vector<std::string> args);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Waits until standard output holds `count` "serving on" lines; false
    // when the process ended first or 10 s went by.
    bool WaitServing(unsigned count = 1);
    // The device of the last "serving on" line.
    std::string Device() const;
    // Waits until `text` shows in standard output (or error); false after 10 s.
    bool WaitOutput(const std::string& text, bool inError = false);
    void Signal(int signal);
    // Waits for the exit and returns its status (or -1 after 10 s, -2 when
    // the process died of a signal).
    int Wait();
    bool Running();
    std::string Out() const;
    std::string Err() const;
    pid_t Pid() const { return pid_; }

  private:
    ScratchFolder folder_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

// A pseudo-terminal whose master side the test holds.
class TestPty {
  public:
    TestPty();
    ~TestPty();
    TestPty(const TestPty&) = delete;
    TestPty& operator=(const TestPty&) = delete;
    bool Ok() const { return master_ >= 0; }
    const std::string& SlavePath() const { return slavePath_; }
    int Master() const { return master_; }
    void CloseMaster();

  private:
    int master_ = -1;
    std::string slavePath_;
};

// Opens a terminal device raw and non-blocking; -1 on failure.
int OpenRaw(const std::string& path);
bool WriteAllTo(int fd, const std::vector<std::uint8_t>& bytes);
// Reads until `count` bytes arrived or `timeoutMs` passed.
std::vector<std::uint8_t> ReadFrom(int fd, std::size_t count, int timeoutMs);
std::string ReadFile(const std::string& path);
