/*
 * Shows read-only text whose failure lines have their own colour, and scrolls it from the keyboard
 * without moving the caret. New text and scroll keys both act on the viewport found among the
 * editor's children, so a position read before a rewrite can be put back after it. The focus
 * callbacks only request a repaint; the ring itself is drawn over the children.
 */
#include "ui/NotesEditor.h"

#include "shell/CustomLookAndFeel.h"

NotesEditor::NotesEditor()
    : juce::TextEditor ("notes")
{
}

NotesEditor::~NotesEditor() = default;

juce::Viewport* NotesEditor::getTextViewport() const
{
    // The editor shows its text through a viewport of its own, its one such child.
    for (auto* child : getChildren())
        if (auto* textViewport = dynamic_cast<juce::Viewport*> (child))
            return textViewport;

    return nullptr;
}

int NotesEditor::getViewTop() const
{
    if (auto* textViewport = getTextViewport())
        return textViewport->getViewPositionY();

    return 0;
}

const juce::Colour NotesEditor::failureTextColour { 0xffd01010 };

void NotesEditor::setTextKeepingView (const juce::String& text)
{
    setTextKeepingView (text, {});
}

void NotesEditor::setTextKeepingView (const juce::String& text, const juce::Array<int>& linesInRed)
{
    // The same text with other red lines still has to be rebuilt, so both are compared.
    if (text == getText() && linesInRed == failureLines)
        return;

    // Read before the text is replaced, because the inserts and caret moves below can scroll the
    // view.
    const auto top = getViewTop();
    failureLines = linesInRed;

    if (linesInRed.isEmpty())
    {
        setText (text, false);
    }
    else
    {
        // Inserted text takes the text colour of the moment: each line in its own.
        const auto normal = findColour (juce::TextEditor::textColourId);
        const auto lines = juce::StringArray::fromLines (text);
        setText ({}, false);

        for (int i = 0; i < lines.size(); ++i)
        {
            // For "a\nb\nc" with linesInRed {1}, only "b" is inserted in red.
            setColour (juce::TextEditor::textColourId, linesInRed.contains (i) ? failureTextColour : normal);
            insertTextAtCaret (lines[i] + (i < lines.size() - 1 ? "\n" : ""));
        }

        // Without this, a red last line would leave red as the normal colour of the next call.
        setColour (juce::TextEditor::textColourId, normal);
        moveCaretToTop (false);
    }

    if (auto* textViewport = getTextViewport())
        textViewport->setViewPosition (0, top);
}

bool NotesEditor::keyPressed (const juce::KeyPress& key)
{
    auto* textViewport = getTextViewport();

    // Keys with a modifier, such as Ctrl+C, stay the base editor's.
    if (textViewport == nullptr || key.getModifiers().isAnyModifierKeyDown())
        return juce::TextEditor::keyPressed (key);

    auto& bar = textViewport->getVerticalScrollBar();
    const auto code = key.getKeyCode();

    if (code == juce::KeyPress::downKey)       bar.moveScrollbarInSteps (1, juce::sendNotificationSync);
    else if (code == juce::KeyPress::upKey)    bar.moveScrollbarInSteps (-1, juce::sendNotificationSync);
    else if (code == juce::KeyPress::pageDownKey) bar.moveScrollbarInPages (1, juce::sendNotificationSync);
    else if (code == juce::KeyPress::pageUpKey)   bar.moveScrollbarInPages (-1, juce::sendNotificationSync);
    else if (code == juce::KeyPress::homeKey)  bar.scrollToTop (juce::sendNotificationSync);
    else if (code == juce::KeyPress::endKey)   bar.scrollToBottom (juce::sendNotificationSync);
    else
        return juce::TextEditor::keyPressed (key);

    // Consumed even when the text is already at its end, so a scroll key does not go on to the
    // parent.
    return true;
}

void NotesEditor::paintOverChildren (juce::Graphics& g)
{
    juce::TextEditor::paintOverChildren (g);

    // True also while a child of the editor holds the focus.
    if (hasKeyboardFocus (true))
    {
        g.setColour (CustomLookAndFeel::focusRingColour);
        g.drawRect (getLocalBounds(), (int) CustomLookAndFeel::focusRingThickness);
    }
}

void NotesEditor::focusGained (FocusChangeType cause)
{
    juce::TextEditor::focusGained (cause);
    repaint();
}

void NotesEditor::focusLost (FocusChangeType cause)
{
    juce::TextEditor::focusLost (cause);
    repaint();
}
