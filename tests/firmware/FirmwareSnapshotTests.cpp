// The image file read whole when a transfer starts: what a transfer sends comes from it,
// and it is refused when the file cannot be written whole or is not the one checked.

#include "firmware/FirmwareSnapshot.h"

#include "FirmwareImageBuilder.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <filesystem>

using testing_helpers::FirmwareImageBuilder;

namespace
{
    constexpr int blockSize = FirmwareReportLayout::blockSize;
    using Problem = FirmwareSnapshot::Problem;

    // Gives each position a value that also depends on its block, so a block copied from the wrong
    // place shows up in a comparison. With 540-byte blocks, byte 0 is 1, while byte 540 is 540 *
    // 13 + 1 + 1 = 7022, which is 110 after the cast to eight bits.
    juce::MemoryBlock payloadOf (int size)
    {
        juce::MemoryBlock bytes ((size_t) size);

        for (int i = 0; i < size; ++i)
            bytes[i] = (char) (uint8_t) (i * 13 + i / blockSize + 1);

        return bytes;
    }

    // GoogleTest builds a new fixture for each test, so the two tests do not share a folder and
    // may reuse file names.
    struct FirmwareSnapshotTest  : public ::testing::Test
    {
        testing_helpers::TemporaryFolder folder;
    };

    //==============================================================================
    TEST_F (FirmwareSnapshotTest, BlocksComeFromTheBytesReadAndTheHashIsThatOfTheFile)
    {
        // Three blocks of payload, of which the file holds the first two and 100 bytes of the third.
        const auto payload = payloadOf (3 * blockSize);
        const auto builder = FirmwareImageBuilder().setFormatVersion (2).setOptions (3).setPayload (payload);
        const auto file = builder.writeTo (folder.folder, "cut.bin");
        // The cut falls 2 * 540 + 100 = 1180 bytes into a payload of 1620, so the last block has
        // begun but is not whole.
        const auto cutAt = builder.getPayloadPosition() + 2 * blockSize + 100;
        std::filesystem::resize_file (file.getFullPathName().toStdString(), (uintmax_t) cutAt);

        FirmwareFile image;
        ASSERT_TRUE (image.load (file.getFullPathName()));
        // Starts at a value other than the expected one, so the check below passes only if read()
        // sets it to none on success.
        auto problem = Problem::refused;
        const auto snapshot = FirmwareSnapshot::read (image, problem);
        ASSERT_NE (snapshot, nullptr);
        EXPECT_EQ (problem, Problem::none);
        // A block the file only begins still counts: two whole blocks and 100 bytes make three.
        EXPECT_EQ (snapshot->getBlockCount(), 3u);
        EXPECT_EQ (snapshot->getOptions().finishWaitSeconds(), 3);
        // The size is that of the file as cut, not the one its header promises.
        EXPECT_EQ (snapshot->getFileSize(), cutAt);

        // Once read, the file no longer matters.
        ASSERT_TRUE (file.deleteFile());

        uint8_t block[blockSize];
        const auto* expected = static_cast<const uint8_t*> (payload.getData());

        for (uint32_t i = 0; i < 2; ++i)
        {
            snapshot->copyBlock (i, block);
            EXPECT_EQ (std::memcmp (block, expected + i * blockSize, blockSize), 0) << "block " << i;
        }

        // The buffer still holds block 1 here, so the zeros expected after byte 100 must be
        // written by copyBlock() itself.
        snapshot->copyBlock (2, block);
        EXPECT_EQ (std::memcmp (block, expected + 2 * blockSize, 100), 0);
        EXPECT_EQ (std::count (block + 100, block + blockSize, 0), blockSize - 100);

        // The hash is the one sha256sum gives for the same bytes.
        const auto copy = folder.folder.getChildFile ("copy.bin");
        // The first file is gone by now, so the same builder writes its bytes again and the same
        // cut is made.
        ASSERT_TRUE (builder.writeTo (folder.folder, "copy.bin").exists());
        std::filesystem::resize_file (copy.getFullPathName().toStdString(), (uintmax_t) cutAt);
        juce::ChildProcess sha256sum;
        ASSERT_TRUE (sha256sum.start (juce::StringArray { "sha256sum", copy.getFullPathName() }));
        EXPECT_EQ (snapshot->getSha256(), sha256sum.readAllProcessOutput().upToFirstOccurrenceOf (" ", false, false));
    }

    TEST_F (FirmwareSnapshotTest, AnImageThatCannotBeWrittenWholeOrIsNotTheOneCheckedIsRefused)
    {
        struct Case
        {
            const char* what;
            FirmwareImageBuilder builder;
            // Runs between load() and read(), to change the file behind the back of the image
            // already checked.
            std::function<void (const juce::File&)> afterLoad;
            Problem problem;
        };

        const auto nothing = [] (const juce::File&) {};
        // One block above the bound, summed in 64 bits.
        const auto tooLarge = (juce::int64) FirmwareSnapshot::maxPayloadBytes + blockSize;

        // A file that has changed and also ends before its last block counts as incomplete, not
        // changed. The cut case removes 2 * 540 + 10 = 1090 of 1620 payload bytes, which leaves
        // 530, less than one block.
        const Case cases[] =
        {
            { "less than a block", FirmwareImageBuilder().setPayload (payloadOf (blockSize - 1)), nothing, Problem::refused },
            { "ends before its last block", FirmwareImageBuilder().setPayload (payloadOf (3 * blockSize)).overridePayloadOffset (0x7fff0000),
              nothing, Problem::incomplete },
            { "cut inside its first block after it was checked", FirmwareImageBuilder().setPayload (payloadOf (3 * blockSize)),
              [] (const juce::File& f) { std::filesystem::resize_file (f.getFullPathName().toStdString(), (uintmax_t) f.getSize() - 2 * blockSize - 10); },
              Problem::incomplete },
            { "deleted after it was checked", FirmwareImageBuilder().setPayload (payloadOf (blockSize)),
              [] (const juce::File& f) { ASSERT_TRUE (f.deleteFile()); }, Problem::missing },
            { "payload above the bound", FirmwareImageBuilder().setZeroPayload (tooLarge), nothing, Problem::tooLarge },
            { "appended to after it was checked", FirmwareImageBuilder().setPayload (payloadOf (blockSize)),
              [] (const juce::File& f) { ASSERT_TRUE (f.appendData ("x", 1)); }, Problem::changed },
            { "replaced after it was checked", FirmwareImageBuilder().setPayload (payloadOf (blockSize)),
              [this] (const juce::File& f)
              {
                  // The replacement is a whole image of its own, yet it is refused because it is
                  // not the file that was loaded.
                  ASSERT_TRUE (FirmwareImageBuilder().setPayload (payloadOf (2 * blockSize)).writeTo (folder.folder, "other.bin").moveFileTo (f));
              }, Problem::changed },
        };

        for (const auto& k : cases)
        {
            SCOPED_TRACE (k.what);
            const auto file = k.builder.writeTo (folder.folder, "image.bin");
            FirmwareFile image;
            // Loading succeeds even for the images at fault from the start, so the refusal under
            // test comes from read().
            ASSERT_TRUE (image.load (file.getFullPathName()));
            // A failed ASSERT inside one of these lambdas leaves only the lambda; the loop goes on
            // to read() and reports further failures.
            k.afterLoad (file);

            auto problem = Problem::none;
            EXPECT_EQ (FirmwareSnapshot::read (image, problem), nullptr);
            EXPECT_EQ (problem, k.problem);
        }

        // An image that never loaded a file is refused, not reported as missing.
        FirmwareFile notLoaded;
        auto problem = Problem::none;
        EXPECT_EQ (FirmwareSnapshot::read (notLoaded, problem), nullptr);
        EXPECT_EQ (problem, Problem::refused);
    }
}
