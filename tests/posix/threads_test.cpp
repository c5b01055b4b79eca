// The POSIX serial calls used from several threads at once, against real
// pseudo-terminals. These tests are also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/win32_serial.h"
#include "tests/posix/pty_pair.h"

namespace {

HANDLE Open(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The handles open at one time in the whole process; claiming one twice is
// the fault these tests look for.
class LiveHandles {
  public:
    bool Claim(HANDLE handle) {
        const std::lock_guard<std::mutex> lock(mutex_);
        return live_.insert(handle).second;
    }
    void Drop(HANDLE handle) {
        const std::lock_guard<std::mutex> lock(mutex_);
        live_.erase(handle);
    }

  private:
    std::mutex mutex_;
    std::set<HANDLE> live_;
};

// One line per thread; each opens, uses and closes its own line again and
// again. No two channels may ever hold the same handle, and every handle
// must reach its own line: a byte written through it arrives on that line's
// master, and the time-outs set through it are the ones read back.
TEST(PosixThreads, ManyThreadsOpeningAndClosingAtOnceNeverShareAHandle) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 150;
    std::vector<std::unique_ptr<PtyPair>> lines;
    for (int i = 0; i < kThreads; ++i) {
        lines.push_back(std::make_unique<PtyPair>());
        ASSERT_TRUE(lines.back()->Ok());
    }
    LiveHandles live;
    std::atomic<int> shared{0};
    std::atomic<int> failures{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            PtyPair& line = *lines[static_cast<std::size_t>(t)];
            ++ready;
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            for (int round = 0; round < kRounds; ++round) {
                HANDLE handle = Open(line.SlavePath());
                if (handle == INVALID_HANDLE_VALUE) {
                    ++failures;
                    continue;
                }
                if (!live.Claim(handle)) {
                    ++shared;
                }
                const DWORD mark = static_cast<DWORD>(t * 1000 + round);
                COMMTIMEOUTS timeouts{0, 0, mark, 0, 0};
                COMMTIMEOUTS back{};
                // A letter: the terminal is left cooked, which maps line ends.
                const auto byte = static_cast<std::uint8_t>('a' + (t * 7 + round) % 26);
                DWORD written = 0;
                if (!SetCommTimeouts(handle, &timeouts) || !GetCommTimeouts(handle, &back) ||
                    back.ReadTotalTimeoutConstant != mark ||
                    !WriteFile(handle, &byte, 1, &written, nullptr) || written != 1 ||
                    line.Receive(1, 5000) != std::vector<std::uint8_t>{byte}) {
                    ++failures;
                }
                live.Drop(handle);
                if (!CloseHandle(handle)) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(shared.load(), 0) << "two channels held the same handle";
    EXPECT_EQ(failures.load(), 0) << "a handle failed or reached another line";
}

// Closing a handle while another thread is still reading through it: the
// handle is refused at once, the read ends as it would have, and only then
// is the port given back, so its descriptor never serves another port
// meanwhile.
TEST(PosixThreads, CloseDuringAReadRefusesTheHandleAndReleasesThePortAfterTheRead) {
    PtyPair line;
    PtyPair other;
    ASSERT_TRUE(line.Ok() && other.Ok());
    const termios found = line.SlaveSettings();
    HANDLE handle = Open(line.SlavePath());
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    COMMTIMEOUTS timeouts{0, 0, 600, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(handle, &timeouts));
    DCB dcb{};
    ASSERT_TRUE(GetCommState(handle, &dcb));
    dcb.BaudRate = 2400;
    ASSERT_TRUE(SetCommState(handle, &dcb));

    std::atomic<bool> reading{false};
    BOOL readOk = FALSE;
    DWORD got = 99;
    std::uint8_t buffer[4] = {};
    std::thread reader([&] {
        reading = true;
        readOk = ReadFile(handle, buffer, sizeof buffer, &got, nullptr);
    });
    while (!reading.load()) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(CloseHandle(handle));
    COMMTIMEOUTS back{};
    EXPECT_FALSE(GetCommTimeouts(handle, &back));
    EXPECT_FALSE(CloseHandle(handle));

    // A port opened now gets a descriptor of its own, not the one the read
    // still uses: bytes for it never reach the read.
    HANDLE second = Open(other.SlavePath());
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_NE(second, handle);
    ASSERT_TRUE(other.Send({0x55, 0x66}));
    reader.join();
    EXPECT_TRUE(readOk);
    EXPECT_EQ(got, 0u);
    // The release after the read put the terminal's settings back.
    const termios after = line.SlaveSettings();
    EXPECT_EQ(after.c_lflag, found.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&found));

    HANDLE again = Open(line.SlavePath());
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << "the port was not given back after the read";
    EXPECT_TRUE(CloseHandle(again));
    EXPECT_TRUE(CloseHandle(second));
}

}  // namespace
