/*
 * Emulates a serial unit on a pseudo-terminal for the benchmark. ResponderLine opens the master
 * side and keeps a slave descriptor open. It gives the slave a short name, either its own path or
 * a /tmp symlink, and forks a child that runs Serve on the master. Serve parses checksummed
 * request frames, keeps one stored value per equipment byte and acknowledges reads and writes when
 * asked to. Link paths and child pids also go into fixed global tables, so the handler set by
 * InstallInterruptCleanup can kill the children and remove the links; the destructor undoes each
 * step and clears its entries.
 */
#include "bench/responder.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Slave paths up to this length serve as the port name directly; longer ones get a link such as
// /tmp/vb7005, which is exactly 11 characters.
constexpr std::size_t kLongestPortName = 11;
constexpr std::uint8_t kReadCommand = 0x3C;
constexpr std::uint8_t kWriteCommand = 0x3E;
constexpr std::size_t kReadLast = 6;
constexpr std::size_t kWriteLast = 7;

// Fixed tables, so that the signal handler touches no heap.
constexpr int kCleanupSlots = 64;
// An empty string or a pid of zero or less marks a free slot; registrations past 64 entries are
// dropped without notice.
char cleanupPaths[kCleanupSlots][256];
pid_t cleanupChildren[kCleanupSlots];

// Retries on EINTR and after short writes; any other error or a zero-byte write abandons the
// remaining bytes silently.
void WriteAll(int fd, const std::uint8_t* bytes, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = write(fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// The unit's side: frames FF, last index, slave, function, command,
// equipment, [data], checksum (bytes 1 to last add up to 0 modulo 256).
// Read requests get FF 07 F0 function slave equipment value checksum at
// once; write requests store their value and get the same acknowledgement.
[[noreturn]] void Serve(int master, bool answer) {
    // One entry per possible equipment byte, so frame[5] always indexes in range.
    std::array<std::uint8_t, 256> values{};
    values.fill(kResponderValue);
    std::uint8_t in[1024];
    std::size_t have = 0;
    for (;;) {
        const ssize_t n = read(master, in + have, sizeof in - have);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Every slave descriptor is closed for a moment: wait for one.
            pollfd watch{master, POLLIN, 0};
            poll(&watch, 1, 10);
            continue;
        }
        have += static_cast<std::size_t>(n);
        std::size_t pos = 0;
        // A wrong start byte, length or checksum makes the scan step one byte on to find the next
        // frame; a good header whose frame is still incomplete waits for the next read.
        while (have - pos >= 2) {
            const std::uint8_t* frame = in + pos;
            const std::size_t last = frame[1];
            if (frame[0] != 0xFF || last < kReadLast || last > 12) {
                ++pos;
                continue;
            }
            if (have - pos < last + 1) {
                break;
            }
            std::uint8_t sum = 0;
            for (std::size_t i = 1; i <= last; ++i) {
                sum = static_cast<std::uint8_t>(sum + frame[i]);
            }
            if (sum != 0) {
                ++pos;
                continue;
            }
            const bool read = last == kReadLast && frame[4] == kReadCommand;
            const bool write = last == kWriteLast && frame[4] == kWriteCommand;
            // Writes are stored even when answer is false, so a silent responder still records
            // them.
            if (write) {
                values[frame[5]] = frame[6];
            }
            if (answer && (read || write)) {
                std::uint8_t reply[8] = {
                    0xFF, 0x07, 0xF0, frame[3], frame[2], frame[5], values[frame[5]], 0};
                std::uint8_t replySum = 0;
                for (int i = 1; i < 7; ++i) {
                    replySum = static_cast<std::uint8_t>(replySum + reply[i]);
                }
                // Makes bytes 1 to 7 add to 0 modulo 256: if bytes 1 to 6 sum to 0x30 the checksum
                // is 0xD0, and a sum of 0 gives 0x100, which truncates to 0.
                reply[7] = static_cast<std::uint8_t>(0x100 - replySum);
                WriteAll(master, reply, sizeof reply);
            }
            pos += last + 1;
        }
        // Leftover bytes, such as a partial frame, move to the front so the next read can complete
        // them.
        std::memmove(in, in + pos, have - pos);
        have -= pos;
        if (have == sizeof in) {
            have = 0;  // garbage only: start again
        }
    }
}

// Sends SIGKILL to every child before waiting for any, so no wait blocks on a child that is still
// running; links are removed only afterwards.
void OnInterrupt(int) {
    for (const pid_t child : cleanupChildren) {
        if (child > 0) {
            kill(child, SIGKILL);
        }
    }
    for (const pid_t child : cleanupChildren) {
        if (child > 0) {
            waitpid(child, nullptr, 0);
        }
    }
    for (const char* path : cleanupPaths) {
        if (path[0] != '\0') {
            unlink(path);
        }
    }
    _exit(130);
}

}  // namespace

void RegisterCleanupPath(const std::string& path) {
    for (char* slot : cleanupPaths) {
        // Paths of 256 characters or more, or a full table, are not recorded.
        if (slot[0] == '\0' && path.size() < sizeof cleanupPaths[0]) {
            std::snprintf(slot, sizeof cleanupPaths[0], "%s", path.c_str());
            return;
        }
    }
}

void ForgetCleanupPath(const std::string& path) {
    for (char* slot : cleanupPaths) {
        if (path == slot) {
            slot[0] = '\0';
        }
    }
}

void RegisterCleanupChild(pid_t child) {
    for (pid_t& slot : cleanupChildren) {
        // With all 64 slots taken the child goes unrecorded, and the interrupt handler will not
        // kill it.
        if (slot <= 0) {
            slot = child;
            return;
        }
    }
}

void ForgetCleanupChild(pid_t child) {
    for (pid_t& slot : cleanupChildren) {
        if (slot == child) {
            slot = 0;
        }
    }
}

void InstallInterruptCleanup() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

ResponderLine::ResponderLine(bool answer, int cpu) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        error_ = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        return;
    }
    // Keeps processes the benchmark executes from inheriting the master; the forked responder
    // still gets it, because fork copies descriptors regardless of this flag.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    const char* slave = ptsname(master_);
    if (slave == nullptr) {
        error_ = "cannot name the pseudo-terminal's slave side";
        return;
    }
    slave_ = slave;
    // A slave descriptor held open keeps the line up between opens; raw mode
    // keeps the line discipline from echoing or translating bytes.
    holder_ = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (holder_ < 0) {
        error_ = "cannot open " + slave_ + ": " + std::strerror(errno);
        return;
    }
    termios raw{};
    if (tcgetattr(holder_, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(holder_, TCSANOW, &raw);
    }
    if (slave_.size() <= kLongestPortName) {
        name_ = slave_;
    } else {
        // Each attempt derives a number from pid, attempt and master: pid 1000, attempt 0, master
        // 5 gives 37005 % 10000 = 7005. A name already taken makes symlink fail, and the next
        // attempt adds 101.
        for (int attempt = 0; attempt < 100 && !linked_; ++attempt) {
            char link[32];
            std::snprintf(link, sizeof link, "/tmp/vb%04d",
                          static_cast<int>((getpid() * 37 + attempt * 101 + master_) % 10000));
            if (symlink(slave_.c_str(), link) == 0) {
                name_ = link;
                linked_ = true;
                RegisterCleanupPath(name_);
            }
        }
        if (!linked_) {
            error_ = "cannot make a short link in /tmp to " + slave_;
            return;
        }
    }
    const pid_t parent = getpid();
    child_ = fork();
    if (child_ < 0) {
        error_ = std::string("cannot start the responder process: ") + std::strerror(errno);
        return;
    }
    if (child_ == 0) {
        // The responder goes with the benchmark, however that ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before the death signal was armed; comparing with the pid saved
        // before fork catches that case.
        if (getppid() != parent) {
            _exit(0);
        }
        // The child inherits the cleanup handler; ignoring SIGINT and resetting SIGTERM stop it
        // from killing sibling responders or unlinking links, and leave its end to the parent's
        // SIGKILL.
        signal(SIGINT, SIG_IGN);
        signal(SIGTERM, SIG_DFL);
        if (cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(static_cast<unsigned>(cpu), &set);
            sched_setaffinity(0, sizeof set, &set);
        }
        // Only the line's master side stays open in the responder.
        const int fd = master_ == 3 ? 3 : dup2(master_, 3);
        close_range(4, ~0u, 0);
        Serve(fd, answer);
    }
    RegisterCleanupChild(child_);
    // Set only after every step succeeded; after an early return error_ holds the reason and the
    // destructor releases whatever was made.
    ok_ = true;
}

ResponderLine::~ResponderLine() {
    // The pid is forgotten right after reaping, because a reaped pid may be reused.
    if (child_ > 0) {
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
        ForgetCleanupChild(child_);
    }
    if (linked_) {
        unlink(name_.c_str());
        ForgetCleanupPath(name_);
    }
    if (holder_ >= 0) {
        close(holder_);
    }
    if (master_ >= 0) {
        close(master_);
    }
}
