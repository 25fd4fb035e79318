// main() of every Win32 test: loads the host kit as a host would, and after
// each test insists that no MemoryFactory block is live or freed twice.
#include <gtest/gtest.h>

#include "module/ModuleEntry.h"
#include "tests/support/TestSupport.h"

namespace strandtest {
void LoadHostKit();
void ResetBadFrees();
}

namespace {

class BlockCheck : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo&) override
    {
        if (!strandtest::HostKitLoaded()) return;
        strandtest::FailAllocation(0);
        // Workers that are ending may still hand their last blocks over.
        strandtest::PumpUntil([] { return strandtest::LiveBlocks() == 0; }, 5000);
        long live = strandtest::LiveBlocks();
        long bad = strandtest::BadFrees();
        long overruns = strandtest::Overruns();
        EXPECT_EQ(live, 0) << "MemoryFactory blocks still live at the end of the test";
        EXPECT_EQ(bad, 0) << "MemoryFactory blocks freed twice or unknown";
        EXPECT_EQ(overruns, 0) << "MemoryFactory blocks written past their end";
        strandtest::ForgetSwitches();
        strandtest::ResetBadFrees();
    }
};

}  // namespace

int main(int argc, char** argv)
{
    StrandModuleAttach();
    strandtest::LoadHostKit();
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new BlockCheck);
    int result = RUN_ALL_TESTS();
    return result;
}
