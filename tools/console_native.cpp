// vezivadu-console on a POSIX build: the module linked in, real serial
// devices and pseudo-terminals through termios, line editing with libedit.
#include <dirent.h>
#include <editline/readline.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "host/log_sink.h"
#include "host/vpi_main.h"
#include "tools/console.h"

namespace {

// Signal number of the latest interrupt, or 0 when none is pending. The handler writes it;
// Interrupted, Terminating, ReadKey and SleepMs read it. It is volatile sig_atomic_t so those
// reads see the handler's writes.
volatile std::sig_atomic_t interruptSignal = 0;
// Set to 1 only while WatchedVpiMain is inside VpiMain. It decides whether a repeated interrupt
// ends the console at once or only asks it to stop.
volatile std::sig_atomic_t inCall = 0;

// What a second interrupt removes before ending the console at once: the
// aliases and their folder, kept where a signal handler can reach them.
constexpr int kMaxAliases = 36;
// Big enough for an alias such as "/tmp/vz23/5" (11 characters) plus its terminator.
constexpr std::size_t kAliasPathSize = 16;
// Plain fixed arrays, so the signal handler can read them without allocating. MakeAlias fills slot
// aliasCount and RemoveAliases empties them.
char aliasPaths[kMaxAliases][kAliasPathSize];
char aliasFolder[kAliasPathSize];
volatile std::sig_atomic_t aliasCount = 0;

// Writes straight to the stderr descriptor with write, which may be called inside a signal
// handler. A short or failed write is ignored.
void Say(const char* text) {
    const ssize_t written = write(STDERR_FILENO, text, std::strlen(text));
    static_cast<void>(written);
}

// A first interrupt asks the console to stop once the call in progress has
// ended (every call is bounded, but a long read time-out can take minutes);
// a second one while that call runs ends the console at once.
void OnSignal(int signal) {
    // Exits at once only when an interrupt is already pending and a module call is running.
    // Otherwise the new signal is just recorded below, even if one was already pending.
    if (interruptSignal != 0 && inCall != 0) {
        for (int i = 0; i < aliasCount; ++i) {
            unlink(aliasPaths[i]);
        }
        if (aliasFolder[0] != '\0') {
            rmdir(aliasFolder);
        }
        Say("\nconsole: stopped at once\n");
        // _exit skips destructors, so the aliases and their folder are removed by hand just above.
        _exit(console_status::kInterrupted);
    }
    // Overwrites any earlier signal, so a SIGTERM after a Ctrl-C makes Terminating true.
    interruptSignal = signal;
    if (inCall != 0) {
        Say("\nconsole: stopping after the call in progress (again to stop at once)\n");
    }
}

// Entry hands this out instead of VpiMain, so every module call the console makes sets and clears
// inCall around it.
std::uint32_t VPI_STDCALL WatchedVpiMain(const VpiRequest* request) {
    inCall = 1;
    const std::uint32_t result = VpiMain(request);
    inCall = 0;
    return result;
}

// Installed by main as the host log sink. It formats the module's printf-style line into 1024
// bytes (vsnprintf cuts longer lines) and passes it to ConsoleTraceLine, always answering 0.
int VPI_CDECL ForwardTrace(unsigned int category, const char* format, ...) {
    char text[1024];
    va_list values;
    va_start(values, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vsnprintf(text, sizeof text, format, values);
#pragma GCC diagnostic pop
    va_end(values);
    ConsoleTraceLine(category, text);
    return 0;
}

// Speeds that termios can set on this system.
bool SpeedSupported(unsigned baud) {
    // DiagnoseOpen checks the requested baud rate against this table.
    static const unsigned speeds[] = {50,   75,   110,  134,  150,   200,   300,   600,    1200,
                                      1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    for (unsigned speed : speeds) {
        if (speed == baud) {
            return true;
        }
    }
    return false;
}

// Gives e.g. "1234 (minicom)", or just "1234" when the process's comm file cannot be read.
std::string ProcessName(const std::string& pid) {
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    std::getline(comm, name);
    return pid + (name.empty() ? "" : " (" + name + ")");
}

// Processes holding a lock on the device, from /proc/locks: its lines read
// "N: FLOCK ADVISORY WRITE PID MAJOR:MINOR:INODE START END", numbers in hex.
std::vector<std::string> LockHolders(const struct stat& device) {
    std::vector<std::string> holders;
    std::ifstream locks("/proc/locks");
    std::ostringstream wanted;
    // Builds the key that /proc/locks uses for the device node: major and minor in two-digit hex,
    // inode in decimal. For example, major 4, minor 0x41 and inode 1234 give "04:41:1234".
    wanted << std::hex << std::setfill('0') << std::setw(2) << major(device.st_dev) << ":"
           << std::setw(2) << minor(device.st_dev) << ":" << std::dec << device.st_ino;
    for (std::string line; std::getline(locks, line);) {
        std::istringstream words(line);
        std::string number, kind, mode, access, pid, where;
        // Reads the fields by position; the fifth word is the owner's pid. Locks held by this
        // console itself are skipped.
        words >> number >> kind >> mode >> access >> pid >> where;
        if (where == wanted.str() && pid != std::to_string(getpid())) {
            holders.push_back(ProcessName(pid));
        }
    }
    return holders;
}

// Processes that have the device open, found through /proc/PID/fd.
std::vector<std::string> OpenedBy(const struct stat& device) {
    std::vector<std::string> holders;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return holders;
    }
    // Looks at every all-digit entry of /proc except this process. A process whose fd folder
    // cannot be opened (for example another user's) is skipped without a word.
    for (dirent* entry = readdir(proc); entry != nullptr; entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos ||
            pid == std::to_string(getpid())) {
            continue;
        }
        const std::string fdFolder = "/proc/" + pid + "/fd";
        DIR* fds = opendir(fdFolder.c_str());
        if (fds == nullptr) {
            continue;
        }
        bool holds = false;
        // stat follows each descriptor link to its target, which is compared by device and inode.
        // The scan stops at the first match for that process.
        for (dirent* fd = readdir(fds); fd != nullptr && !holds; fd = readdir(fds)) {
            struct stat target {};
            const std::string link = fdFolder + "/" + fd->d_name;
            holds = fd->d_name[0] != '.' && stat(link.c_str(), &target) == 0 &&
                    target.st_dev == device.st_dev && target.st_ino == device.st_ino;
        }
        closedir(fds);
        if (holds) {
            holders.push_back(ProcessName(pid));
        }
    }
    closedir(proc);
    return holders;
}

// Says who holds a busy device: the lock's owner where /proc/locks names
// one, otherwise every process that has it open.
void ExplainHolders(const struct stat& device, std::vector<std::string>* why) {
    // Lock owners are preferred. The list of processes that merely have the device open is used
    // only when no lock owner was found.
    std::vector<std::string> holders = LockHolders(device);
    const char* how = "holds it locked";
    if (holders.empty()) {
        holders = OpenedBy(device);
        how = "has it open";
    }
    for (const std::string& holder : holders) {
        why->push_back("process " + holder + " " + how + ": stop it, or close the port there");
    }
    if (holders.empty()) {
        why->push_back("the process could not be found (it may belong to another user)");
    }
}

// Its destructor removes the aliases, so a normal return from main also clears /tmp.
class NativePlatform final : public ConsolePlatform {
  public:
    ~NativePlatform() override { RemoveAliases(); }

    VpiMainFunction Entry() override { return &WatchedVpiMain; }
    const char* Name() const override { return "native"; }

    std::vector<std::string> DiagnoseOpen(const std::string& name,
                                          const LineSettings& settings) override;
    bool MakeAlias(const std::string& name, std::string* alias, std::string* why) override;
    void RemoveAliases() override;

    bool StdinIsTerminal() override { return isatty(STDIN_FILENO) == 1; }
    bool StdoutIsTerminal() override { return isatty(STDOUT_FILENO) == 1; }
    bool ReadLine(const char* prompt, std::string* line) override;
    void SleepMs(unsigned milliseconds) override;
    bool Interrupted() override { return interruptSignal != 0; }
    void ClearInterrupt() override { interruptSignal = 0; }
    // Any signal other than SIGINT (SIGTERM, SIGHUP, SIGPIPE) asks the console to end rather than
    // just stop a poll.
    bool Terminating() override { return interruptSignal != 0 && interruptSignal != SIGINT; }

  private:
    std::string folder_;  // private folder of the aliases, made on first need
    std::vector<std::string> aliases_;
};

// Checks one thing after another and returns at the first that explains the failure: existence,
// character device, opening, lock, terminal, speed, framing.
std::vector<std::string> NativePlatform::DiagnoseOpen(const std::string& name,
                                                      const LineSettings& settings) {
    std::vector<std::string> why;
    struct stat info {};
    // stat follows links, so if stat fails but lstat succeeds, the name is a link whose target is
    // gone.
    if (stat(name.c_str(), &info) != 0) {
        struct stat link {};
        if (lstat(name.c_str(), &link) == 0) {
            why.push_back(name +
                          " is a link to nothing: the device behind it is gone (unplugged?)");
        } else if (errno == ENOENT || errno == ENOTDIR) {
            why.push_back(name +
                          ": no such file. Check the name (ls /dev/ttyS* /dev/ttyUSB* "
                          "/dev/serial/by-id) and that the device is plugged in");
        } else {
            why.push_back(name + ": " + std::strerror(errno));
        }
        return why;
    }
    if (!S_ISCHR(info.st_mode)) {
        // A folder or a plain file: opening it says nothing useful.
        why.push_back(name +
                      " is not a serial device or terminal: give the device of a serial "
                      "port (/dev/ttyS*, /dev/ttyUSB*) or of a pseudo-terminal");
        return why;
    }
    // O_NONBLOCK keeps open from waiting for the modem line, and O_NOCTTY keeps the port from
    // becoming this process's controlling terminal.
    const int fd = open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM) {
            const group* owner = getgrgid(info.st_gid);
            const std::string group =
                owner != nullptr ? owner->gr_name : std::to_string(info.st_gid);
            why.push_back(name + ": permission denied. It belongs to group " + group +
                          ": join it (sudo usermod -aG " + group +
                          " $USER, then log in again) or run as a member of it");
        } else if (error == EBUSY) {
            why.push_back(name + " is held by another process");
            ExplainHolders(info, &why);
        } else {
            why.push_back(name + ": " + std::strerror(error));
        }
        return why;
    }
    const bool terminal = isatty(fd) == 1;
    // Only tries the lock; close releases it at once. An flock failure other than EWOULDBLOCK
    // counts as not locked.
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    if (locked) {
        why.push_back(name + " is held by another process");
        ExplainHolders(info, &why);
    } else if (!terminal) {
        why.push_back(name +
                      " is not a serial device or terminal: give the device of a serial "
                      "port (/dev/ttyS*, /dev/ttyUSB*) or of a pseudo-terminal");
    } else if (!SpeedSupported(settings.baudRate)) {
        why.push_back(std::to_string(settings.baudRate) +
                      " bit/s is not a speed this platform supports: use one of 1200, 2400, "
                      "4800, 9600, 19200, 38400, 57600");
    } else if ((settings.dataBits & 0xFF) < 5 || (settings.dataBits & 0xFF) > 8 ||
               (settings.parity & 0xFF) > 4 || (settings.stopBits & 0xFF) > 2) {
        why.push_back("the framing (data bits, parity, stop bits) is not one the platform can set");
    } else {
        // Here the console opened the device itself and found nothing wrong with the settings.
        why.push_back(name +
                      " opens for the console: the failure came while setting the line "
                      "up (see the trace)");
    }
    return why;
}

bool NativePlatform::MakeAlias(const std::string& name, std::string* alias, std::string* why) {
    // The whole alias must fit 11 characters: "/tmp/vzXY/N", a folder made
    // for this console alone (mkdir fails on anything already there) and
    // one-character links in it.
    if (folder_.empty()) {
        // Two characters from 36 give 1296 possible folder names; 200 draws are tried.
        const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
        unsigned seed = static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(std::time(nullptr));
        for (int attempt = 0; attempt < 200 && folder_.empty(); ++attempt) {
            // A linear congruential step. For example, pick 75 gives digits[2] and digits[3], so
            // the folder is "/tmp/vz23".
            seed = seed * 1103515245u + 12345u;
            const unsigned pick = (seed >> 8) % (36u * 36u);
            std::string candidate = "/tmp/vz";
            candidate += digits[pick / 36];
            candidate += digits[pick % 36];
            // mkdir fails on a name already taken, so an existing folder or link is never reused.
            // EEXIST draws again; any other error gives up at once.
            if (mkdir(candidate.c_str(), 0700) == 0) {
                folder_ = candidate;
                // Copy for the signal handler.
                std::snprintf(aliasFolder, sizeof aliasFolder, "%s", candidate.c_str());
            } else if (errno != EEXIST) {
                *why = "cannot make a private folder for a short alias of " + name +
                       " in /tmp: " + std::strerror(errno) + "; the module gets the name whole";
                return false;
            }
        }
        if (folder_.empty()) {
            *why = "no free folder name in /tmp for a short alias of " + name +
                   " (/tmp/vz followed by two characters); the module gets the name whole";
            return false;
        }
    }
    const char names[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    // One-character link names limit a session to 36 aliases; link N is named by names[N].
    if (aliases_.size() >= sizeof names - 1 || aliases_.size() >= kMaxAliases) {
        *why = "too many aliases in this session; the module gets " + name + " whole";
        return false;
    }
    // For example, the third alias in folder /tmp/vz23 is "/tmp/vz23/2".
    const std::string link = folder_ + "/" + names[aliases_.size()];
    if (symlink(name.c_str(), link.c_str()) != 0) {
        *why = "cannot make the alias " + link + " for " + name + ": " + std::strerror(errno) +
               "; the module gets the name whole";
        return false;
    }
    aliases_.push_back(link);
    // The slot is filled before aliasCount grows, so the handler never reads a slot not yet
    // written.
    std::snprintf(aliasPaths[aliasCount], kAliasPathSize, "%s", link.c_str());
    aliasCount = aliasCount + 1;
    *alias = link;
    return true;
}

// Also empties the handler's copies, so a later repeated interrupt does not touch removed paths.
// The next MakeAlias then makes a fresh folder.
void NativePlatform::RemoveAliases() {
    for (const std::string& link : aliases_) {
        unlink(link.c_str());
    }
    aliases_.clear();
    aliasCount = 0;
    if (!folder_.empty()) {
        aliasFolder[0] = '\0';
        rmdir(folder_.c_str());
        folder_.clear();
    }
}

// Reads one key for libedit, giving up on Ctrl-C or a termination signal so
// that the prompt always lets go (libedit itself would retry the read).
int ReadKey(FILE* /*stream*/) {
    // Polls in 100 ms slices so a pending interrupt is seen within about 100 ms. Returning EOF
    // makes readline return null.
    for (;;) {
        if (interruptSignal != 0) {
            return EOF;
        }
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&input, 1, 100);
        // EINTR loops back to the interrupt check instead of ending input.
        if (ready < 0 && errno != EINTR) {
            return EOF;
        }
        if (ready > 0) {
            unsigned char key = 0;
            const ssize_t got = read(STDIN_FILENO, &key, 1);
            if (got == 1) {
                return key;
            }
            // A read of 0 bytes is end of input.
            if (got == 0 || errno != EINTR) {
                return EOF;
            }
        }
    }
}

bool NativePlatform::ReadLine(const char* prompt, std::string* line) {
    // Set before each call so readline takes its keys from ReadKey.
    rl_getc_function = &ReadKey;
    char* text = readline(prompt);
    // Null means end of input or an interrupt. The newline makes the next output start on a fresh
    // line after the prompt.
    if (text == nullptr) {
        std::fputs("\n", stdout);
        return false;
    }
    *line = text;
    // Lines of only spaces and tabs are not added to the history.
    if (line->find_first_not_of(" \t") != std::string::npos) {
        add_history(text);
    }
    std::free(text);
    return true;
}

void NativePlatform::SleepMs(unsigned milliseconds) {
    // Splits the wait into seconds and nanoseconds; 2500 ms gives {2, 500000000}.
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    // nanosleep stores the time still left in left, so a wait cut short by EINTR resumes with the
    // rest. The loop ends when it completes, fails otherwise, or an interrupt is pending.
    while (interruptSignal == 0 && nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Ctrl-C and termination signals end the console cleanly: the command
    // in progress finishes (every call is bounded), then the port is closed
    // and the aliases removed. No SA_RESTART, so waiting for input stops.
    struct sigaction action {};
    // sa_flags stays zero, so blocking calls return EINTR instead of restarting.
    action.sa_handler = &OnSignal;
    sigemptyset(&action.sa_mask);
    // A closed output pipe (| head) stops it the same way.
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        sigaction(signal, &action, nullptr);
    }
    // The sink is set before any module call so that every trace line reaches ConsoleTraceLine,
    // and it is removed once the console returns.
    SetHostLogSink(&ForwardTrace);
    NativePlatform platform;
    const int status = RunConsoleMain(platform, argc, argv);
    SetHostLogSink(nullptr);
    return status;
}
