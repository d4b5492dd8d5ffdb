#pragma once

// The application's accessible objects as the desktop's screen reader sees
// them: every window's accessibility handler and its descendants, each with
// an id that stays with its component for the component's life, and what
// the bus says of each (parent, children, states, extents, value). Knows
// nothing of the bus itself, so it can be tried without one.

#include "accessibility/AtspiRoles.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atspi/atspi-constants.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vtr4
{

    class AccessibleTree
    {
    public:
        // The application is the root; every other object is below the prefix.
        static constexpr const char* accessiblePrefix = "/org/a11y/atspi/accessible";

        /** What changed in a control that tells of its changes. */
        enum class Change
        {
            value,
            toggle,
            text
        };

        /** Hears a fader's value, a button's toggle state or a label's text,
            from the user, the device or assistive technology alike. */
        class ValueWatch : private juce::Value::Listener
        {
        public:
            ValueWatch (AccessibleTree& tree, int nodeId, Change kind, juce::Value& source);
            ~ValueWatch() override;

        private:
            void valueChanged (juce::Value&) override;

            AccessibleTree& owner;
            int id;
            Change change;
            juce::Value value;

            JUCE_DECLARE_NON_COPYABLE (ValueWatch)
        };

        /** One accessible object: the application (id 0) or a component with
            a handler. */
        struct Node
        {
            AccessibleTree* owner = nullptr;
            int id = 0;
            juce::Component::SafePointer<juce::Component> component;
            juce::String lastName;
            bool lastChecked = false;
            std::unique_ptr<ValueWatch> watch;

            juce::AccessibilityHandler* handler() const
            {
                return component != nullptr ? component->getAccessibilityHandler() : nullptr;
            }
        };

        /** What the framework calls an action, and what the desktop calls it. */
        struct ActionName
        {
            juce::AccessibilityActionType type;
            const char* name;
        };

        AccessibleTree();

        //==============================================================================
        /** A control of a known object changed (see Change). */
        std::function<void (int id, Change)> onControlChanged;

        /** A menu bar became known: its menus open and close without any focus change. */
        std::function<void (juce::MenuBarComponent&)> onMenuBarFound;

        //==============================================================================
        // The application's place on the bus: its unique name, the registry
        // that holds it, and the number the registry gave it.
        std::string busName;
        std::string registryName;
        std::string registryPath { ATSPI_DBUS_PATH_NULL };
        int32_t applicationId = 0;

        //==============================================================================
        Node& application() { return root; }

        /** The component's id, learning it (and starting to hear its changes) the first time. */
        int idFor (juce::Component& component);
        int idFor (const juce::AccessibilityHandler* handler);

        Node* find (int id);
        Node* nodeAt (const char* path);
        static std::string pathOf (int id);

        /** The windows that stand for the application's children: every window
            on the desktop that shows and has something to say. */
        std::vector<juce::AccessibilityHandler*> topLevelHandlers() const;
        std::vector<juce::AccessibilityHandler*> childrenOf (const Node& node) const;
        int parentOf (const Node& node);
        int indexInParent (const Node& node);

        /** Learns every object in a window, so that its controls tell of their changes from the start. */
        void learn (juce::AccessibilityHandler& handler);
        void forgetGoneObjects();

        //==============================================================================
        static juce::String nameOf (const Node& node);
        static juce::String descriptionOf (const Node& node);
        static BusRole roleOf (const Node& node);
        static juce::AccessibilityValueInterface* rangedValue (const Node& node);
        static std::vector<ActionName> actionsOf (const Node& node);

        /** The states as AT-SPI's two 32-bit words. */
        std::pair<uint32_t, uint32_t> statesOf (const Node& node) const;

        /** The extents in the desktop's pixels, relative to what the coordinate type names. */
        juce::Rectangle<int> extentsOf (const Node& node, uint32_t coordinateType);
        juce::Point<int> screenPoint (const Node& node, int x, int y, uint32_t coordinateType);

        enum class ValueSet
        {
            done,
            notFinite,
            readOnly
        };

        /** A value from assistive technology for the object's ranged value. */
        static ValueSet setValue (const Node& node, double value);

    private:
        Node root;
        std::map<int, std::unique_ptr<Node>> nodes;
        std::map<juce::Component*, int> ids;
        int nextId = 1;

        JUCE_DECLARE_NON_COPYABLE (AccessibleTree)
    };

} // namespace vtr4
