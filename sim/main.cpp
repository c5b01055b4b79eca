// vezivadu-sim: a simulated unit on a pseudo-terminal.
//
// Prints the serial device to open ("serving on /dev/pts/N"), optionally
// links a stable name to it, and answers frames until SIGINT or SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "sim/options.h"
#include "sim/unit.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void RequestStop(int) {
    stopRequested = 1;
}

void Dump(const char* direction, const sim::Bytes& bytes) {
    std::fprintf(stderr, "vezivadu-sim: %s", direction);
    for (std::uint8_t byte : bytes) {
        std::fprintf(stderr, " %02x", byte);
    }
    std::fprintf(stderr, "\n");
}

bool WriteAll(int fd, const sim::Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    sim::Options options;
    const int parsed = sim::ParseOptions(argc, argv, &options, std::cout, std::cerr);
    if (parsed >= 0) {
        return parsed;
    }
    // The option parsing is complete; the line features behind some options
    // follow in later commits. Until then those options are refused here.
    if (!options.relay.empty() || !options.replay.empty() || !options.record.empty() ||
        options.baud != 0 || options.hangupAfter != 0 || options.faultRate > 0.0 ||
        options.monitor) {
        std::fprintf(stderr,
                     "vezivadu-sim: --relay, --replay, --record, --baud, "
                     "--hangup-after, --faults and --monitor are not implemented yet\n");
        return sim::kExitUsage;
    }
    const std::string link = options.link;
    const unsigned delayMs = options.delayMs;
    const bool verbose = options.verbose;
    sim::FaultPlan faults;
    for (const sim::FaultRule& rule : options.faults) {
        if (rule.kind == sim::FaultKind::kCorruptValue) {
            faults.corruptValueEvery = rule.every;
        } else if (rule.kind == sim::FaultKind::kSilence) {
            faults.silentEvery = rule.every;
        } else if (rule.kind == sim::FaultKind::kTruncate) {
            faults.truncateEvery = rule.every;
        }
    }
    sim::Unit unit(faults);
    for (const sim::GateSetting& setting : options.gates) {
        unit.Set(setting.gate, setting.value);
    }

    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("vezivadu-sim: pseudo-terminal");
        return 1;
    }
    const char* slaveName = ptsname(master);
    if (slaveName == nullptr) {
        std::perror("vezivadu-sim: ptsname");
        return 1;
    }
    const std::string slavePath = slaveName;
    // Hold the slave side open in raw mode so that the line stays up between
    // the master's opens and nothing is echoed before its first open.
    int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0) {
        std::perror("vezivadu-sim: slave");
        return 1;
    }
    termios raw{};
    if (tcgetattr(slave, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
    }
    if (!link.empty()) {
        unlink(link.c_str());
        if (symlink(slavePath.c_str(), link.c_str()) != 0) {
            std::perror("vezivadu-sim: link");
            return 1;
        }
    }

    std::signal(SIGINT, RequestStop);
    std::signal(SIGTERM, RequestStop);
    std::printf("vezivadu-sim: serving on %s\n", slavePath.c_str());
    std::fflush(stdout);

    std::uint8_t buffer[256];
    while (stopRequested == 0) {
        pollfd watch{master, POLLIN, 0};
        int ready = poll(&watch, 1, 200);
        if (ready < 0 && errno != EINTR) {
            std::perror("vezivadu-sim: poll");
            break;
        }
        if (ready <= 0 || (watch.revents & POLLIN) == 0) {
            continue;
        }
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) {
            continue;
        }
        sim::Bytes in(buffer, buffer + n);
        if (verbose) {
            Dump("<-", in);
        }
        sim::Bytes out = unit.Feed(buffer, static_cast<std::size_t>(n));
        if (out.empty()) {
            continue;
        }
        if (delayMs != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        }
        if (verbose) {
            Dump("->", out);
        }
        if (!WriteAll(master, out)) {
            std::perror("vezivadu-sim: write");
            break;
        }
    }

    const sim::Counters& stats = unit.Stats();
    std::fprintf(stderr,
                 "vezivadu-sim: %u read, %u write, %u init frames; %u bad checksums; "
                 "%u corrupted, %u silenced, %u truncated replies\n",
                 stats.readRequests, stats.writeRequests, stats.masterInits, stats.badChecksums,
                 stats.repliesCorrupted, stats.repliesSilenced, stats.repliesTruncated);
    if (!link.empty()) {
        unlink(link.c_str());
    }
    close(slave);
    close(master);
    return 0;
}
