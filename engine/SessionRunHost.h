#pragma once

#include "engine/UpdateRunHost.h"
#include "engine/UpdateSession.h"

//==============================================================================
/**
    An update run's devices and transfers as an UpdateSession gives them: what the window
    and vyn-dfu run their updates over. Message thread only.
*/
class SessionRunHost  : public UpdateRunHost,
                        private UpdateSession::Listener
{
public:
    /** The session must outlive this. */
    explicit SessionRunHost (UpdateSession& session);
    ~SessionRunHost() override;

    void setListener (UpdateRunHost::Listener* newListener) override;
    RunClock& getClock() override                                       { return session.getClock(); }
    void beginRun (std::function<bool (const HidDeviceEntry&)> selector, bool watchChanges) override;
    void searchSoon() override;
    bool isSearching() const override;
    UpdateAdmission::Image judgeImage (const UpdateAdmission::Rules& rules) override;
    UpdateHistory::Entry interruptedUpdateOf (const HidDeviceEntry& device) override;
    juce::String imageVersion() const override;
    double shortestWriteMs() const override;
    HID_Write_Thread::Failure check (const HidDeviceEntry& device) override;
    HID_Write_Thread::Failure start (const MatchingDevice& device) override;

    /** Waits, on the session's clock, for the site record's sender to try what the transfers
        recorded, at most UpdateSession::siteRecordWaitMs; then has the session say a problem.
    */
    void whenRecordsAreKept (std::function<void()> then) override;

private:
    void matchingDevicesChanged (const UpdateSession::DeviceList& devices) override;
    void transferStarted (const UpdateSession::Device&) override                {}
    void flashWritingStarted (const UpdateSession::Device& device, uint32_t) override;
    void transferProgress (const UpdateSession::Device&, uint32_t, uint32_t) override {}
    void transferEnded (const UpdateSession::Device& device, HID_Write_Thread::Failure failure) override;

    void recordsChecked();

    static constexpr int recordsCheckMs = 20;
    static constexpr double fastestReportMs = 1.0;

    UpdateSession& session;
    UpdateRunHost::Listener* listener = nullptr;
    RunTimer recordsTimer { session.getClock() };
    std::function<void()> whenKept;
    double recordsGiveUpAtMs = 0.0;
    juce::StringArray writingPaths;     // devices opened and written to by their transfer

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SessionRunHost)
};
