#pragma once

// What the screen reader is told as it happens: focus moving (the keyboard's,
// and an open menu's items taking the framework's accessible focus), values,
// names and checks changing, windows opening, closing and becoming active.
// Heard through the framework's focus listener, the windows' and menu bars'
// listeners and the tree's own, so nothing runs while nothing changes.

#include "accessibility/AccessibleTree.h"

#include <systemd/sd-bus.h>

#include <functional>
#include <vector>

namespace vtr4
{

    class AtspiEvents : private juce::FocusChangeListener,
                        private juce::ComponentListener,
                        private juce::MenuBarModel::Listener,
                        private juce::AsyncUpdater
    {
    public:
        /** Tells on the bus of the tree's objects; the bus outlives this. */
        AtspiEvents (sd_bus* bus, AccessibleTree& tree);
        ~AtspiEvents() override;

        /** Starts hearing the framework and tells of the windows already open
            and of where the focus is. */
        void start();

        /** The bus closed: hears nothing more and sends nothing more. */
        void stop();

        /** Writes what the bus still holds. */
        void flush();

    private:
        void emit (int id, const char* interface, const char* member, const char* kind, int detail1, const std::function<int (sd_bus_message*)>& appendValue = {});
        void emitNameIfChanged (AccessibleTree::Node& node);
        void controlChanged (int id, AccessibleTree::Change change);

        void globalFocusChanged (juce::Component* focusedComponent) override;
        void accessibleFocusMoved (const juce::AccessibilityHandler& handler);
        void announceFocus (int id);
        int focusId();
        void stopHearingFocus();

        void listenToMenuBar (juce::MenuBarComponent& menuBar);
        void menuBarItemsChanged (juce::MenuBarModel*) override {}
        void menuCommandInvoked (juce::MenuBarModel*, const juce::ApplicationCommandTarget::InvocationInfo&) override {}
        void menuBarActivated (juce::MenuBarModel*, bool) override;
        void componentVisibilityChanged (juce::Component&) override;
        void componentBeingDeleted (juce::Component&) override;
        void handleAsyncUpdate() override;
        void rescanWindows();

        //==============================================================================
        sd_bus* bus;
        AccessibleTree& tree;
        bool closed = false;

        struct KnownWindow
        {
            juce::Component::SafePointer<juce::Component> window;
            int id;
        };

        std::vector<KnownWindow> windows;
        std::vector<juce::Component::SafePointer<juce::MenuBarComponent>> menuBars;
        juce::Component::SafePointer<juce::Component> activeWindow;
        // The last component to take the framework's accessible focus.
        juce::Component::SafePointer<juce::Component> accessibleFocus;
        int focusedId = -1;

        JUCE_DECLARE_NON_COPYABLE (AtspiEvents)
    };

} // namespace vtr4
