#pragma once

#include <cstdint>

//==============================================================================
/**
    The binary lines of minisign's files, each written in base64 on a line of its own:

      a public key:  algorithm "Ed", the key ID, the Ed25519 public key;
      a signature:   algorithm "ED" (Ed25519 over the file's BLAKE2b-512 hash) or "Ed" (over
                     the file itself, minisign's legacy form), the signer's key ID, the
                     Ed25519 signature; then, after the trusted comment's line, the global
                     signature: Ed25519 over the signature's 64 bytes followed by the
                     trusted comment's bytes.

    Plain C++, so that the tests and fuzz targets read the same layout.
*/
struct MinisignLayout
{
    static constexpr int algorithmOffset    = 0;
    static constexpr int algorithmSize      = 2;
    static constexpr int keyIdOffset        = 2;
    static constexpr int keyIdSize          = 8;

    // A public key's line.
    static constexpr int publicKeyOffset    = 10;
    static constexpr int publicKeySize      = 32;
    static constexpr int publicKeyLineSize  = 42;

    // A signature's line.
    static constexpr int signatureOffset    = 10;
    static constexpr int signatureSize      = 64;
    static constexpr int signatureLineSize  = 74;

    // The global signature's line: the signature alone.
    static constexpr int globalSignatureSize = 64;

    // The hash an "ED" signature signs: BLAKE2b with 64 bytes of output.
    static constexpr int prehashSize        = 64;

    static constexpr char keyAlgorithm[]        = "Ed";
    static constexpr char prehashedAlgorithm[]  = "ED";
    static constexpr char legacyAlgorithm[]     = "Ed";

    static constexpr char untrustedCommentPrefix[] = "untrusted comment: ";
    static constexpr char trustedCommentPrefix[]   = "trusted comment: ";

    static_assert (keyIdOffset == algorithmOffset + algorithmSize, "the key ID follows the algorithm");
    static_assert (publicKeyOffset == keyIdOffset + keyIdSize, "the key follows the key ID");
    static_assert (publicKeyLineSize == publicKeyOffset + publicKeySize, "a public key's line is 42 bytes");
    static_assert (signatureOffset == keyIdOffset + keyIdSize, "the signature follows the key ID");
    static_assert (signatureLineSize == signatureOffset + signatureSize, "a signature's line is 74 bytes");
    static_assert (sizeof (keyAlgorithm) - 1 == algorithmSize && sizeof (prehashedAlgorithm) - 1 == algorithmSize,
                   "an algorithm is two bytes");
};
