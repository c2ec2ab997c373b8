#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

//==============================================================================
/**
    The window's info box: read-only text (the image's description and release notes,
    the devices' lines) that the keyboard reaches with Tab and scrolls without a mouse:
    Up and Down by a line, Page Up and Page Down by a page, Home and End to either end.
    While it has the keyboard focus a ring of CustomLookAndFeel::focusRingColour shows
    around it. Message thread only.
*/
class NotesEditor  : public juce::TextEditor
{
public:
    NotesEditor();
    ~NotesEditor() override;

    /** Replaces the text, keeping the part in view where it was (as far as the new text
        reaches), so that a text updated while a person reads it does not jump.
    */
    void setTextKeepingView (const juce::String& text);

    /** setTextKeepingView, with the lines at these indexes (counted from 0) drawn in
        failureTextColour.
    */
    void setTextKeepingView (const juce::String& text, const juce::Array<int>& failureLines);

    /** The colour of a failure's line. */
    static const juce::Colour failureTextColour;

    /** The lines setTextKeepingView last drew in failureTextColour. */
    const juce::Array<int>& getFailureLines() const noexcept    { return failureLines; }

    /** The first line in view, in pixels from the top of the text. */
    int getViewTop() const;

    /** The scroll keys; every other key is the read-only editor's (copy, select all). */
    bool keyPressed (const juce::KeyPress& key) override;

    void paintOverChildren (juce::Graphics& g) override;
    void focusGained (FocusChangeType cause) override;
    void focusLost (FocusChangeType cause) override;

private:
    juce::Array<int> failureLines;
    juce::Viewport* getTextViewport() const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NotesEditor)
};
