#pragma once

#include "cli/ConsoleOutput.h"
#include "cli/FlashOptions.h"
#include "engine/DeviceSelection.h"
#include "engine/MatchingDevice.h"
#include "engine/UpdateAdmission.h"
#include "firmware/FirmwareFile.h"
#include "history/UpdateHistory.h"

//==============================================================================
/**
    What "vyn-dfu flash" says whether it writes one device or several: the image's verdict,
    each device found, selector values that found nothing, why no device was written, the
    update record's notes. The verdicts, reasons and statuses are the engine's
    (UpdateAdmission, TransferFailures, UpdateOutcome); this words them, text and JSON.
*/
class FlashMessages
{
public:
    FlashMessages (ConsoleOutput& output, const FlashOptions& options);

    /** The image's verdict: a refusal (with its status's "fail" event), or what is to be
        written. fileName and signatureName: how the image and its signature file are named.
    */
    void imageJudged (const UpdateAdmission::Image& image, const FirmwareFile& file,
                      const juce::String& fileName, const juce::String& signatureName);

    /** A device found for the image, with its version and the image's, and a note when its
        last update was interrupted (interrupted.id != 0).
    */
    void deviceFound (const MatchingDevice& device, const juce::String& imageVersion, const UpdateHistory::Entry& interrupted);

    /** Selector values that picked no attached device. */
    void valuesFoundNothing (const juce::Array<DeviceSelection::Value>& values);

    /** The output failed before anything was written: nothing is. */
    void outputFailedBeforeWriting();

    /** --wait=SECONDS ran out; devicesDealtWith: some devices came before it did. */
    void waitRanOut (bool devicesDealtWith);

    /** No matching device: otherDevice, when a selector named an attached device the image
        is not for; else none at all.
    */
    void noMatchingDevice (const FirmwareHeader& header, const HidDeviceEntry* otherDevice);

    /** Several devices match where one was asked for: they are listed. */
    void severalDevices (const juce::Array<MatchingDevice>& devices);

    /** A signal stopped the run before any device was dealt with. */
    void stoppedBeforeAnyDevice (const juce::String& signalName);

    /** The update record's notes: a row not kept, or a note about the record itself. */
    void recordNotKept (const juce::String& why);
    void recordNote (const juce::String& note);

    /** What the run waits for: "9527:c157", with the selectors when some were given. */
    juce::String waitedFor (const FirmwareHeader& header) const;

    /** The selectors given: "at PATH, with serial "SN1" or "SN2", on port 1-1.2". */
    juce::String selectorText() const;

    /** One selector value: "with serial "SN1"", "on port 1-1.2", "at /dev/hidraw3". */
    static juce::String valueText (const DeviceSelection::Value& value);

private:
    ConsoleOutput& output;
    const FlashOptions& options;

    JUCE_DECLARE_NON_COPYABLE (FlashMessages)
};
