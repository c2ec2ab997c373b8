// A signature file (FILE.minisig) as the updater reads it: any bytes, any length. A file
// that parses holds a key ID minisign could print and a trusted comment of one line, taken
// from the file itself.
#include "firmware/MinisignSignature.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    juce::String error;
    const auto signature = MinisignSignature::parse (data, size, error);

    if (! signature.has_value())
    {
        // Every refusal says why.
        if (error.isEmpty())
            __builtin_trap();

        return 0;
    }

    const auto id = signature->getKeyIdText();
    const auto& comment = signature->getTrustedComment();

    if (size > (size_t) MinisignSignature::maxFileBytes || id.isEmpty() || id.length() > 16
        || ! id.containsOnly ("0123456789ABCDEF")
        || comment.find_first_of (std::string ("\r\n\0", 3)) != std::string::npos
        || std::string_view (reinterpret_cast<const char*> (data), size).find (comment) == std::string_view::npos)
        __builtin_trap();

    return 0;
}
