/*
 * Checks that HidDeviceLock gives a device node to one holder at a time, frees it on release or
 * destruction, and reports a node it cannot open as unavailable.
 */
#include "devices/HidDeviceLock.h"

#include "TestHelpers.h"

#include <gtest/gtest.h>

namespace
{
    struct HidDeviceLockTest  : ::testing::Test
    {
        void SetUp() override
        {
            // The file has to exist before a test runs, since a missing node gives unavailable
            // instead of a lock; a failed assertion here skips the test body.
            node = folder.folder.getChildFile ("hidraw7");
            ASSERT_TRUE (node.create().wasOk());
        }

        testing_helpers::TemporaryFolder folder;
        juce::File node;   // stands in for the device node; flock does not care which
    };
}

TEST_F (HidDeviceLockTest, OneHolderAtATimeUntilItLetsGo)
{
    using Result = HidDeviceLock::Result;
    // Two objects in one process compete just as two programs would, because flock ties a lock to
    // the open file and not to the process.
    HidDeviceLock first (node.getFullPathName()), second (node.getFullPathName());

    EXPECT_FALSE (first.isHeld());
    EXPECT_EQ (first.tryAcquire(), Result::held);
    EXPECT_TRUE (first.isHeld());
    EXPECT_EQ (first.tryAcquire(), Result::held);     // asking again keeps it

    EXPECT_EQ (second.tryAcquire(), Result::busy);
    EXPECT_FALSE (second.isHeld());

    first.release();
    EXPECT_FALSE (first.isHeld());
    EXPECT_EQ (second.tryAcquire(), Result::held);
    EXPECT_EQ (first.tryAcquire(), Result::busy);
}

TEST_F (HidDeviceLockTest, TheLockGoesWithItsObject)
{
    {
        HidDeviceLock holder (node.getFullPathName());
        ASSERT_EQ (holder.tryAcquire(), HidDeviceLock::Result::held);
    }

    // Had the first object's destructor kept the lock, this would be busy.
    HidDeviceLock next (node.getFullPathName());
    EXPECT_EQ (next.tryAcquire(), HidDeviceLock::Result::held);
}

TEST_F (HidDeviceLockTest, ANodeThatCannotBeOpenedHasNothingToLock)
{
    // Neither a missing file nor an empty path may count as busy, which would suggest another
    // holder. The missing case also shows that tryAcquire does not create the file, as it would
    // then be held.
    for (auto path : { folder.folder.getChildFile ("missing").getFullPathName(), juce::String() })
    {
        SCOPED_TRACE (path);
        HidDeviceLock lock (path);
        EXPECT_EQ (lock.tryAcquire(), HidDeviceLock::Result::unavailable);
        EXPECT_FALSE (lock.isHeld());
    }
}
