/*
 * Runs vezivadu-sim as a child process for the tests and gives them helpers for the terminals it
 * serves. SimProcess forks and execs the program named by VEZIVADU_SIM_PATH, sending its stdout
 * and stderr to files in its own ScratchFolder. Out and Err re-read those files on every call, so
 * WaitServing, WaitOutput and Device work by polling the text for expected lines. Running, Wait
 * and the destructor share pid_, status_ and reaped_ so the child is reaped only once. TestPty
 * provides a pseudo-terminal pair to stand in for a real unit, and OpenRaw, WriteAllTo and
 * ReadFrom do bounded non-blocking I/O on such terminals.
 */
#include "tests/sim/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef VEZIVADU_SIM_PATH
#error "VEZIVADU_SIM_PATH must name the vezivadu-sim program"
#endif

namespace {

using Clock = std::chrono::steady_clock;
// Upper bound for every wait in this file: for serving, for output, for exit and for a whole
// write.
constexpr auto kPatience = std::chrono::seconds(10);

}  // namespace

// mkdtemp fills in the XXXXXX in place; on failure path_ stays empty and the destructor removes
// nothing.
ScratchFolder::ScratchFolder() {
    char pattern[] = "/tmp/vezivadu-sim-test-XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
        path_ = pattern;
    }
}

ScratchFolder::~ScratchFolder() {
    if (!path_.empty()) {
        // The name comes from the fixed mkdtemp pattern, so it holds no single quote that could
        // break the shell quoting.
        const std::string command = "rm -rf '" + path_ + "'";
        if (std::system(command.c_str()) != 0) {
            // Nothing more to do: the folder is under /tmp.
        }
    }
}

// Picks a /tmp/qNNNNN name that nothing occupies, mixing the pid, a per-process call counter and
// the attempt so that successive calls and different processes tend to land on different numbers;
// it only checks the name and creates nothing, and after 1000 taken names it returns /tmp/q00000
// unchecked.
std::string FreeShortPath() {
    static unsigned counter = 0;
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        const unsigned number =
            (static_cast<unsigned>(getpid()) * 37U + counter++ * 7919U + attempt) % 100000U;
        char path[16];
        // "/tmp/q" plus five digits and the NUL is 12 bytes, so the 16-byte buffer never
        // truncates.
        std::snprintf(path, sizeof path, "/tmp/q%05u", number);
        struct stat info {};
        // lstat does not follow links, so a dangling link still makes the name count as taken.
        if (lstat(path, &info) != 0 && errno == ENOENT) {
            return path;
        }
    }
    return "/tmp/q00000";
}

SimProcess::SimProcess(std::vector<std::string> args) {
    // folder_ is built before this body runs, so its path is ready for the output files.
    const std::string out = folder_.Path() + "/out";
    const std::string err = folder_.Path() + "/err";
    pid_ = fork();
    // Child side: stdin comes from /dev/null so the simulator never waits on the test's terminal,
    // and stdout and stderr go to the files Out and Err read.
    if (pid_ == 0) {
        const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int nullFd = open("/dev/null", O_RDONLY);
        dup2(nullFd, 0);
        dup2(outFd, 1);
        dup2(errFd, 2);
        // The signal mask survives both fork and execv, so it is cleared here; otherwise a mask
        // inherited from the test process could keep the simulator from ever seeing SIGTERM or
        // SIGUSR1.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        std::vector<char*> argv;
        // execv needs non-const char pointers, hence a modifiable string whose data() can go in
        // argv.
        static std::string program = VEZIVADU_SIM_PATH;
        argv.push_back(program.data());
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // _exit rather than exit, so a failed exec runs none of the test process's exit handlers
        // in the child; 127 is the status Wait then reports.
        _exit(127);
    }
}

// Asks the child to stop, waits up to kPatience, and only if it is still there kills it outright
// and waits without a time limit.
SimProcess::~SimProcess() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGTERM);
        if (Wait() == -1) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
        }
    }
}

bool SimProcess::Running() {
    if (reaped_ || pid_ <= 0) {
        return false;
    }
    // WNOHANG makes this a check rather than a wait; a child that has exited is reaped here and
    // its status kept for Wait.
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

// Counts the 'serving on' lines, so count 2 waits for the announcement that follows a hang-up; a
// child that has exited ends the wait early with false.
bool SimProcess::WaitServing(unsigned count) {
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
        const std::string out = Out();
        unsigned seen = 0;
        for (std::size_t at = out.find("serving on"); at != std::string::npos;
             at = out.find("serving on", at + 1)) {
            ++seen;
        }
        if (seen >= count) {
            return true;
        }
        if (!Running()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string SimProcess::Device() const {
    const std::string out = Out();
    const std::size_t at = out.rfind("serving on ");
    if (at == std::string::npos) {
        return "";
    }
    // 11 is the length of "serving on "; the device name runs to the end of that line, or to the
    // end of the text when no newline follows.
    const std::size_t begin = at + 11;
    return out.substr(begin, out.find('\n', begin) - begin);
}

bool SimProcess::WaitOutput(const std::string& text, bool inError) {
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
        // inError selects the stderr file, where the simulator writes its counters.
        if ((inError ? Err() : Out()).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void SimProcess::Signal(int signal) {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, signal);
    }
}

// Returns the exit status, -1 when the child is still running after kPatience (left unreaped), and
// -2 when it ended through a signal; once reaped, later calls return the same stored status.
int SimProcess::Wait() {
    const auto deadline = Clock::now() + kPatience;
    while (!reaped_) {
        if (waitpid(pid_, &status_, WNOHANG) == pid_) {
            reaped_ = true;
            break;
        }
        if (Clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -2;
}

std::string SimProcess::Out() const {
    return ReadFile(folder_.Path() + "/out");
}

std::string SimProcess::Err() const {
    return ReadFile(folder_.Path() + "/err");
}

TestPty::TestPty() {
    // O_CLOEXEC keeps the master side out of the simulator after exec, so only the test holds it.
    const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    // If any step fails, the descriptor is closed and master_ and slavePath_ keep their initial
    // values.
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, name, sizeof name) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    // Non-blocking, so WriteAllTo and ReadFrom can wait on it through poll with a deadline.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    master_ = fd;
    slavePath_ = name;
}

TestPty::~TestPty() {
    CloseMaster();
}

// Safe to call twice; closing the master is how a test makes the relayed device disappear.
void TestPty::CloseMaster() {
    if (master_ >= 0) {
        close(master_);
        master_ = -1;
    }
}

int OpenRaw(const std::string& path) {
    // O_NONBLOCK so neither the open nor later I/O can hang a test, and O_NOCTTY so the terminal
    // never becomes the test's controlling terminal.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    termios raw{};
    if (tcgetattr(fd, &raw) == 0) {
        // Raw mode turns off echo and line processing, so all 256 byte values pass unchanged; a
        // path that is not a terminal keeps its settings.
        cfmakeraw(&raw);
        tcsetattr(fd, TCSANOW, &raw);
    }
    return fd;
}

// Loops over partial writes; after EAGAIN, EINTR or a zero-byte write it waits up to 100 ms for
// room, and it fails on any other error or when kPatience runs out.
bool WriteAllTo(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    const auto deadline = Clock::now() + kPatience;
    while (done < bytes.size() && Clock::now() < deadline) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        } else {
            pollfd entry{fd, POLLOUT, 0};
            poll(&entry, 1, 100);
        }
    }
    return done == bytes.size();
}

// Collects at most count bytes, never asking read for more than are still missing; it stops at the
// deadline, at end of file or at an error, and returns what it has, which may be fewer bytes or
// none.
std::vector<std::uint8_t> ReadFrom(int fd, std::size_t count, int timeoutMs) {
    std::vector<std::uint8_t> bytes;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (bytes.size() < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            break;
        }
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left)) <= 0) {
            // A poll timeout leads back to the deadline check, which then ends the loop.
            continue;
        }
        std::uint8_t chunk[1024];
        const ssize_t n = read(fd, chunk, std::min(sizeof chunk, count - bytes.size()));
        if (n > 0) {
            bytes.insert(bytes.end(), chunk, chunk + n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            break;
        }
    }
    return bytes;
}

// Reads the whole file as text; a file that is not there yet gives an empty string, which the
// polling waits simply treat as no output so far.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
