// The vezivadu-sim program as a field engineer runs it: what --link will
// and will not touch, a second simulator on the same name, the link gone on
// every way out, the relay between two pseudo-terminals, the monitor, the
// paced line and the counters.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/sim/sim_process.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Returns where a symbolic link points, or an empty string when path is not a link or cannot be
// read; readlink does not end the text with a NUL, so its length n is used, and targets over 255
// bytes come back cut short.
std::string LinkTarget(const std::string& path) {
    char target[256] = {};
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
}

bool Missing(const std::string& path) {
    struct stat info {};
    // lstat does not follow links, so a dangling link still counts as present; an error other than
    // ENOENT also counts as present.
    return lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

// What sits at the --link path before the simulator starts.
struct Occupant {
    const char* name;
    bool (*make)(const std::string& path, const std::string& folder);  // false: cannot here
    // intact checks afterwards that the occupant, and anything it held, is unchanged.
    bool (*intact)(const std::string& path, const std::string& folder);
    // message is a substring that the refusal on stderr must contain.
    const char* message;
};

// Each occupant is something the simulator must refuse to replace: a file, a directory with
// content, a link to an ordinary file, a link to a device and a device node.
const Occupant kOccupants[] = {
    {"regular_file",
     [](const std::string& path, const std::string&) {
         std::ofstream(path) << "keep me\n";
         return true;
     },
     [](const std::string& path, const std::string&) { return ReadFile(path) == "keep me\n"; },
     "is a regular file: refusing to replace it"},
    {"directory",
     [](const std::string& path, const std::string&) {
         mkdir(path.c_str(), 0700);
         // The directory gets a file inside, so intact can show its content survived.
         std::ofstream(path + "/inside") << "x";
         return true;
     },
     [](const std::string& path, const std::string&) { return ReadFile(path + "/inside") == "x"; },
     "is a directory: refusing to replace it"},
    {"link_elsewhere",
     [](const std::string& path, const std::string& folder) {
         std::ofstream(folder + "/target") << "t";
         return symlink((folder + "/target").c_str(), path.c_str()) == 0;
     },
     [](const std::string& path, const std::string& folder) {
         return LinkTarget(path) == folder + "/target" && ReadFile(folder + "/target") == "t";
     },
     "not one a simulator left"},
    {"link_to_a_device",
     [](const std::string& path, const std::string&) {
         // A link that points at a device still counts as not the simulator's own, with the same
         // message as a link to a file.
         return symlink("/dev/null", path.c_str()) == 0;
     },
     [](const std::string& path, const std::string&) { return LinkTarget(path) == "/dev/null"; },
     "not one a simulator left"},
    // A character device node itself (making one needs the privilege).
    {"device_node",
     [](const std::string& path, const std::string&) {
         // Without the privilege mknod fails, and make then reports that the node cannot be made
         // here.
         return mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
     },
     [](const std::string& path, const std::string&) {
         struct stat info {};
         return lstat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
     },
     "is a device node: refusing to replace it"},
};

void PrintTo(const Occupant& occupant, std::ostream* out) {
    *out << occupant.name;
}

class LinkRefuses : public ::testing::TestWithParam<Occupant> {};

TEST_P(LinkRefuses, WhatIsNotOursAndLeavesItIntact) {
    const Occupant& occupant = GetParam();
    ScratchFolder folder;
    const std::string path = folder.Path() + "/port";
    if (!occupant.make(path, folder.Path())) {
        // Skipping rather than failing keeps the device_node row from failing when the tests run
        // unprivileged.
        GTEST_SKIP() << "cannot make a " << occupant.name << " here";
    }
    SimProcess sim({"--link", path});
    // Status 2 is the refusal, and stderr must name both the path and the reason.
    EXPECT_EQ(sim.Wait(), 2);
    EXPECT_NE(sim.Err().find(path), std::string::npos) << sim.Err();
    EXPECT_NE(sim.Err().find(occupant.message), std::string::npos) << sim.Err();
    EXPECT_TRUE(occupant.intact(path, folder.Path()));
}

INSTANTIATE_TEST_SUITE_P(AtThePath, LinkRefuses, ::testing::ValuesIn(kOccupants),
                         [](const ::testing::TestParamInfo<Occupant>& param) {
                             return std::string(param.param.name);
                         });

TEST(Link, ReplacesTheLinkAnEarlierSimulatorLeft) {
    ScratchFolder folder;
    const std::string path = folder.Path() + "/port";
    // A link to a terminal that is not there is taken as one an earlier simulator left, so it is
    // replaced rather than refused.
    ASSERT_EQ(symlink("/dev/pts/9999", path.c_str()), 0);
    SimProcess sim({"--link", path});
    ASSERT_TRUE(sim.WaitServing()) << sim.Err();
    // Once serving, the link points at the terminal the simulator announced; after SIGTERM the
    // simulator exits with 0 and the link is removed.
    EXPECT_EQ(LinkTarget(path), sim.Device());
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_TRUE(Missing(path));
}

TEST(Link, ASecondSimulatorOnTheSameLinkIsRefused) {
    ScratchFolder folder;
    const std::string path = folder.Path() + "/port";
    SimProcess first({"--link", path});
    ASSERT_TRUE(first.WaitServing()) << first.Err();
    // The same name spelt another way is the same link.
    SimProcess second({"--link", folder.Path() + "/./port"});
    // The refusal names the first simulator's pid, and the first one's link and process are left
    // as they were.
    EXPECT_EQ(second.Wait(), 2);
    EXPECT_NE(second.Err().find("another simulator (pid " + std::to_string(first.Pid()) + ")"),
              std::string::npos)
        << second.Err();
    EXPECT_EQ(LinkTarget(path), first.Device());
    EXPECT_TRUE(first.Running());
}

class LinkGoneAfter : public ::testing::TestWithParam<int> {};

TEST_P(LinkGoneAfter, TheSignal) {
    ScratchFolder folder;
    const std::string path = folder.Path() + "/port";
    // delay=5000 holds each reply back five seconds, longer than the four seconds the exit is
    // allowed to take.
    SimProcess sim({"--link", path, "--monitor", "--fault", "delay=5000"});
    ASSERT_TRUE(sim.WaitServing()) << sim.Err();
    // A reply is being held back when the signal comes: no wait blocks it.
    const int fd = OpenRaw(path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAllTo(fd, {0xFF, 0x06, 0x01, 0x65, 0x3C, 0x03, 0x55}));
    // Waiting for the monitor line makes sure the request has arrived, so the delayed reply is
    // pending when the signal is sent.
    ASSERT_TRUE(sim.WaitOutput("master  read"));
    close(fd);
    const auto began = std::chrono::steady_clock::now();
    sim.Signal(GetParam());
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
    EXPECT_TRUE(Missing(path));
    // On the way out the counters go to stderr and include the one read.
    EXPECT_NE(sim.Err().find("from the master: 1 read"), std::string::npos) << sim.Err();
}

INSTANTIATE_TEST_SUITE_P(Signals, LinkGoneAfter, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& param) {
                             // Only SIGHUP reaches the default branch, as it is the third of the
                             // values.
                             switch (param.param) {
                                 case SIGINT:
                                     return std::string("SIGINT");
                                 case SIGTERM:
                                     return std::string("SIGTERM");
                                 default:
                                     return std::string("SIGHUP");
                             }
                         });

TEST(Link, GoneAfterAFatalError) {
    ScratchFolder folder;
    const std::string path = folder.Path() + "/port";
    TestPty device;
    ASSERT_TRUE(device.Ok());
    SimProcess sim({"--link", path, "--relay", device.SlavePath()});
    ASSERT_TRUE(sim.WaitServing()) << sim.Err();
    device.CloseMaster();  // the real unit goes away
    // Losing the relayed device is fatal: status 1, a message that it has gone, and the link still
    // removed.
    EXPECT_EQ(sim.Wait(), 1);
    EXPECT_NE(sim.Err().find("has gone"), std::string::npos) << sim.Err();
    EXPECT_TRUE(Missing(path));
}

TEST(Relay, ForwardsEveryByteUnchangedBothWaysAndRecordsThem) {
    ScratchFolder folder;
    const std::string path = folder.Path() + "/port";
    const std::string recording = folder.Path() + "/relay.rec";
    TestPty device;
    ASSERT_TRUE(device.Ok());
    SimProcess sim(
        {"--link", path, "--relay", device.SlavePath(), "--record", recording, "--monitor"});
    ASSERT_TRUE(sim.WaitServing()) << sim.Err();
    const int driver = OpenRaw(path);
    ASSERT_GE(driver, 0);

    Bytes every;
    // All 256 byte values one way and the same run reversed the other way check that no byte is
    // translated or dropped in either direction.
    for (int b = 0; b < 256; ++b) {
        every.push_back(static_cast<std::uint8_t>(b));
    }
    const Bytes back(every.rbegin(), every.rend());
    ASSERT_TRUE(WriteAllTo(driver, every));
    EXPECT_EQ(ReadFrom(device.Master(), every.size(), 5000), every);
    ASSERT_TRUE(WriteAllTo(device.Master(), back));
    EXPECT_EQ(ReadFrom(driver, back.size(), 5000), back);
    // A request and its reply are decoded on the way through.
    ASSERT_TRUE(WriteAllTo(driver, {0xFF, 0x06, 0x01, 0x65, 0x3C, 0x03, 0x55}));
    EXPECT_EQ(ReadFrom(device.Master(), 7, 5000).size(), 7u);
    ASSERT_TRUE(WriteAllTo(device.Master(), {0xFF, 0x07, 0xF0, 0x65, 0x01, 0x03, 0x2A, 0x76}));
    EXPECT_EQ(ReadFrom(driver, 8, 5000).size(), 8u);
    close(driver);
    EXPECT_TRUE(sim.WaitOutput("unit    reply   slave 1"));
    EXPECT_NE(sim.Out().find("master  read    slave 1"), std::string::npos) << sim.Out();
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);

    // Every byte of both directions is in the recording, in order.
    std::ifstream in(recording);
    std::string line;
    std::string master;
    std::string unit;
    // Each recording line has its direction word padded to eight columns before the hex bytes; the
    // text after it is taken and joined with spaces, so chunk boundaries do not matter.
    while (std::getline(in, line)) {
        if (line.find("  master  ") != std::string::npos) {
            master += line.substr(line.find("master") + 8) + " ";
        } else if (line.find("  unit    ") != std::string::npos) {
            unit += line.substr(line.find("unit") + 8) + " ";
        }
    }
    // The master stream starts with the 0..255 run and the read request follows its last bytes fe
    // ff directly; the unit stream starts with the reversed run and the reply follows its last
    // bytes 01 00.
    EXPECT_EQ(master.rfind("00 01 02 03", 0), 0u) << master;
    EXPECT_NE(master.find("fe ff ff 06 01 65 3c 03 55"), std::string::npos) << master;
    EXPECT_EQ(unit.rfind("ff fe fd", 0), 0u) << unit;
    EXPECT_NE(unit.find("01 00 ff 07 f0 65 01 03 2a 76"), std::string::npos) << unit;
}

TEST(Relay, VerboseShowsEachChunkFromTheUnitOnce) {
    ScratchFolder folder;
    const std::string path = folder.Path() + "/port";
    TestPty device;
    ASSERT_TRUE(device.Ok());
    SimProcess sim({"--link", path, "--relay", device.SlavePath(), "--verbose"});
    ASSERT_TRUE(sim.WaitServing()) << sim.Err();
    const int driver = OpenRaw(path);
    ASSERT_GE(driver, 0);
    ASSERT_TRUE(WriteAllTo(device.Master(), {0xFF, 0x07, 0xF0, 0x65, 0x01, 0x03, 0x2A, 0x76}));
    EXPECT_EQ(ReadFrom(driver, 8, 5000).size(), 8u);
    close(driver);
    EXPECT_TRUE(sim.WaitOutput("unit    reply   slave 1"));
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
    const std::string out = sim.Out();
    const std::string raw = "raw     unit   -> ff 07 f0 65 01 03 2a 76";
    const std::size_t first = out.find(raw);
    ASSERT_NE(first, std::string::npos) << out;
    // A second match after the first would mean the chunk was shown twice.
    EXPECT_EQ(out.find(raw, first + 1), std::string::npos) << out;
}

TEST(Monitor, DecodesTwoFramesThatArrivedTogether) {
    // A free path outside any scratch folder serves as the link, since the test only needs a name
    // nothing occupies.
    const std::string path = FreeShortPath();
    SimProcess sim({"--link", path, "--monitor", "--gate", "01_101_03=42"});
    ASSERT_TRUE(sim.WaitServing()) << sim.Err();
    const int fd = OpenRaw(path);
    ASSERT_GE(fd, 0);
    // An initialisation frame, noise and a read request in one write.
    ASSERT_TRUE(WriteAllTo(fd, {0xFF, 0x08, 0xF1, 0xCB, 0x3E, 0x00, 0x01, 0x00, 0xFD, 0x00, 0x12,
                                0xFF, 0x06, 0x01, 0x65, 0x3C, 0x03, 0x55}));
    // The reply carries the value 42 set by --gate 01_101_03=42 and comes back as one eight-byte
    // frame.
    EXPECT_EQ(ReadFrom(fd, 8, 5000), (Bytes{0xFF, 0x07, 0xF0, 0x65, 0x01, 0x03, 0x2A, 0x76}));
    close(fd);
    ASSERT_TRUE(sim.WaitOutput("unit    reply"));
    const std::string out = sim.Out();
    EXPECT_NE(out.find("master  init    master initialisation"), std::string::npos) << out;
    // The two frames are numbered 1/2 and 2/2 of one read; the two skipped noise bytes are not
    // counted among them.
    EXPECT_NE(out.find("ff 08 f1 cb 3e 00 01 00 fd  [1/2 in one read]"), std::string::npos) << out;
    EXPECT_NE(out.find("master  skipped 2 bytes"), std::string::npos) << out;
    EXPECT_NE(out.find("master  read    slave 1   function 101 equipment 3"), std::string::npos)
        << out;
    EXPECT_NE(out.find("ff 06 01 65 3c 03 55  [2/2 in one read]"), std::string::npos) << out;
    EXPECT_NE(out.find("value 42    checksum ok"), std::string::npos) << out;
}

// A reply the unit sends in pieces is described by what the line carried:
// whole frames, however the pieces cut them, and what is left unfinished.
struct PiecedReply {
    const char* name;
    std::vector<std::string> faults;
    unsigned lines;             // monitor lines of the unit
    const char* expected;       // one of them
    const char* neverExpected;  // text no line may have
};

void PrintTo(const PiecedReply& c, std::ostream* out) {
    *out << c.name;
}

class MonitorOfPieces : public ::testing::TestWithParam<PiecedReply> {};

TEST_P(MonitorOfPieces, ShowsTheFramesTheLineCarried) {
    const PiecedReply& c = GetParam();
    const std::string path = FreeShortPath();
    std::vector<std::string> args = {"--link", path, "--monitor", "--gate", "01_101_03=42"};
    for (const std::string& fault : c.faults) {
        args.push_back("--fault");
        args.push_back(fault);
    }
    SimProcess sim(args);
    ASSERT_TRUE(sim.WaitServing()) << sim.Err();
    const int fd = OpenRaw(path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAllTo(fd, {0xFF, 0x06, 0x01, 0x65, 0x3C, 0x03, 0x55}));
    ReadFrom(fd, 64, 300);  // everything the unit sends, pieces 10 ms apart
    close(fd);
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
    const std::string out = sim.Out();
    // Each monitor line from the unit contains ' ms  unit    ' once, so counting that text counts
    // the unit's lines.
    unsigned lines = 0;
    for (std::size_t at = out.find(" ms  unit    "); at != std::string::npos;
         at = out.find(" ms  unit    ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, c.lines) << out;
    EXPECT_NE(out.find(c.expected), std::string::npos) << out;
    EXPECT_EQ(out.find(c.neverExpected), std::string::npos) << out;
}

// split shows one whole line however the pieces cut the frame; split with duplicate gives two
// whole lines and no partial one; truncate=3 after a split leaves a single 3-byte partial line;
// with bad-length the line the length byte marks out carries the fault and the leftover byte's
// line must not.
INSTANTIATE_TEST_SUITE_P(
    Faults, MonitorOfPieces,
    ::testing::Values(
        PiecedReply{"split", {"split=10"}, 1, "2a 76  fault split\n", "skipped"},
        PiecedReply{"split_twice",
                    {"split=10", "duplicate"},
                    2,
                    "value 42    checksum ok   ff 07 f0 65 01 03 2a 76  fault split+duplicate",
                    "partial"},
        PiecedReply{"duplicate", {"duplicate"}, 2, "fault duplicate (piece 2/2)", "skipped"},
        PiecedReply{"truncated_split",
                    {"split=10", "truncate=3"},
                    1,
                    "partial 3 bytes of an unfinished frame",
                    "skipped"},
        // The frame the wrong length byte marks out, then the byte it left over.
        PiecedReply{"bad_length",
                    {"bad-length"},
                    2,
                    "ff 06 f0 65 01 03 2a  fault bad-length\n",
                    "77  fault"}),
    [](const ::testing::TestParamInfo<PiecedReply>& param) {
        return std::string(param.param.name);
    });

TEST(Counters, PrintedOnSigusr1WhileServing) {
    const std::string path = FreeShortPath();
    // bad-checksum applies to the reply here; the second request gets no reply and is counted as
    // unanswered.
    SimProcess sim({"--link", path, "--gate", "01_101_03=42", "--fault", "bad-checksum"});
    ASSERT_TRUE(sim.WaitServing()) << sim.Err();
    const int fd = OpenRaw(path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAllTo(fd, {0xFF, 0x06, 0x01, 0x65, 0x3C, 0x03, 0x55}));
    EXPECT_EQ(ReadFrom(fd, 8, 5000).size(), 8u);
    ASSERT_TRUE(WriteAllTo(fd, {0xFF, 0x06, 0x09, 0x65, 0x3C, 0x03, 0x4D}));
    close(fd);
    sim.Signal(SIGUSR1);
    // SIGUSR1 prints the counters to stderr without stopping the simulator; the wait looks for
    // their 'hang-ups' entry.
    ASSERT_TRUE(sim.WaitOutput("hang-ups", true));
    EXPECT_TRUE(sim.Running());
    EXPECT_NE(sim.Err().find("2 read"), std::string::npos) << sim.Err();
    EXPECT_NE(sim.Err().find("1 replies sent, 1 requests unanswered"), std::string::npos)
        << sim.Err();
    EXPECT_NE(sim.Err().find("faults applied: bad-checksum 1"), std::string::npos) << sim.Err();
}

TEST(Hangup, AfterNFramesTheLineComesBackOnANewTerminalAndTheLinkFollows) {
    ScratchFolder folder;
    const std::string path = folder.Path() + "/port";
    SimProcess sim(
        {"--link", path, "--gate", "01_101_03=42", "--hangup-after", "2", "--hangup-for", "200"});
    ASSERT_TRUE(sim.WaitServing()) << sim.Err();
    const Bytes request{0xFF, 0x06, 0x01, 0x65, 0x3C, 0x03, 0x55};
    int fd = OpenRaw(path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAllTo(fd, request));
    EXPECT_EQ(ReadFrom(fd, 8, 5000).size(), 8u);
    ASSERT_TRUE(WriteAllTo(fd, request));  // the second frame: the line drops
    // No reply comes within a second, since the line has dropped.
    EXPECT_TRUE(ReadFrom(fd, 8, 1000).empty());
    close(fd);
    // A second 'serving on' line announces the new terminal, and Device reads the latest one.
    ASSERT_TRUE(sim.WaitServing(2)) << sim.Out();
    // (The kernel may give the new terminal the old number again.)
    EXPECT_EQ(LinkTarget(path), sim.Device());
    fd = OpenRaw(path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAllTo(fd, request));
    EXPECT_EQ(ReadFrom(fd, 8, 5000).size(), 8u);
    close(fd);
    sim.Signal(SIGINT);
    EXPECT_EQ(sim.Wait(), 0);
    // After SIGINT the counters show one hang-up and the link is removed.
    EXPECT_NE(sim.Err().find("hang-ups: 1"), std::string::npos) << sim.Err();
    EXPECT_TRUE(Missing(path));
}

TEST(Baud, PacesTheUnitsBytes) {
    const std::string path = FreeShortPath();
    SimProcess sim({"--link", path, "--gate", "01_101_03=42", "--baud", "300"});
    ASSERT_TRUE(sim.WaitServing()) << sim.Err();
    const int fd = OpenRaw(path);
    ASSERT_GE(fd, 0);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(WriteAllTo(fd, {0xFF, 0x06, 0x01, 0x65, 0x3C, 0x03, 0x55}));
    // The read allows ten seconds, well above the paced time, so a slow machine still collects all
    // eight bytes.
    EXPECT_EQ(ReadFrom(fd, 8, 10000).size(), 8u);
    // Eight bytes of 10 bits at 300 bit/s take 267 ms; only the lower
    // bound is checked.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(230));
    close(fd);
}

TEST(CommandLine, HelpVersionAndABadOptionFromTheProgram) {
    SimProcess help({"--help"});
    EXPECT_EQ(help.Wait(), 0);
    // The real program exits with 0 after --help and --version, and the version output starts with
    // the program name.
    EXPECT_NE(help.Out().find("--fault-kinds"), std::string::npos);
    SimProcess version({"--version"});
    EXPECT_EQ(version.Wait(), 0);
    EXPECT_EQ(version.Out().rfind("vezivadu-sim ", 0), 0u) << version.Out();
    SimProcess bad({"--baud", "9600x"});
    // A bad value exits with status 64 and an error naming the option and the value.
    EXPECT_EQ(bad.Wait(), 64);
    EXPECT_NE(bad.Err().find("--baud: '9600x'"), std::string::npos) << bad.Err();
}

}  // namespace
