// EndVpi against ColdStart, each on its own channel, on a platform without
// ports: it keeps no state, so the module's own is all that the calls share.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "host/records.h"
#include "host/vpi_main.h"
#include "link/startup.h"

namespace {

class EndAgainstColdStart : public ::testing::Test {
  protected:
    void SetUp() override {
        vpiEnded = 0;
        params.comEnabled = 0;  // no port: the start-up still sends its frames
        params.readTimeout = 10;
    }
    void TearDown() override { vpiEnded = 0; }

    std::uint32_t EndOnItsChannel() {
        VpiRequest request{&endChannel, function_code::kEndVpi, 0, 0, nullptr};
        return VpiMain(&request);
    }
    VpiRequest ColdStartRequest() {
        return VpiRequest{&coldChannel, function_code::kColdStart, 0, 0, &params};
    }

    StartParams params{};
    ComChannel coldChannel{};
    ComChannel endChannel{};
};

// The interleaving that undid EndVpi, played in order: a cold start that
// had passed VpiMain's check before EndVpi ran.
TEST_F(EndAgainstColdStart, ColdStartAlreadyUnderWayLeavesTheModuleEnded) {
    ASSERT_EQ(EndOnItsChannel(), kResultDone);
    ASSERT_TRUE(VpiHasEnded());
    VpiRequest cold = ColdStartRequest();
    EXPECT_EQ(ColdStart(&cold), kResultDone);
    EXPECT_TRUE(VpiHasEnded());

    // Nothing is served afterwards, on either channel.
    VpiInfo info;
    std::memset(&info, 0xA5, sizeof info);
    VpiInfo untouched = info;
    VpiRequest ask{&coldChannel, function_code::kGetVpiInfo, 0, 0, &info};
    EXPECT_EQ(VpiMain(&ask), kResultDone);
    EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);
}

TEST_F(EndAgainstColdStart, RacingThreadsNeverBringTheModuleBack) {
    constexpr int kTrials = 2000;
    int revived = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        vpiEnded = 0;
        std::atomic<int> waiting{2};
        const auto startTogether = [&waiting] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
                std::this_thread::yield();
            }
        };
        VpiRequest cold = ColdStartRequest();
        std::thread coldStarter([&] {
            startTogether();
            VpiMain(&cold);
        });
        std::thread ender([&] {
            startTogether();
            EndOnItsChannel();
        });
        coldStarter.join();
        ender.join();
        if (!VpiHasEnded()) {
            ++revived;
        }
    }
    EXPECT_EQ(revived, 0) << "of " << kTrials << " trials";
}

}  // namespace
