/*
 * Reduces the recorded results to one exit code. Cases that concern the whole run are settled
 * first, then the devices' own codes are merged by taking the lowest, and last a failed output may
 * replace the result.
 */
#include "engine/UpdateOutcome.h"

#include "engine/ExitCode.h"
#include "engine/TransferFailures.h"

int UpdateOutcome::Device::exitStatus() const
{
    switch (result)
    {
        case Result::updated:
        case Result::checked:       return ExitCode::success;
        case Result::notWritten:    return verdict == UpdateAdmission::DeviceVerdict::otherMaker ? ExitCode::imageRefused
                                                                                                 : ExitCode::upToDate;
        case Result::stopped:       return ExitCode::interrupted;
        case Result::left:          return -1;
        case Result::failed:
        default:                    return TransferFailures::of (failure).exitStatus;
    }
}

int UpdateOutcome::count (Result result) const
{
    int n = 0;

    for (const auto& d : devices)
        n += d.result == result ? 1 : 0;

    return n;
}

int UpdateOutcome::exitStatus() const
{
    if (imageVerdict != UpdateAdmission::ImageVerdict::writable)
        return TransferFailures::of (UpdateAdmission::failureOf (imageVerdict)).exitStatus;

    // A lambda, so that its early returns still pass the output check below; a refused image has
    // already returned and skips it.
    const auto status = [this]
    {
        if (declined)
            return ExitCode::interrupted;

        // Also true for an empty list (0 == 0).
        if (devices.size() == count (Result::left))
            return stopped && severalDevices.isEmpty() ? ExitCode::interrupted : ExitCode::noDevice;

        // 0 means no failure yet. Starting at 4, a stopped device (6) changes nothing, while a
        // failed transfer (1) lowers it to 1.
        int failure = valuesFoundNothing.isEmpty() ? 0 : ExitCode::noDevice;

        // Up-to-date devices are kept out, or their 7 would hide another device's success.
        for (const auto& d : devices)
            if ((d.result == Result::failed || d.result == Result::stopped || d.verdict == UpdateAdmission::DeviceVerdict::otherMaker)
                 && (failure == 0 || d.exitStatus() < failure))
                failure = d.exitStatus();

        if (failure != 0)
            return failure;

        return count (Result::updated) + count (Result::checked) == 0 ? ExitCode::upToDate : ExitCode::success;
    }();

    if (outputFailed && (status == ExitCode::success || status == ExitCode::interrupted || status == ExitCode::upToDate))
    {
        for (const auto& d : devices)
            if (d.writingBegan)
                return status;

        return ExitCode::usageError;
    }

    return status;
}
