// Minisign signatures and public keys: what minisign itself writes is read and checked, each
// way a signature can fail gives its own state, the parsers refuse any text minisign would
// not write, and the trusted keys come from both folders and go with their files. Keys and
// signatures are made by minisign at test time, or by libsodium here where the test needs a
// signature minisign would not make.

#include "firmware/ImageSignature.h"
#include "firmware/MinisignPublicKey.h"
#include "firmware/MinisignSignature.h"
#include "firmware/TrustedKeys.h"

#include "MinisignTool.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <cstdlib>

namespace
{
    using State = ImageSignature::State;

    // Standard base64 with padding, as both file builders below need it: the 42 bytes of a public
    // key line give 56 characters, the 74 bytes of a signature line give 100, the last of them
    // "=".
    std::string base64Of (const void* data, size_t size)
    {
        std::string text (sodium_base64_encoded_len (size, sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64 (text.data(), text.size(), static_cast<const unsigned char*> (data), size, sodium_base64_VARIANT_ORIGINAL);
        // sodium_base64_encoded_len counts the terminating zero, so the buffer is one character
        // longer than the text. Left in, that zero would end up inside the file text built around
        // this line.
        text.resize (std::strlen (text.c_str()));
        return text;
    }

    /** A key pair made by libsodium, written in minisign's formats. */
    struct KeyPair
    {
        KeyPair()
        {
            // Has to come before the key and random calls. A repeated sodium_init returns 1 rather
            // than 0, so a test can make several pairs; a negative result is the failure.
            EXPECT_GE (sodium_init(), 0);
            crypto_sign_keypair (publicKey, secretKey);
            randombytes_buf (keyId, sizeof (keyId));
        }

        std::string publicKeyFile() const
        {
            // The algorithm, key ID and key are packed without separators at the layout's offsets.
            // "Ed" is copied as two bytes, without its terminator.
            uint8_t line[MinisignLayout::publicKeyLineSize];
            std::memcpy (line, "Ed", 2);
            std::memcpy (line + MinisignLayout::keyIdOffset, keyId, sizeof (keyId));
            std::memcpy (line + MinisignLayout::publicKeyOffset, publicKey, sizeof (publicKey));
            return "untrusted comment: a test key\n" + base64Of (line, sizeof (line)) + "\n";
        }

        /** The signature minisign -S makes of these bytes (algorithm "ED"; "Ed" signs the bytes
            themselves); signedComment is the comment the global signature covers.
        */
        std::string signatureFile (const std::string& bytes, const std::string& comment, const char* algorithm = "ED",
                                   const std::string* signedComment = nullptr) const
        {
            // Unkeyed BLAKE2b at its greatest length, 64 bytes: the digest an "ED" signature is
            // made over.
            uint8_t hash[crypto_generichash_BYTES_MAX];
            crypto_generichash (hash, sizeof (hash), reinterpret_cast<const unsigned char*> (bytes.data()), bytes.size(), nullptr, 0);
            // Any algorithm but "ED" signs the raw bytes, so an "Ed" file is a genuine legacy
            // signature and not a prehashed one with another label.
            const bool prehashed = std::string (algorithm) == "ED";

            uint8_t line[MinisignLayout::signatureLineSize];
            std::memcpy (line, algorithm, 2);
            std::memcpy (line + MinisignLayout::keyIdOffset, keyId, sizeof (keyId));
            crypto_sign_detached (line + MinisignLayout::signatureOffset, nullptr,
                                  prehashed ? hash : reinterpret_cast<const unsigned char*> (bytes.data()),
                                  prehashed ? sizeof (hash) : bytes.size(), secretKey);

            // The global signature covers the first signature's 64 raw bytes followed by the
            // comment, which ties the comment to that signature. The length is given explicitly
            // because raw signature bytes may hold zeros. With signedComment set, the file shows
            // one comment while the global signature covers another.
            auto global = std::string (reinterpret_cast<const char*> (line + MinisignLayout::signatureOffset), MinisignLayout::signatureSize)
                        + (signedComment != nullptr ? *signedComment : comment);
            uint8_t globalSignature[crypto_sign_BYTES];
            crypto_sign_detached (globalSignature, nullptr, reinterpret_cast<const unsigned char*> (global.data()), global.size(), secretKey);

            return "untrusted comment: signature\n" + base64Of (line, sizeof (line)) + "\ntrusted comment: " + comment + "\n"
                   + base64Of (globalSignature, sizeof (globalSignature)) + "\n";
        }

        // Formats the ID with the program's own keyIdText, so a comparison with it shows which key
        // was named, not that the spelling is minisign's. WhatMinisignWritesIsReadAndChecked
        // compares the spelling with the tool's.
        juce::String id() const
        {
            MinisignText::KeyId k;
            std::memcpy (k.data(), keyId, k.size());
            return MinisignText::keyIdText (k);
        }

        TrustedKeys trusted() const
        {
            TrustedKeys keys;
            juce::String error;
            const auto text = publicKeyFile();
            // The parse result is dereferenced without a check, so publicKeyFile must go on
            // writing text the parser accepts.
            keys.add (*MinisignPublicKey::parse (text.data(), text.size(), error));
            return keys;
        }

        uint8_t publicKey[crypto_sign_PUBLICKEYBYTES], secretKey[crypto_sign_SECRETKEYBYTES], keyId[8];
    };

    // Parses and checks in one call, without a file. A refused parse becomes State::damaged with
    // no key ID and without the parser's message, so a damaged result that does carry an ID came
    // from ImageSignature::check.
    ImageSignature checkText (const std::string& bytes, const std::string& signatureText, const TrustedKeys& keys)
    {
        juce::String error;
        const auto signature = MinisignSignature::parse (signatureText.data(), signatureText.size(), error);

        if (! signature.has_value())
        {
            ImageSignature damaged;
            damaged.state = State::damaged;
            return damaged;
        }

        return ImageSignature::check (bytes.data(), bytes.size(), *signature, keys);
    }

    // GoogleTest constructs a new fixture for each test, so no test sees another's temp member.
    struct ImageSignatureTest  : public ::testing::Test
    {
        testing_helpers::TemporaryFolder temp;
    };

    //==============================================================================
    TEST_F (ImageSignatureTest, WhatMinisignWritesIsReadAndChecked)
    {
        const auto& folder = temp.folder;
        const auto image = folder.getChildFile ("firmware.bin");
        // 15 characters repeated 4000 times: an image of 60,000 bytes.
        ASSERT_TRUE (image.replaceWithText (juce::String::repeatedString ("firmware bytes ", 4000)));
        const testing_helpers::MinisignTool minisign (folder);
        const auto keyId = minisign.newKey ("maker");
        ASSERT_TRUE (keyId.isNotEmpty());
        ASSERT_TRUE (minisign.sign ("maker", image, "release 7"));

        juce::String error;
        const auto key = MinisignPublicKey::load (minisign.publicKey ("maker"), error);
        ASSERT_TRUE (key.has_value()) << error;

        // The ID minisign named the key by in its comment.
        EXPECT_EQ (key->getKeyIdText(), keyId);

        TrustedKeys keys;
        keys.add (*key);
        juce::MemoryBlock bytes;
        ASSERT_TRUE (image.loadFileAsData (bytes));

        // The image is passed as bytes in memory, while the signature is read from the file
        // besideImage names for the image's path. That also tests that this path is where minisign
        // put its signature.
        const auto result = ImageSignature::check (bytes.getData(), bytes.getSize(), ImageSignature::besideImage (image.getFullPathName()), keys);
        EXPECT_EQ (result.state, State::valid);
        EXPECT_EQ (result.keyId, key->getKeyIdText());
        EXPECT_EQ (result.trustedComment, "release 7");

        // One byte more, and the same signature no longer matches.
        bytes.append ("x", 1);
        EXPECT_EQ (ImageSignature::check (bytes.getData(), bytes.getSize(), ImageSignature::besideImage (image.getFullPathName()), keys).state,
                   State::mismatch);
    }

    TEST_F (ImageSignatureTest, EachFailureHasItsOwnState)
    {
        const KeyPair signer, other;
        const std::string bytes = "the image's bytes", comment = "release 1.2.0";
        const auto good = signer.signatureFile (bytes, comment);
        // "." is not in the base64 alphabet, so the search can only hit the trusted comment. Both
        // signatures stay as they were, and the image's own signature still matches: just the
        // global one fails.
        auto altered = good;
        altered.replace (altered.find ("1.2.0"), 5, "1.3.0");
        const std::string otherComment = "something else";

        // keyId is the ID expected in the result. It is the signing key's in every case, even when
        // that key is not trusted, so a refusal can still name who signed.
        struct Case { const char* what; std::string signature; std::string bytes; TrustedKeys keys; State expected; juce::String keyId; };
        // Each row departs from the first in one respect, so its state can be put down to that
        // change. The legacy row expects the signer's ID along with damaged: the file has to
        // parse, and the refusal comes from the check. An empty TrustedKeys gives unknownKey, the
        // same as a set that lacks the signer.
        const Case cases[] =
        {
            { "signed by the trusted key",    good,                                           bytes,       signer.trusted(), State::valid,          signer.id() },
            { "other bytes",                  good,                                           bytes + "!", signer.trusted(), State::mismatch,       signer.id() },
            { "trusted comment changed",      altered,                                        bytes,       signer.trusted(), State::commentAltered, signer.id() },
            { "global signature of another",  signer.signatureFile (bytes, comment, "ED", &otherComment),
                                                                                              bytes,       signer.trusted(), State::commentAltered, signer.id() },
            { "another key signed it",        other.signatureFile (bytes, comment),           bytes,       signer.trusted(), State::unknownKey,     other.id() },
            { "no key trusted",               good,                                           bytes,       TrustedKeys(),    State::unknownKey,     signer.id() },
            { "legacy, not prehashed",        signer.signatureFile (bytes, comment, "Ed"),    bytes,       signer.trusted(), State::damaged,        signer.id() },
        };

        for (const auto& c : cases)
        {
            const auto result = checkText (c.bytes, c.signature, c.keys);
            EXPECT_EQ (result.state, c.expected) << c.what;
            EXPECT_EQ (result.keyId, c.keyId) << c.what;
            EXPECT_EQ (result.isValid(), c.expected == State::valid) << c.what;
        }
    }

    TEST_F (ImageSignatureTest, AFileIsReadOnlyWhenItIsSmall)
    {
        const KeyPair signer;
        const std::string bytes = "image";
        const auto signatureFile = temp.folder.getChildFile ("image.bin.minisig");

        // Nothing has been written at this path yet, so an absent file is told apart from a
        // damaged one.
        EXPECT_EQ (ImageSignature::check (bytes.data(), bytes.size(), signatureFile, signer.trusted()).state, State::missing);

        // A valid signature followed by more than the bound: refused as damaged, by its size.
        ASSERT_TRUE (signatureFile.replaceWithText (signer.signatureFile (bytes, std::string (5000, 'c'))));
        // The comment's 5000 characters alone pass the bound. The signature itself is genuine, so
        // the problem text is checked too: State::damaged by itself would not show that size was
        // the reason.
        const auto large = ImageSignature::check (bytes.data(), bytes.size(), signatureFile, signer.trusted());
        EXPECT_EQ (large.state, State::damaged);
        EXPECT_TRUE (large.problem.contains ("larger than the 4096 bytes")) << large.problem;

        ASSERT_TRUE (signatureFile.replaceWithText (signer.signatureFile (bytes, "fits")));
        EXPECT_EQ (ImageSignature::check (bytes.data(), bytes.size(), signatureFile, signer.trusted()).state, State::valid);
    }

    TEST_F (ImageSignatureTest, TheParsersRefuseWhatMinisignWouldNotWrite)
    {
        const KeyPair signer;
        const auto key = signer.publicKeyFile();
        const auto signature = signer.signatureFile ("bytes", "comment");
        // Cuts out the base64 line without either line break. The first break is at index 29 and
        // the file has 87 characters, so the length is 87 - 29 - 2 = 56.
        const auto keyLine = key.substr (key.find ('\n') + 1, key.size() - key.find ('\n') - 2);

        // Changes the first occurrence only and works on its own copy. If "from" is not found,
        // std::string::replace throws, so a case cannot pass unnoticed with its text unaltered.
        auto replaced = [] (std::string text, const std::string& from, const std::string& to)
        {
            text.replace (text.find (from), from.size(), to);
            return text;
        };

        juce::String error;
        // The unaltered texts must parse first; otherwise the refusals below could have a cause
        // other than the alteration.
        ASSERT_TRUE (MinisignPublicKey::parse (key.data(), key.size(), error).has_value()) << error;
        ASSERT_TRUE (MinisignSignature::parse (signature.data(), signature.size(), error).has_value()) << error;
        EXPECT_TRUE (MinisignPublicKey::parse (key.data(), key.size() - 1, error).has_value()) << "without its last line break";

        // Takes two steps because replaced changes one occurrence: the inner call converts the
        // first break, the outer one the break after the key line.
        const auto crlf = replaced (replaced (key, "\n", "\r\n"), "\n" + keyLine + "\n", "\n" + keyLine + "\r\n");
        EXPECT_TRUE (MinisignPublicKey::parse (crlf.data(), crlf.size(), error).has_value()) << "CRLF lines";


        // Four base64 characters hold three bytes, so the short and long lines decode to 39 and 45
        // bytes instead of 42. "Ed" encodes to a start of "RW"; "RU" turns its second byte from
        // 0x64 into 0x44, giving "ED", which marks a signature and not a key. The text with a zero
        // byte needs its explicit length, or it would end at "te".
        const std::string keys[] =
        {
            "",
            key + "\n",                                                         // a third, empty line
            replaced (key, "untrusted comment: ", "comment: "),
            replaced (key, keyLine, keyLine.substr (0, keyLine.size() - 4)),    // too short
            replaced (key, keyLine, keyLine + "AAAA"),                          // too long
            replaced (key, keyLine, "!" + keyLine.substr (1)),
            replaced (key, keyLine, "RU" + keyLine.substr (2)),                 // "E?" is no key algorithm
            replaced (key, "\n", "\r"),
            replaced (key, "test", std::string ("te\0st", 5)),
            std::string (5000, 'k'),
        };

        for (const auto& text : keys)
            EXPECT_FALSE (MinisignPublicKey::parse (text.data(), text.size(), error).has_value()) << juce::String (text).quoted();

        // 74 bytes leave two over after 24 groups of three, so the line has 100 characters and
        // ends in a single "=".
        const auto signatureLine = signature.substr (signature.find ('\n') + 1, 100);
        ASSERT_EQ (signatureLine.back(), '=');

        // The same bytes with the bits the padding leaves over set: one encoding per value.
        const std::string alphabet ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
        auto leftoverBitsSet = signatureLine;
        // Index 98 is the last character before the padding. Its low two bits carry no data and
        // are zero in a proper encoding, so "| 1" moves it to the next letter, such as "I" (8) to
        // "J" (9), while the decoded bytes stay the same.
        leftoverBitsSet[98] = alphabet[alphabet.find (signatureLine[98]) | 1];
        // rfind is needed for the two-line case, since "untrusted comment" on the first line also
        // contains "trusted comment". Cutting the signature line to 96 characters drops its whole
        // last group: still proper base64, but 72 bytes instead of 74.
        const std::string signatures[] =
        {
            "",
            signature.substr (0, signature.rfind ("trusted comment")),          // two lines
            signature + "extra\n",
            replaced (signature, "trusted comment: comment", "comment: comment"),
            replaced (signature, "untrusted comment: ", "untrusted: "),
            replaced (signature, signatureLine, "AA" + signatureLine.substr (2)),   // an unknown algorithm
            replaced (signature, signatureLine, leftoverBitsSet),
            replaced (signature, signatureLine, signatureLine.substr (0, 96)),
            replaced (signature, "comment\n", std::string ("com\0ment\n", 9)),
            signature.substr (0, signature.size() - 1) + std::string (5000, 'A') + "\n",
        };

        for (const auto& text : signatures)
            EXPECT_FALSE (MinisignSignature::parse (text.data(), text.size(), error).has_value()) << juce::String (text).quoted();
    }

    TEST_F (ImageSignatureTest, TrustedKeysComeFromBothFoldersAndGoWithTheirFiles)
    {
        // Both folders are below this test process's own HOME (TestMain), never the machine's.
        const auto systemFolder = TrustedKeys::systemFolder();
        const auto userFolder = TrustedKeys::userFolder();
        const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
        // Stops the test before it creates or deletes anything if either folder lies outside that
        // HOME.
        ASSERT_TRUE (systemFolder.isAChildOf (home) && userFolder.isAChildOf (home));
        ASSERT_TRUE (systemFolder.createDirectory());
        ASSERT_TRUE (userFolder.createDirectory());

        const KeyPair a, b;
        ASSERT_TRUE (systemFolder.getChildFile ("a.pub").replaceWithText (a.publicKeyFile()));
        ASSERT_TRUE (userFolder.getChildFile ("b.pub").replaceWithText (b.publicKeyFile()));
        // Must count neither as a key nor as a problem: the expectations below find two keys and
        // an empty problem list with this file present.
        ASSERT_TRUE (userFolder.getChildFile ("notes.txt").replaceWithText ("not a key, and not a .pub"));

        const std::string bytes = "image";
        const auto byA = a.signatureFile (bytes, "a"), byB = b.signatureFile (bytes, "b");

        auto keys = TrustedKeys::load();
        EXPECT_EQ (keys.getKeys().size(), 2u);
        EXPECT_TRUE (keys.getProblems().isEmpty());
        EXPECT_EQ (checkText (bytes, byA, keys).state, State::valid);
        EXPECT_EQ (checkText (bytes, byB, keys).state, State::valid);

        // Removing a's file revokes it.
        ASSERT_TRUE (systemFolder.getChildFile ("a.pub").deleteFile());
        keys = TrustedKeys::load();
        EXPECT_EQ (checkText (bytes, byA, keys).state, State::unknownKey);
        EXPECT_EQ (checkText (bytes, byB, keys).state, State::valid);

        // A damaged key file trusts nothing, yet keeps signatures required.
        ASSERT_TRUE (userFolder.getChildFile ("b.pub").replaceWithText ("untrusted comment: x\nbroken\n"));
        keys = TrustedKeys::load();
        // isConfigured stays true with no usable key, so a broken file cannot be mistaken for a
        // machine where no keys were set up. The signature by b is then unknownKey, not accepted.
        EXPECT_TRUE (keys.isConfigured());
        EXPECT_TRUE (keys.getKeys().empty());
        EXPECT_EQ (keys.getProblems().size(), 1);
        EXPECT_EQ (checkText (bytes, byB, keys).state, State::unknownKey);

        // The last .pub file goes, while notes.txt stays and does not count as configuration. It
        // also leaves no key behind for later tests in this process.
        ASSERT_TRUE (userFolder.getChildFile ("b.pub").deleteFile());
        EXPECT_FALSE (TrustedKeys::load().isConfigured());
    }
}
