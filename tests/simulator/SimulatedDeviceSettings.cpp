/*
 * Turns key=value text into the description of a simulated HID device and plugs what it describes
 * into the virtual bus. readFromEnvironment finds the text, parse cuts it into lines, and apply
 * stores one value at a time through the small parsers below. With several devices, deviceNumber
 * derives the settings of one of them, and plugAllInto plugs each through plugInto. Values go
 * straight into the object, so after an error the lines before the bad one stay applied.
 */
#include "SimulatedDeviceSettings.h"

namespace
{
    // Touches result only when the word is recognised; case is ignored, so "YES" passes.
    bool parseFlag (const juce::String& value, bool& result)
    {
        const auto v = value.toLowerCase();

        if (v == "yes" || v == "true" || v == "1")  { result = true;  return true; }
        if (v == "no" || v == "false" || v == "0")  { result = false; return true; }

        return false;
    }

    bool parseHexId (juce::String value, uint16_t& result)
    {
        if (value.startsWithIgnoreCase ("0x"))
            value = value.substring (2);

        // Checked once the prefix is gone: "0x" alone is refused as empty, and "0x0483" counts as
        // four digits. Four digits reach ffff at most, so the cast below loses nothing.
        if (value.isEmpty() || value.length() > 4 || ! value.containsOnly ("0123456789abcdefABCDEF"))
            return false;

        result = (uint16_t) value.getHexValue32();
        return true;
    }

    // Nine digits at most, so the largest number, 999999999, fits an int. A minus sign is no
    // digit: the -1 that stands for "never" can only come from the defaults, not from the text.
    bool parseCount (const juce::String& value, int& result)
    {
        if (value.isEmpty() || value.length() > 9 || ! value.containsOnly ("0123456789"))
            return false;

        result = value.getIntValue();
        return true;
    }

    std::wstring toWide (const juce::String& s)
    {
        return s.toWideCharPointer();
    }
}

//==============================================================================
SimulatedDeviceSettings::SimulatedDeviceSettings()
{
    // The vendor and product IDs keep the initial values of vhid::DeviceInfo.
    info.path = "/dev/hidraw-simulated0";
    info.manufacturer = L"VYN";
    info.product = L"VYN DFU";
}

juce::String SimulatedDeviceSettings::parse (const juce::String& text)
{
    auto lines = juce::StringArray::fromTokens (text.replaceCharacter (';', '\n'), "\n", {});

    for (int i = 0; i < lines.size(); ++i)
    {
        // '#' cuts the line wherever it stands, so no value can contain one.
        auto line = lines[i].upToFirstOccurrenceOf ("#", false, false).trim();

        if (line.isEmpty())
            continue;

        if (! line.containsChar ('='))
            return "line " + juce::String (i + 1) + ": expected key=value: " + line;

        // Split at the first '=', so a value may hold more of them: "product=a=b" gives "a=b".
        const auto key = line.upToFirstOccurrenceOf ("=", false, false).trim();
        const auto value = line.fromFirstOccurrenceOf ("=", false, false).trim();
        const auto error = apply (key, value);

        if (error.isNotEmpty())
            return "line " + juce::String (i + 1) + ": " + error;
    }

    return {};
}

juce::String SimulatedDeviceSettings::apply (const juce::String& key, const juce::String& value)
{
    const auto bad = [&] { return "bad value for " + key + ": \"" + value + "\""; };

    if (key == "present")         return parseFlag (value, present) ? juce::String() : bad();
    if (key == "vendorId")        return parseHexId (value, info.vendorId) ? juce::String() : bad();
    if (key == "productId")       return parseHexId (value, info.productId) ? juce::String() : bad();
    if (key == "answersVersion")  return parseFlag (value, answersVersion) ? juce::String() : bad();
    if (key == "openFails")       return parseFlag (value, openFails) ? juce::String() : bad();
    if (key == "writeDelayUs")    return parseCount (value, writeDelayMicroseconds) ? juce::String() : bad();
    if (key == "failAtWrite")     return parseCount (value, failAtWrite) ? juce::String() : bad();
    if (key == "unplugAtWrite")   return parseCount (value, unplugAtWrite) ? juce::String() : bad();
    if (key == "appearAfterMs")   return parseCount (value, appearAfterMs) ? juce::String() : bad();
    if (key == "permissionAfterMs") return parseCount (value, permissionAfterMs) ? juce::String() : bad();

    if (key == "failingDevice")   return parseCount (value, failingDevice) ? juce::String() : bad();
    if (key == "plugEveryMs")     return parseCount (value, plugEveryMs) ? juce::String() : bad();
    if (key == "replugFirstAfterMs") return parseCount (value, replugFirstAfterMs) ? juce::String() : bad();

    // The range is checked on the number just parsed: 10 parses, but is refused as above 9.
    if (key == "count")
        return parseCount (value, count) && count >= 1 && count <= 9 ? juce::String() : bad();

    // Free text, where an empty value is accepted and clears the default.
    if (key == "manufacturer")    { info.manufacturer = toWide (value); return {}; }
    if (key == "product")         { info.product = toWide (value); return {}; }
    if (key == "serial")          { info.serialNumber = toWide (value); return {}; }

    if (key == "path")
    {
        if (value.isEmpty())
            return bad();

        info.path = value.toStdString();
        return {};
    }

    if (key == "version")
    {
        // Measured in UTF-8 bytes, not characters, since the reply has room for bytes: an accented
        // letter may take two.
        if (value.getNumBytesAsUTF8() > (size_t) VersionRequestLayout::longestReplyText)
            return bad();

        versionText = value;
        return {};
    }

    if (key == "flashDump" || key == "holdWhile")
    {
        // juce::File expects a full path, and a relative one would depend on the directory the
        // program was started in.
        if (! juce::File::isAbsolutePath (value))
            return key + " needs an absolute path: \"" + value + "\"";

        (key == "flashDump" ? flashDump : holdWhile) = juce::File (value);
        return {};
    }

    return "unknown key \"" + key + "\"";
}

juce::String SimulatedDeviceSettings::readFromEnvironment()
{
    const auto setting = juce::SystemStats::getEnvironmentVariable (environmentVariable, {});

    if (setting.trim().isEmpty())
        return {};

    // A single '=' decides it, so a settings file whose path contains one cannot be named here.
    if (setting.containsChar ('='))
        return parse (setting);

    // getChildFile takes an absolute path as it is and resolves a relative one against the working
    // directory.
    const juce::File file (juce::File::getCurrentWorkingDirectory().getChildFile (setting));

    if (! file.existsAsFile())
        return juce::String (environmentVariable) + ": no such file: " + file.getFullPathName();

    return parse (file.loadFileAsString());
}

vhid::Bytes SimulatedDeviceSettings::makeVersionReply() const
{
    return vhid::versionReply (versionText.toStdString());
}

std::shared_ptr<vhid::Device> SimulatedDeviceSettings::plugInto (vhid::Bus& bus) const
{
    if (! present)
        return {};

    auto device = bus.plug (info);
    device->setWriteDelayMicroseconds (writeDelayMicroseconds);
    device->setOpenFails (openFails);

    if (permissionAfterMs > 0)
        device->denyOpenFor (permissionAfterMs);

    // 0 is a real setting, failing from the first write on, hence >= 0 here and below.
    if (failAtWrite >= 0)
        device->failWritesFrom (failAtWrite);

    if (unplugAtWrite >= 0)
        device->unplugAtWrite (unplugAtWrite);

    if (answersVersion)
        device->setVersionReply (makeVersionReply());

    // The lambda keeps its own copy of the file path, because plugAllInto calls this on a
    // temporary that is gone before the device is written to. Existence is looked up at each call,
    // so the file can come and go during a run.
    if (holdWhile != juce::File())
        device->holdWritesWhile ([file = holdWhile] { return file.exists(); });

    return device;
}

std::vector<std::shared_ptr<vhid::Device>> SimulatedDeviceSettings::plugAllInto (vhid::Bus& bus) const
{
    std::vector<std::shared_ptr<vhid::Device>> devices;

    // Without this, the loop would return count null pointers instead of an empty list.
    if (! present)
        return devices;

    for (int k = 0; k < count; ++k)
        devices.push_back (deviceNumber (k).plugInto (bus));

    return devices;
}

SimulatedDeviceSettings SimulatedDeviceSettings::deviceNumber (int k) const
{
    auto copy = *this;
    copy.count = 1;

    if (k > 0)
    {
        // Device 0 keeps the plain path; with "/dev/sim", device 2 gets "/dev/sim-2".
        copy.info.path += "-" + std::to_string (k);

        if (! copy.info.serialNumber.empty())
            copy.info.serialNumber += L"-" + std::to_wstring (k);
    }

    // With count=3 and failingDevice=1, devices 0 and 2 lose these three failures and device 1
    // keeps them. The default -1 leaves them on every device. permissionAfterMs and holdWhile are
    // not affected.
    if (failingDevice >= 0 && failingDevice != k)
    {
        copy.failAtWrite = -1;
        copy.unplugAtWrite = -1;
        copy.openFails = false;
    }

    return copy;
}

juce::File SimulatedDeviceSettings::flashDumpOf (int k) const
{
    // Without a dump file the empty File is returned for every k, so that no path is made up from
    // the suffix alone.
    if (flashDump == juce::File() || k == 0)
        return flashDump;

    return juce::File (flashDump.getFullPathName() + "-" + juce::String (k));
}
