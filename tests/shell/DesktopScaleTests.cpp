/*
 * Checks the order in which DesktopScale::choose() consults its sources: a whole-number GDK_SCALE,
 * then the window scaling factor, then Xft.dpi from the resources, with 1.0 when none of them
 * gives a value.
 */
#include "shell/DesktopScale.h"

#include <gtest/gtest.h>

namespace
{
    struct ScaleCase
    {
        // Streamed into the failure message, so an absent value is "" and not null.
        const char* gdkScale;
        // 0 means that no factor is given, and the choice falls through to the resources.
        int windowScalingFactor;
        const char* resources;
        double expected;
    };

    class DesktopScaleTest  : public ::testing::TestWithParam<ScaleCase> {};

    TEST_P (DesktopScaleTest, ChoosesGdkScaleThenTheXSettingThenXftDpi)
    {
        const auto& k = GetParam();
        EXPECT_DOUBLE_EQ (DesktopScale::choose (k.gdkScale, k.windowScalingFactor, k.resources), k.expected)
            << "GDK_SCALE=\"" << k.gdkScale << "\", factor " << k.windowScalingFactor << ", resources \"" << k.resources << "\"";
    }

    // A dpi is divided by 96: 144 gives 1.5 and 120 gives 1.25. In the last row a dpi of 0 does
    // not count, and Xft.dpix must not pass for Xft.dpi, which would give 2.0.
    INSTANTIATE_TEST_SUITE_P (Sources, DesktopScaleTest, ::testing::Values (
        ScaleCase { "",    0, "",                                          1.0 },
        ScaleCase { "2",   0, "",                                          2.0 },
        ScaleCase { "",    2, "",                                          2.0 },
        ScaleCase { "",    0, "Xft.dpi:\t192\n",                            2.0 },
        ScaleCase { "",    0, "Xcursor.size:\t24\nXft.dpi:\t144\nXft.antialias:\t1\n", 1.5 },
        ScaleCase { "",    0, "*.Xft.dpi: 120",                             1.25 },
        ScaleCase { "1",   2, "Xft.dpi:\t192",                              1.0 },    // GDK_SCALE comes first
        ScaleCase { "",    3, "Xft.dpi:\t192",                              3.0 },    // then the XSETTINGS factor
        ScaleCase { "x",   0, "Xft.dpi:\t192",                              2.0 },    // no whole number: not given
        ScaleCase { "0",   0, "",                                           1.0 },
        ScaleCase { "1.5", 0, "",                                           1.0 },    // GTK takes whole numbers only
        ScaleCase { "",    0, "Xft.dpi:\t0\nXft.dpix:\t192",                1.0 }));
}
