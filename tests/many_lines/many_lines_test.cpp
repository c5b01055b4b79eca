// Many lines in one host: eight channels, each on its own pseudo-terminal
// and unit, each driven by its own thread, with opens, closes, reopens and
// parameter changes interleaved with reads and writes. Every value must be
// the one its own unit holds, no unit may hear another channel's slave, no
// closed handle may reach any port, and the process must end with the
// descriptors it started with. Labelled threads: the tsan preset runs it
// under ThreadSanitizer.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32_serial.h"
#include "tests/soak/channel.h"
#include "tests/soak/faulty_unit.h"

namespace {

using soak::Channel;
using soak::FaultyUnit;
using soak::Gate;

constexpr int kLines = 8;
constexpr int kSteps = 60;

// What one thread saw go wrong, in words; empty when nothing did.
struct Outcome {
    std::vector<std::string> problems;
    unsigned reads = 0;
    unsigned writes = 0;
    unsigned reopens = 0;
    unsigned changes = 0;
    unsigned staleProbes = 0;
};

// The gates of line `line`: its own slave number, and values no other line
// holds.
std::array<Gate, 4> GatesOf(int line) {
    const auto slave = static_cast<std::uint8_t>(line + 1);
    return {Gate{slave, 101, 1}, Gate{slave, 101, 2}, Gate{slave, 102, 3},
            Gate{slave, static_cast<std::uint8_t>(110 + line), 4}};
}

std::uint8_t ValueOf(int line, int gate) {
    return static_cast<std::uint8_t>(0x10 * line + gate + 1);
}

class ManyLines : public ::testing::Test {
  protected:
    void SetUp() override {
        soak::InstallFormattingSink();
        descriptors = soak::OpenDescriptors();
        ASSERT_GT(descriptors, 0);
    }

    int descriptors = -1;
};

// One line's thread: its handle is published in `current` so that the
// others can check they never hold the same one.
void Drive(int line, FaultyUnit& unit, std::array<std::atomic<std::uintptr_t>, kLines>& current,
           std::atomic<int>& ready, Outcome& outcome) {
    auto fail = [&outcome, line](const std::string& what) {
        outcome.problems.push_back("line " + std::to_string(line) + ": " + what);
    };
    const std::array<Gate, 4> gates = GatesOf(line);
    std::mt19937 random(static_cast<std::uint32_t>(line) + 11u);
    Channel channel;
    // Everyone starts together, so the cold starts overlap too. The units
    // fault nothing; a 100 ms read time-out keeps a busy machine's delays
    // from failing reads.
    ready.fetch_add(1);
    while (ready.load() < kLines) {
        std::this_thread::yield();
    }
    if (channel.Start(unit.Name(), 10) != kResultDone) {
        fail("cold start did not answer 0");
        return;
    }
    auto publish = [&] {
        const auto mine = reinterpret_cast<std::uintptr_t>(channel.Handle());
        current[static_cast<std::size_t>(line)].store(mine);
        for (int other = 0; other < kLines; ++other) {
            if (other != line && mine != 0 &&
                current[static_cast<std::size_t>(other)].load() == mine) {
                fail("holds the same handle as line " + std::to_string(other));
            }
        }
    };
    publish();

    for (int step = 0; step < kSteps; ++step) {
        const std::size_t pick = random() % gates.size();
        const Gate gate = gates[pick];
        const std::string address = soak::AddressOf(gate);
        if (step % 15 == 7) {
            // A write to one of the writable gates: the unit must hold it.
            const Gate target = gates[random() % 2];
            const auto value = static_cast<std::uint8_t>(0x80 + 0x10 * line + step % 16);
            ++outcome.writes;
            if (channel.Write(soak::AddressOf(target), value) != kResultDone) {
                fail("write of " + soak::AddressOf(target) + " did not answer 0");
            } else if (unit.Get(target) != value) {
                fail("write of " + soak::AddressOf(target) + " did not reach its unit");
            }
        } else if (step % 6 == 3) {
            // Close and reopen. The closed handle must reach nothing, even
            // once other lines have opened ports since.
            const HANDLE old = channel.Handle();
            current[static_cast<std::size_t>(line)].store(0);
            ++outcome.reopens;
            if (channel.Close() != kResultDone) {
                fail("CloseCom did not answer 0");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 5));
            Channel stale;
            stale.Record() = channel.Record();
            stale.Record().portHandle = old;
            std::uint16_t value = 0;
            ++outcome.staleProbes;
            if (stale.Read(address, &value) != kResultFailed || value != 0xBEEF) {
                fail("a read through the closed handle did not fail");
            }
            COMMTIMEOUTS timeouts{};
            if (GetCommTimeouts(old, &timeouts)) {
                fail("the closed handle still names a port");
            }
            if (channel.Reopen() != kResultDone) {
                fail("ReOpenCom did not answer 0");
            }
            publish();
        } else if (step % 10 == 5) {
            ++outcome.changes;
            current[static_cast<std::size_t>(line)].store(0);
            if (channel.Change(unit.Name(), step % 20 == 5 ? 12 : 10) != kResultDone) {
                fail("ChangeVpiParams did not answer 0");
            }
            publish();
        } else {
            std::uint16_t value = 0;
            ++outcome.reads;
            if (channel.Read(address, &value) != kResultDone) {
                fail("read of " + address + " did not answer 0");
            } else if (value != unit.Get(gate)) {
                std::ostringstream text;
                text << "read of " << address << " gave " << value << ", its unit holds "
                     << unsigned{unit.Get(gate)};
                fail(text.str());
            }
        }
    }
    current[static_cast<std::size_t>(line)].store(0);
    if (channel.Close() != kResultDone) {
        fail("the last CloseCom did not answer 0");
    }
}

TEST_F(ManyLines, EightThreadsOnEightLinesKeepToTheirOwn) {
    std::vector<std::unique_ptr<FaultyUnit>> units;
    units.reserve(kLines);
    for (int line = 0; line < kLines; ++line) {
        units.push_back(std::make_unique<FaultyUnit>(static_cast<std::uint32_t>(line) + 1u));
        ASSERT_TRUE(units.back()->Ok());
        units.back()->OnlySlave(static_cast<std::uint8_t>(line + 1));
        const std::array<Gate, 4> gates = GatesOf(line);
        for (std::size_t gate = 0; gate < gates.size(); ++gate) {
            units.back()->Set(gates[gate], ValueOf(line, static_cast<int>(gate)));
        }
    }

    std::array<std::atomic<std::uintptr_t>, kLines> current{};
    std::atomic<int> ready{0};
    std::array<Outcome, kLines> outcomes{};
    std::vector<std::thread> threads;
    threads.reserve(kLines);
    for (int line = 0; line < kLines; ++line) {
        threads.emplace_back(Drive, line, std::ref(*units[static_cast<std::size_t>(line)]),
                             std::ref(current), std::ref(ready),
                             std::ref(outcomes[static_cast<std::size_t>(line)]));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    for (int line = 0; line < kLines; ++line) {
        const Outcome& outcome = outcomes[static_cast<std::size_t>(line)];
        for (const std::string& problem : outcome.problems) {
            ADD_FAILURE() << problem;
        }
        EXPECT_GT(outcome.reads, 30u);
        EXPECT_GT(outcome.reopens, 5u);
        EXPECT_GT(outcome.changes, 3u);
        EXPECT_GT(outcome.writes, 2u);
        // No cross-talk: every request a unit heard named its own slave.
        EXPECT_EQ(units[static_cast<std::size_t>(line)]->ForeignRequests(), 0u) << "line " << line;
        EXPECT_GE(units[static_cast<std::size_t>(line)]->Requests(),
                  outcome.reads + 2 * outcome.writes)
            << "line " << line;
    }
    units.clear();
    EXPECT_EQ(soak::OpenDescriptors(), descriptors);
}

}  // namespace
