// The soak's oracle and the line's recovery, end to end on pseudo-terminals.
#include <gtest/gtest.h>

#include "tests/soak/soak.h"

namespace {

TEST(Soak, ForgedRepliesAreReportedAsWrongValues) {
    soak::SoakOptions options;
    options.reads = 200;
    options.writes = 0;
    options.faultPerMille = 100;
    options.forge = true;
    const soak::SoakFigures figures = soak::RunSoak(options);
    soak::PrintFigures(stdout, options, figures);
    ASSERT_TRUE(figures.setUp);
    EXPECT_GT(figures.injected[static_cast<std::size_t>(soak::Fault::kForged)], 0u);
    EXPECT_GT(figures.wrongValues, 0u);
    EXPECT_FALSE(soak::Passed(figures));
}

}  // namespace
