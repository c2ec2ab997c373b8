#pragma once

#include "devices/DeviceVersionQuery.h"
#include "devices/HidDeviceScanner.h"
#include "engine/DeviceTransfer.h"
#include "firmware/FirmwareFile.h"
#include "firmware/HID_Write_Thread.h"
#include "engine/UpdateAdmission.h"
#include "history/UpdateHistory.h"
#include "history/SiteRecordSender.h"
#include "engine/RunClock.h"
#include "inhouse/VynLibUSBManager.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <map>

//==============================================================================
/**
    The update engine that the window and vyn-dfu both present: it holds the chosen
    firmware image, finds the attached devices it is for and asks them for their versions,
    hears device changes, and runs transfers: one device, or several at once, each on its
    own write thread and all writing the same bytes, read once.

    Device changes that come close together lead to one search once the bus has settled;
    a device that cannot be opened right after it appeared is given a moment for udev to
    grant access; devices are asked for their versions one at a time, off the message
    thread. What the engine finds and what the transfer does reach the listeners as typed
    calls on the message thread.

    Message thread only, apart from what the hot-plug manager and the write thread call,
    which is handed to the message thread. Nothing posted runs once destruction has begun.
*/
class UpdateSession  : private juce::VynLibUSBManager::Listener
{
public:
    //==============================================================================
    /** One attached device the image is for, as the last search found it. */
    using Device = MatchingDevice;

    using DeviceList = juce::Array<Device>;

    //==============================================================================
    /** What the engine reports. Every call comes on the message thread. */
    class Listener
    {
    public:
        virtual ~Listener() = default;

        /** A search has ended: the attached devices the image is for (every device of the
            default IDs while no valid image is chosen), in the order the engine prefers them;
            the first is the one startUpdate() writes. Empty when none is attached.
        */
        virtual void matchingDevicesChanged (const DeviceList& devices) = 0;

        /** A device's transfer has begun. Nothing has been written yet, and the device may
            still turn out to be unusable.
        */
        virtual void transferStarted (const Device& device) = 0;

        /** The image has been read and checked and the device opened: from now on its flash is
            being written.
        */
        virtual void flashWritingStarted (const Device& device, uint32_t totalBlocks) = 0;

        /** Whole blocks written into this device so far, of all its transfer sends; 0 of them
            at its start. getBatchProgress() sums the transfers started together.
        */
        virtual void transferProgress (const Device& device, uint32_t blocksWritten, uint32_t totalBlocks) = 0;

        /** This device's transfer is over and its write thread has ended: Failure::none when
            every block was written.
        */
        virtual void transferEnded (const Device& device, HID_Write_Thread::Failure failure) = 0;

        /** The last running transfer has ended, and every write thread with it (isTransferRunning()
        is false): right after its transferEnded().
    */
        virtual void allTransfersEnded()                        {}

        /** The update history could not be kept, and why; said once, just before the
            transfer's end is reported. The update itself went on regardless.
        */
        virtual void recordNotKept (const juce::String& why)     { juce::ignoreUnused (why); }

        /** Something about the update history to tell the user that is no lost row, said
            once each: it could not be read for the look-up of interrupted updates (the
            look-up only reads it, and never changes or moves it), or a damaged file was kept
            under another name and a new one started (said just before the transfer's end is
            reported). Message thread.
        */
        virtual void recordNote (const juce::String& note)       { juce::ignoreUnused (note); }

        /** The site record (keepSiteRecord) could not be written, and why, in a sentence;
            said once per run, just before a transfer's end is reported or by
            finishSiteRecord(). The updates went on and their rows wait in the local record.
            By default a recordNote(). Message thread.
        */
        virtual void siteRecordNotKept (const juce::String& why) { recordNote (why); }
    };

    //==============================================================================
    /** How long a search waits for device changes to stop coming (libusb and udev each
        report one plug, and a device may bring several interfaces)...
    */
    static constexpr int deviceSettleMs = 20;

    /** ...but never longer than this after the first of them: changes that keep coming (a
        storm of them) never hold a search off for more than this.
    */
    static constexpr int deviceSettleLimitMs = 200;

    /** How long a device that appeared and cannot be opened yet is given for udev to grant
        access, which udev reports as another change; without that report, it is shown anyway.
    */
    static constexpr int unopenedDeviceWaitMs = 1000;

    /** For how long after a device was first found a transfer that may not open it yet goes
        on trying: udev may still be granting access (a slow rule, a busy system). Past that,
        a device this user may not open is refused at once.
    */
    static constexpr int accessGraceMs = 3000;

    //==============================================================================
    /** Goes by this clock for its waits (the system's in the program). */
    explicit UpdateSession (RunClock& clock = RunClock::system());

    /** Stops running transfers (waiting up to HID_Write_Thread::stopTimeoutMs for each),
        waits for a version question to end, and deletes the hot-plug manager if it watched it.
    */
    ~UpdateSession() override;

    /** Adds or removes a listener. Message thread. */
    void addListener (Listener* listener)               { listeners.add (listener); }
    void removeListener (Listener* listener)            { listeners.remove (listener); }

    /** Subscribes to the process-wide hot-plug manager (creating it) for the devices the
        updater serves, so that device changes lead to searches. Message thread.
    */
    void watchDeviceChanges();

    /** Records every transfer from now on in this file (UpdateHistory), as this front end
        ("window", "vyn-dfu"); an empty File records nothing. Message thread, while no
        transfer runs.
    */
    void keepHistory (const juce::File& file, const juce::String& frontEndName);

    /** Ships the rows of the history (keepHistory) to the site record this libpq connection
        string names, in the background (SiteRecordSender), beginning now with what waits
        from earlier runs; an empty string, or no history, ships nothing. What goes wrong is
        said once through siteRecordNotKept(): at the end of a transfer, or by finishSiteRecord().
        Message thread, while no transfer runs.
    */
    void keepSiteRecord (const juce::String& conninfo);

    /** Gives the site record's sender at most waitMs to send what waits (a program about to
        end calls it), then says through siteRecordNotKept() a problem not said yet. Message thread.
    */
    void finishSiteRecord (int waitMs);

    /** True while the site record's sender is trying to send what the transfers recorded (a
        pass runs or is due at once); false without a site record. Message thread.
    */
    bool isSendingToSiteRecord() const;

    /** How long an update run's end waits for the site record's sender to try what its
        transfers recorded, so that the run's outcome says what went wrong with it: longer
        than one bounded connection attempt (name lookup and connection, 3 s).
    */
    static constexpr int siteRecordWaitMs = 4000;

    /** The interrupted updates the record knows that were not followed by a successful update
        of the same device (UpdateHistory::interruptedUpdates), read now, read-only; none
        without a record, or when it cannot be read (recordNote() says so, once).
    */
    juce::Array<UpdateHistory::Entry> interruptedUpdates();

    /** The interrupted update of this device, if the record has one; empty otherwise. The
        record is read again only after a device change or a transfer, not for every search.
    */
    UpdateHistory::Entry findInterruptedUpdate (const HidDeviceEntry& device);

    /** Only devices for which this returns true count as matching (vyn-dfu's --device);
        an empty function lets every device count. Message thread.
    */
    void setDeviceSelector (std::function<bool (const HidDeviceEntry&)> selector);

    /** Whether devices are searched for (and newly attached ones asked for their versions)
        while transfers run; devices being written are listed then, but never asked. Off by
        default: the search waits until the last transfer has ended. Message thread.
    */
    void setSearchWhileWriting (bool shouldSearch)      { searchWhileWriting = shouldSearch; }

    //==============================================================================
    /** Loads the image at this path (FirmwareFile::load). Refused, changing nothing, while a
        transfer runs. Returns whether the image is now valid. The record names the image
        recordedName, when given, instead of the path it is read through (standard input's
        copy, a name that is no UTF-8).
    */
    bool loadImage (const juce::String& path, const juce::String& recordedName = {});

    /** Reads the chosen file again, in the current language (FirmwareFile::parse). Skipped
        while a transfer runs, returning true. False when the file is no image any more.
    */
    bool reparseImage();

    const FirmwareFile& getImage() const noexcept       { return image; }

    /** Reads the chosen image into memory as a transfer does (FirmwareSnapshot::read). Null,
        with the problem, while a transfer runs or when it cannot be written whole. The bytes
        read are the ones the following transfers of this image write (they are not read again),
        so what a caller checks of them is what reaches the device.
    */
    std::shared_ptr<const FirmwareSnapshot> readImage (FirmwareSnapshot::Problem& problem);

    //==============================================================================
    /** Searches for the image's devices now and reports them. Nothing happens while a
        transfer runs, unless setSearchWhileWriting(). Asked while a device is being asked for
        its version, it searches once more afterwards.
    */
    void refreshDevices();

    /** refreshDevices() from the message loop, as soon as it gets to it. Any thread. */
    void refreshDevicesSoon();

    /** True while device changes settle before a search, or a device that cannot be opened
        yet is given time: a search is due.
    */
    bool isSearchDue() const noexcept                   { return searchTimer.isTimerRunning(); }

    /** Whether the search of the last report followed a device change (rather than a
        refresh asked for).
    */
    bool lastSearchFollowedDeviceChange() const noexcept    { return reportFollowsDeviceChange; }

    /** The clock the session goes by. */
    RunClock& getClock() const noexcept                 { return clock; }

    /** True while a device is being asked for its version. */
    bool isAskingDeviceVersion() const noexcept         { return runningQueryId != 0; }

    /** Waits until no device is being asked any more, taking in each answer as if it had come
        first (so the devices may be reported before this returns).
    */
    void finishVersionQuery();

    /** The devices of the last report. */
    const DeviceList& getMatchingDevices() const noexcept   { return matchingDevices; }

    /** Why a start of this device would start nothing now: imageRefused without a valid image,
        deviceBusy while this program writes the device, notSigned when the last admission
        had trusted keys and the bytes it found signed are no longer the ones prepared; none
        when it would start.
    */
    HID_Write_Thread::Failure refusalToStart (const HidDeviceEntry& device) const;

    //==============================================================================
    /** The image's verdict and each device's, before any device is opened: the image judged
        by its header and file size, and read as a transfer reads it when the rules ask for a
        checksum or trusted keys are configured (the bytes read, and their signature checked,
        are the ones then written); each device by the version it reported and the
        interrupted updates the record knows (UpdateAdmission).
    */
    struct Admission
    {
        UpdateAdmission::Image image;
        juce::Array<UpdateAdmission::DeviceVerdict> devices;     // in the order of the devices given
    };

    Admission admit (const UpdateAdmission::Rules& rules, const DeviceList& devices);

    /** The one rule for which devices are asked for their versions: with an image, those it
        is for when it is of format 2 or later (older devices do not understand the question);
        without one (null: vyn-dfu list), the devices in their update mode.
    */
    static bool asksVersionOf (const HidDeviceEntry& device, const FirmwareFile* image);

    /** True while this device (by deviceIdentity) is being written. */
    bool isBeingWritten (const HidDeviceEntry& device) const;

    /** The blocks written and to write over the transfers started together: those started
        while none ran, and any started beside them. Message thread.
    */
    struct Progress
    {
        juce::int64 blocksWritten = 0, totalBlocks = 0;
        int devices = 0;
    };

    Progress getBatchProgress() const;

    /** The devices of the transfers started together and how each ended (Failure::none for
        success and for those still running), in the order they started. Message thread.
    */
    juce::Array<std::pair<Device, HID_Write_Thread::Failure>> getBatchOutcomes() const;

    /** True from the first startUpdate() until every write thread has ended. */
    bool isTransferRunning() const;

    /** Ends the finish wait of every running transfer once its blocks are written
        (DeviceTransfer::cutFinishWait): a stop request that must not cut the writing itself.
    */
    void cutFinishWaits();

    /** The bytes the last transfer started read and wrote; null before it read them. */
    std::shared_ptr<const FirmwareSnapshot> getLastSnapshot() const;

private:
    // Transfers start through an update run (UpdateBatch over a SessionRunHost), which decides
    // which devices are written; tests reach them through UpdateSessionTestAccess.
    friend class SessionRunHost;

    /** Writes the image into the first matching device of a search made now. Waits for a
        version question first, so the two never use the device at once. False, starting
        nothing, without a valid image or device, or while a transfer runs.
    */
    bool startUpdate();

    /** Writes the image into every matching device of a search made now, all at once.
        Returns how many transfers started: none without a valid image or device, or while a
        transfer runs.
    */
    int startUpdateOfAll();

    /** Writes the image into this device, beside any transfers to other devices that run.
        False, starting nothing, without a valid image or while this device is being written
        (refusalToStart() says which).
    */
    bool startUpdate (const HidDeviceEntry& device);

    /** Everything an update of this device would do before it writes, without writing: the
        image read and checked as the transfer reads it, then the device's lock and opening
        (HID_Write_Thread::checkDevice). Failure::none when the update could start. Waits for
        a version question first; blocks the message thread up to
        HID_Write_Thread::deviceBusyWaitMs meanwhile.
    */
    HID_Write_Thread::Failure checkUpdate (const HidDeviceEntry& device);

    //==============================================================================
    void post (std::function<void (UpdateSession&)> action);

    void usbDevicesChanged (int event) override;
    void handleWriteEvent (DeviceTransfer& transfer, const TransferEvent& event);
    DeviceTransfer& idleTransfer();
    bool allTransfersHaveEnded() const;
    bool searchesPaused() const;

    void deviceChangeNoticed();
    void searchTimerFired();
    void searchDevices (bool afterDeviceChange);
    juce::Array<HidDeviceEntry> findDevices();
    void askNextDevice();
    void versionQueryFinished (const DeviceVersionQuery::Result& result);
    void devicesAsked();
    void report (const DeviceList& devices);
    void tellSiteRecordProblem();
    int accessWaitFor (const HidDeviceEntry& device) const;

    //==============================================================================
    // Cleared first in the destructor, so that actions posted before it find nobody.
    juce::WeakReference<UpdateSession>::Master masterReference;
    friend class juce::WeakReference<UpdateSession>;
    juce::WeakReference<UpdateSession> weakThis;

    // The write threads tell the site record's sender of their rows, and read the image while
    // they run, so they are declared after both: they are stopped (and destroyed) first.
    std::unique_ptr<SiteRecordSender> siteRecord;
    FirmwareFile image;
    HidDeviceScanner scanner;
    DeviceVersionQuery versionQuery { scanner };     // ends before the scanner goes
    juce::OwnedArray<DeviceTransfer> transfers;      // never fewer than one; reused once ended

    juce::ListenerList<Listener> listeners;
    juce::VynLibUSBManager* usbManager = nullptr;
    std::function<bool (const HidDeviceEntry&)> deviceSelector;
    DeviceList matchingDevices;

    // Transfers, message thread only.
    juce::Array<DeviceTransfer*> batchOrder;        // the transfers started together, in order
    std::shared_ptr<SharedImageRead> imageRead;     // the bytes the running transfers write
    bool searchWhileWriting = false;

    // The record: set while no transfer runs; the transfers write their rows through it.
    std::unique_ptr<UpdateHistory> history;
    juce::String frontEnd, imageName;
    juce::Array<UpdateHistory::Entry> knownInterruptedUpdates;   // message thread
    std::map<juce::String, double> firstFound;      // by plug key, the devices of the last report: when each was first found
    bool interruptedUpdatesKnown = false;
    bool lookUpProblemSaid = false;          // recordNote() told that the record cannot be read
    std::shared_ptr<const FirmwareSnapshot> preparedImage;      // message thread
    std::shared_ptr<const FirmwareSnapshot> signedImage;        // the reading whose signature a trusted key made (signerKeyId's)
    juce::String signerKeyId, batchSignerKeyId;     // batchSignerKeyId: of the bytes imageRead holds
    bool signatureRequired = false;                 // the last admission had trusted keys: only signedImage is written

    // Device searches, message thread only.
    RunClock& clock;
    RunTimer searchTimer;
    double firstUnsettledChange = 0.0, lastChange = 0.0;
    bool waitingForUnopenedDevice = false;
    DeviceList devicesToAsk;
    int nextDeviceToAsk = 0;
    int runningQueryId = 0;
    bool askingAfterDeviceChange = false;
    bool reportFollowsDeviceChange = false;
    bool deviceChangeUnsearched = false;     // a device change came that no search has seen yet
    bool searchAgain = false, searchAgainOnlyForDeviceChanges = true;
    juce::StringArray unopenedPaths;

    // Tests and benchmarks reach the first transfer's write thread through it.
    friend struct UpdateSessionTestAccess;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateSession)
};
