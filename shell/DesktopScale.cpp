// The X11 declarations JUCE keeps for itself (its XWindowSystem, XSETTINGS reader and
// X11 function table) are wanted here, so they are asked for before JUCE's header comes.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "shell/DesktopScale.h"

namespace
{
    constexpr double standardDpi = 96.0;

    // 0 stands for "not given". " 2 " gives 2, while "1.5", "-2", "0" and an empty text give 0,
    // because a point or a sign is not a digit and the value must be at least 1.
    double wholeScale (const juce::String& text)
    {
        const auto t = text.trim();
        return t.isNotEmpty() && t.containsOnly ("0123456789") && t.getIntValue() >= 1 ? (double) t.getIntValue() : 0.0;
    }

   #if JUCE_LINUX || JUCE_BSD
    // Uses the window system JUCE already has and never creates one. Without it, without
    // XSETTINGS, or when the setting is not an integer, the result is 0, which choose() takes as
    // not given.
    int xsettingsWindowScalingFactor()
    {
        if (auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating())
            if (auto* settings = windowSystem->getXSettings())
            {
                const auto setting = settings->getSetting (juce::XWindowSystem::getWindowScalingFactorSettingName());

                if (setting.isValid() && setting.type == juce::XWindowSystemUtilities::XSetting::Type::integer)
                    return setting.integerValue;
            }

        return 0;
    }

    juce::String rootWindowResources()
    {
        auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
        auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;

        if (display == nullptr)
            return {};

        auto* x11 = juce::X11Symbols::getInstance();
        const auto root = x11->xRootWindow (display, x11->xDefaultScreen (display));
        juce::XWindowSystemUtilities::ScopedXLock lock;
        // The limit is counted in units of four bytes, so 1 << 16 allows 256 KiB of resources.
        juce::XWindowSystemUtilities::GetXProperty property (display, root, XA_RESOURCE_MANAGER, 0, 1 << 16, false, XA_STRING);

        // The format must be 8 bits, because numItems is used as a number of bytes below.
        if (! property.success || property.data == nullptr || property.actualFormat != 8)
            return {};

        return juce::String::fromUTF8 ((const char*) property.data, (int) property.numItems);
    }
   #endif
}

double DesktopScale::xftDpiOf (const juce::String& xResources)
{
    for (const auto& line : juce::StringArray::fromLines (xResources))
    {
        const auto name = line.upToFirstOccurrenceOf (":", false, false).trim();

        // The first line with either name decides, even if its value is unusable: "Xft.dpi: abc"
        // gives 0 and later lines are not looked at.
        if (name == "Xft.dpi" || name == "*.Xft.dpi")
        {
            const auto value = line.fromFirstOccurrenceOf (":", false, false).trim().getDoubleValue();
            return value > 0.0 ? value : 0.0;
        }
    }

    return 0.0;
}

double DesktopScale::choose (const juce::String& gdkScale, int windowScalingFactor, const juce::String& xResources)
{
    if (const auto fromVariable = wholeScale (gdkScale); fromVariable > 0.0)
        return fromVariable;

    // A factor of 1 counts as given and ends the search: with it, "Xft.dpi: 192" has no effect and
    // the scale is 1. With 0 the same resource gives 192 / 96 = 2.
    if (windowScalingFactor >= 1)
        return (double) windowScalingFactor;

    if (const auto dpi = xftDpiOf (xResources); dpi > 0.0)
        return dpi / standardDpi;

    return 1.0;
}

double DesktopScale::read()
{
   #if JUCE_LINUX || JUCE_BSD
    return choose (juce::SystemStats::getEnvironmentVariable ("GDK_SCALE", {}), xsettingsWindowScalingFactor(), rootWindowResources());
   #else
    return 1.0;
   #endif
}

void DesktopScale::follow()
{
    auto& desktop = juce::Desktop::getInstance();
    const auto* primary = desktop.getDisplays().getPrimaryDisplay();

    if (primary == nullptr)
        return;

    // What JUCE applied itself (Gdk/WindowScalingFactor where it reads it) is not applied twice.
    const auto applied = primary->scale / (double) desktop.getGlobalScaleFactor();
    // Dividing by the global factor above leaves JUCE's own share of the display scale. If that
    // share is 2 and the desktop asks for 3, the global factor becomes 1.5, and the two multiply
    // to 3.
    const auto wanted = read();

    // An equal scale leaves the global factor untouched, and the test for a positive share keeps
    // the division from running on zero.
    if (! juce::approximatelyEqual (wanted, applied) && applied > 0.0)
        desktop.setGlobalScaleFactor ((float) (wanted / applied));
}
