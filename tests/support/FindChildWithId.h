#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <stdexcept>

namespace testing_helpers
{
    /** The component under parent (a child, or a child's child...) whose component ID is id
        and which is a ComponentType, as a test finds a window's controls from outside.
        Throws std::logic_error when there is none, which fails the running test.
    */
    template <typename ComponentType>
    ComponentType& findChildWithId (juce::Component& parent, juce::StringRef id)
    {
        juce::Array<juce::Component*> toSearch (parent.getChildren());

        for (int i = 0; i < toSearch.size(); ++i)
        {
            auto* child = toSearch.getUnchecked (i);

            if (child->getComponentID() == id)
                if (auto* found = dynamic_cast<ComponentType*> (child))
                    return *found;

            toSearch.addArray (child->getChildren());
        }

        throw std::logic_error ("no child component with the ID " + juce::String (id).toStdString() + " of the asked type");
    }
}
