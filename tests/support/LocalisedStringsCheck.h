#pragma once

#include <juce_core/juce_core.h>

namespace testing_helpers
{
    /** Where JUCE 7.0.5's LocalisedStrings::loadFromText looks for the next quote of a line
        (its findCloseQuote): the first '"' not preceded by a backslash at or after 'from',
        or the line's length.
    */
    inline int nextUnescapedQuote (const juce::String& line, int from)
    {
        juce::juce_wchar last = 0;

        for (int i = from; i < line.length(); ++i)
        {
            const auto c = line[i];

            if (c == '"' && last != '\\')
                return i;

            last = c;
        }

        return line.length();
    }

    /** True when JUCE 7.0.5's LocalisedStrings would read past the end of one of the table's
        lines: a line that starts with a non-empty quoted key but has no opening quote of a
        text after it (a line holding only "key", or a key whose closing quote is missing).
        A defect of JUCE, found by fuzzing the language tables.
    */
    inline bool juceReadsPastALine (const juce::String& table)
    {
        juce::StringArray lines;
        lines.addLines (table);

        for (auto& l : lines)
        {
            const auto line = l.trim();

            if (! line.startsWithChar ('"'))
                continue;

            const auto close = nextUnescapedQuote (line, 1);

            if (line.substring (1, close).isEmpty())
                continue;

            if (close >= line.length() || nextUnescapedQuote (line, close + 1) >= line.length())
                return true;
        }

        return false;
    }
}
