// A trusted key's file as the updater reads it: any bytes, any length. A file that parses
// gives a key ID minisign could print, and parsing it again gives the same key.
#include "firmware/MinisignPublicKey.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    juce::String error;
    const auto key = MinisignPublicKey::parse (data, size, error);

    if (! key.has_value())
    {
        if (error.isEmpty())
            __builtin_trap();

        return 0;
    }

    const auto id = key->getKeyIdText();

    if (size > (size_t) MinisignPublicKey::maxFileBytes || id.isEmpty() || id.length() > 16
        || ! id.containsOnly ("0123456789ABCDEF"))
        __builtin_trap();

    const auto again = MinisignPublicKey::parse (data, size, error);

    if (! again.has_value() || again->getKeyId() != key->getKeyId()
        || std::memcmp (again->getKey(), key->getKey(), MinisignLayout::publicKeySize) != 0)
        __builtin_trap();

    return 0;
}
