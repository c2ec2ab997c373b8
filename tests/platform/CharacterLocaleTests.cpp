/*
 * Checks that useUtf8CharacterLocale() moves only LC_CTYPE into a UTF-8 locale, and that a device
 * name which cannot be decoded in "C" decodes afterwards. Each case first builds a
 * LocaleEnvironment, which clears the locale variables and sets "C", then sets at most one
 * variable, calls the helper and reads the result back from the process. Locale and environment
 * are process-wide, so the destructor restores both before the next case starts.
 */
#include <gtest/gtest.h>

#include "platform/CharacterLocale.h"

#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <optional>
#include <string>

namespace
{
    /** Sets locale variables for one case and puts the environment and the process's
        locale back afterwards.
    */
    struct LocaleEnvironment
    {
        static constexpr const char* names[] = { "LC_ALL", "LC_CTYPE", "LC_NUMERIC", "LANG" };

        LocaleEnvironment()
            : savedLocale (std::setlocale (LC_ALL, nullptr))
        {
            for (auto* name : names)
            {
                const auto* value = std::getenv (name);
                saved.push_back (value != nullptr ? std::optional<std::string> (value) : std::nullopt);
                ::unsetenv (name);
            }

            std::setlocale (LC_ALL, "C");
        }

        ~LocaleEnvironment()
        {
            for (size_t i = 0; i < saved.size(); ++i)
            {
                if (saved[i])
                    ::setenv (names[i], saved[i]->c_str(), 1);
                else
                    ::unsetenv (names[i]);
            }

            std::setlocale (LC_ALL, savedLocale.c_str());
        }

        // A copy, because a later setlocale() call may overwrite the string that the query
        // returns.
        std::string savedLocale;
        // Entry i belongs to names[i]; nullopt marks a variable that was unset, so that it is not
        // restored as an empty one.
        std::vector<std::optional<std::string>> saved;
    };

    /** What hidapi's hidraw backend does with a device's UTF-8 product string. */
    std::wstring decodeLikeHidapi (const char* utf8)
    {
        // With a null destination mbstowcs() only counts: 7 wide characters for the 8 bytes of
        // productUtf8, the terminator left out. It returns (size_t) -1 for bytes the current
        // LC_CTYPE cannot decode.
        const auto length = std::mbstowcs (nullptr, utf8, 0);

        if (length == (size_t) -1)
            return {};

        std::wstring result (length, L'\0');
        std::mbstowcs (result.data(), utf8, length + 1);
        return result;
    }

    // Split after \x9c because a hex escape takes in every hex digit that follows, and "be" would
    // be two more.
    const char* const productUtf8 = "VYN\xc3\x9c" "ber";      // "VYNÜber"
    const wchar_t* const productWide = L"VYN\u00dcber";
}

//==============================================================================
TEST (CharacterLocale, TheCLocaleLosesANonAsciiDeviceName)
{
    LocaleEnvironment environment;

    // The fault the helper exists for: in "C" the name cannot be decoded at all.
    EXPECT_EQ (decodeLikeHidapi (productUtf8), L"");
    EXPECT_FALSE (isCharacterLocaleUtf8());
}

TEST (CharacterLocale, PutsOnlyTheCharacterTypeIntoAUtf8Locale)
{
    struct Case
    {
        const char* what;
        const char* variable;
        const char* value;
        // Compared letter by letter: "C.utf8" coming back unchanged shows that the user's own
        // locale was taken and not the fallback "C.UTF-8".
        const char* expectedCharacterLocale;
    };

    const Case cases[] =
    {
        { "nothing set",                    nullptr,    nullptr,          "C.UTF-8" },
        { "LANG=C",                         "LANG",     "C",              "C.UTF-8" },
        { "LC_ALL=POSIX",                   "LC_ALL",   "POSIX",          "C.UTF-8" },
        { "a locale that is not installed", "LANG",     "xx_YY.UTF-8",    "C.UTF-8" },
        { "the user's UTF-8 locale",        "LC_ALL",   "C.utf8",         "C.utf8"  },
        { "the user's, through LC_CTYPE",   "LC_CTYPE", "C.UTF-8",        "C.UTF-8" },
    };

    for (const auto& c : cases)
    {
        LocaleEnvironment environment;

        if (c.variable != nullptr)
            ::setenv (c.variable, c.value, 1);

        const auto chosen = useUtf8CharacterLocale();

        EXPECT_EQ (chosen, c.expectedCharacterLocale) << c.what;
        EXPECT_STREQ (std::setlocale (LC_CTYPE, nullptr), c.expectedCharacterLocale) << c.what;
        EXPECT_TRUE (isCharacterLocaleUtf8()) << c.what;
        EXPECT_EQ (decodeLikeHidapi (productUtf8), productWide) << c.what;

        // Numbers, messages, collation and the rest stay as they were.
        for (const auto category : { LC_NUMERIC, LC_COLLATE, LC_MONETARY, LC_TIME, LC_MESSAGES })
            EXPECT_STREQ (std::setlocale (category, nullptr), "C") << c.what << ", category " << category;
    }
}
