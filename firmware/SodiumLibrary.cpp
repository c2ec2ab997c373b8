#include "firmware/SodiumLibrary.h"

#include <dlfcn.h>

namespace
{
    template <typename FunctionPointer>
    bool find (void* library, FunctionPointer& function, const char* name)
    {
        function = reinterpret_cast<FunctionPointer> (::dlsym (library, name));
        return function != nullptr;
    }

    SodiumLibrary open()
    {
        SodiumLibrary result;
        decltype (&::sodium_init) init = nullptr;

        // Never closed: the functions stay valid for every thread until the process ends.
        if (auto* library = ::dlopen (SodiumLibrary::fileName, RTLD_NOW | RTLD_LOCAL))
        {
            // sodium_init returns 1 when it had been initialised before, which is as good.
            if (find (library, init, "sodium_init") && init() >= 0
                && find (library, result.verifyDetached, "crypto_sign_verify_detached")
                && find (library, result.genericHash, "crypto_generichash"))
                return result;
        }

        return {};
    }
}

const SodiumLibrary* SodiumLibrary::get()
{
    // Opened once, the first time any thread asks (C++ makes that one initialisation).
    static const SodiumLibrary library = open();
    return library.verifyDetached != nullptr ? &library : nullptr;
}
