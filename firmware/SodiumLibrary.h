#pragma once

#include <sodium.h>

//==============================================================================
/**
    libsodium, opened at run time when a signature is first checked, so that a window or a
    vyn-dfu that checks none never carries it. Each function is called exactly as sodium.h
    declares it.

    One per process: opened and initialised on first use and kept until the process ends
    (a check on another thread may be using it). Any thread.
*/
struct SodiumLibrary
{
    /** The process's library; null when it cannot be opened or initialised. Any thread. */
    static const SodiumLibrary* get();

    decltype (&::crypto_sign_verify_detached) verifyDetached = nullptr;
    decltype (&::crypto_generichash) genericHash = nullptr;

    /** The name it is opened by (Debian's libsodium23). */
    static constexpr const char* fileName = "libsodium.so.23";
};
