// What SingleRead and SingleWrite both do before any exchange: the same
// refusals, in the same order, through the same prologue.
#include "points/gate_call.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "points/single_read.h"
#include "points/single_write.h"
#include "testing/case_name.h"
#include "tests/points/points_fixture.h"

namespace {

// operation is the transaction under test; code is the function code put into its request.
struct Transaction {
    const char* name;
    std::uint32_t (*operation)(const VpiRequest* request);
    std::uint32_t code;
};

class BothTransactions : public OnFakePort, public ::testing::WithParamInterface<Transaction> {
  protected:
    // Builds the request from whichever channel and record the test passes, so either one can be
    // null.
    std::uint32_t Run(ComChannel* on, void* record) {
        VpiRequest request{on, GetParam().code, 0, 0, record};
        return GetParam().operation(&request);
    }
    // The usual case: the fixture's open channel and its guarded gate record.
    std::uint32_t Run() { return Run(&channel, &gate.record); }
};

// Each of the four refusals logs the same message with the transaction's name, and no platform
// call is made.
TEST_P(BothTransactions, MissingRecordsAreRefusedBeforeAnyExchange) {
    const TraceLine missing =
        Trace(std::string("RUVAZI> ") + GetParam().name + "() called without its record");
    // A null channel, then a null record, then a null address, then a null gateValue; the address
    // is put back first so that only gateValue is missing.
    EXPECT_EQ(Run(nullptr, &gate.record), kResultRefused);
    EXPECT_EQ(Run(&channel, nullptr), kResultRefused);
    const char* const address = gate.record.address;
    gate.record.address = nullptr;
    EXPECT_EQ(Run(), kResultRefused);
    gate.record.address = address;
    gate.record.gateValue = nullptr;
    EXPECT_EQ(Run(), kResultRefused);
    EXPECT_EQ(trace.Lines(), std::vector<TraceLine>(4, missing));
    EXPECT_TRUE(CallsSinceStart().empty());
}

// The port is looked at before the gate record, and its absence is not logged.
TEST_P(BothTransactions, NoPortGivesOneWithNothingLogged) {
    // A null port handle is refused first, even when the address and gateValue are missing too, so
    // nothing is logged.
    channel.portHandle = nullptr;
    EXPECT_EQ(Run(), kResultRefused);
    gate.record.address = nullptr;
    EXPECT_EQ(Run(), kResultRefused);
    gate.record.gateValue = nullptr;
    EXPECT_EQ(Run(), kResultRefused);
    EXPECT_TRUE(trace.Lines().empty());
    EXPECT_TRUE(CallsSinceStart().empty());
    // gateValue keeps the 0xBEEF that SetUp stored.
    EXPECT_EQ(gateValue.value, 0xBEEF);
}

INSTANTIATE_TEST_SUITE_P(
    Points, BothTransactions,
    ::testing::Values(Transaction{"SingleRead", SingleRead, function_code::kSingleRead},
                      Transaction{"SingleWrite", SingleWrite, function_code::kSingleWrite}),
    ByCaseName());

}  // namespace
