// Writes a firmware image file for demonstrations and the window tests.
//
//   make_firmware_image <image.bin> [key=value ...]
//
//   format        0 or 2                                  (default 2)
//   vendorId      hex, e.g. 9527                          (default 0: the updater's default)
//   productId     hex                                     (default 0)
//   manufacturer  text                                    (default VYN)
//   product       text                                    (default VYN DFU)
//   version       text                                    (default 1.2.0)
//   notes         release notes, "\n" for a line break    (default one section per language)
//   payloadBytes  payload size; the bytes follow a fixed pattern (default 108000 = 200 blocks)
//   finishWait    seconds the device needs after the last block (format 2; default 0)
//   payloadOut    also write the payload alone to this file, to compare with the flashed bytes

#include "FirmwareImageBuilder.h"

#include <cstdio>

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf (stderr, "usage: make_firmware_image <image.bin> [key=value ...]\n");
        return 1;
    }

    juce::StringPairArray settings;
    settings.set ("format", "2");
    settings.set ("vendorId", "0");
    settings.set ("productId", "0");
    settings.set ("manufacturer", "VYN");
    settings.set ("product", "VYN DFU");
    settings.set ("version", "1.2.0");
    settings.set ("notes", juce::String (juce::CharPointer_UTF8 (
                               "[en]Demonstration firmware.\\nFaster start-up.[/en]"
                               "[zh-CN]\xe6\xbc\x94\xe7\xa4\xba\xe5\x9b\xba\xe4\xbb\xb6\xe3\x80\x82[/zh-CN]"
                               "[zh-TW]\xe6\xbc\x94\xe7\xa4\xba\xe9\x9f\x8c\xe9\xab\x94\xe3\x80\x82[/zh-TW]")));
    settings.set ("payloadBytes", "108000");
    settings.set ("finishWait", "0");
    settings.set ("payloadOut", "");
    settings.set ("notesFile", "");

    for (int i = 2; i < argc; ++i)
    {
        const juce::String argument { juce::CharPointer_UTF8 (argv[i]) };
        const auto key = argument.upToFirstOccurrenceOf ("=", false, false);

        if (! argument.containsChar ('=') || ! settings.containsKey (key))
        {
            std::fprintf (stderr, "unknown setting: %s\n", argv[i]);
            return 1;
        }

        settings.set (key, argument.fromFirstOccurrenceOf ("=", false, false));
    }

    const auto payloadSize = settings["payloadBytes"].getLargeIntValue();
    juce::MemoryBlock payload ((size_t) juce::jmax ((juce::int64) 0, payloadSize));

    // A pattern that differs from block to block, so a block sent twice or out of order shows.
    for (size_t i = 0; i < payload.getSize(); ++i)
        payload[i] = (char) ((i * 7 + i / 540 * 13 + 1) & 0xff);

    testing_helpers::FirmwareImageBuilder builder;
    builder.setFormatVersion ((uint8_t) settings["format"].getIntValue())
           .setVendorId ((uint16_t) settings["vendorId"].getHexValue32())
           .setProductId ((uint16_t) settings["productId"].getHexValue32())
           .setManufacturerName (settings["manufacturer"])
           .setProductName (settings["product"])
           .setVersionText (settings["version"])
           .setNotesText (settings["notes"].replace ("\\n", "\n"))
           .setPayload (payload);

    // Notes of any size or encoding, byte for byte from a file.
    if (settings["notesFile"].isNotEmpty())
    {
        juce::MemoryBlock notes;

        if (! juce::File::getCurrentWorkingDirectory().getChildFile (settings["notesFile"]).loadFileAsData (notes))
        {
            std::fprintf (stderr, "cannot read the notes file\n");
            return 1;
        }

        builder.setNotes (notes);
    }

    if (settings["format"].getIntValue() == 2)
        builder.setOptions (settings["finishWait"].getIntValue());

    const juce::File output (juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (juce::CharPointer_UTF8 (argv[1]))));

    if (! output.getParentDirectory().createDirectory()
        || ! builder.writeTo (output.getParentDirectory(), output.getFileName()).existsAsFile())
    {
        std::fprintf (stderr, "cannot write %s\n", output.getFullPathName().toRawUTF8());
        return 1;
    }

    if (settings["payloadOut"].isNotEmpty()
        && ! juce::File::getCurrentWorkingDirectory().getChildFile (settings["payloadOut"]).replaceWithData (payload.getData(), payload.getSize()))
    {
        std::fprintf (stderr, "cannot write the payload file\n");
        return 1;
    }

    return 0;
}
