/*
 * Gives JUCE components numbers and AT-SPI object paths, and answers questions about them from
 * their live accessibility handlers. An incoming path becomes a node through nodeAt, the query
 * methods read that node's handler, and components found on the way go back out through idFor and
 * pathOf. A node holds its component weakly, so a deleted component leaves a node without a
 * handler until forgetGoneObjects removes it. Calling learn on a window numbers its whole tree and
 * attaches the value watches, whose changes then leave through onControlChanged as an id and a
 * kind.
 */
#include "accessibility/AccessibleTree.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vtr4
{

    namespace
    {
        // The framework's actions, in the order they are offered.
        constexpr AccessibleTree::ActionName actionNames[] = { { juce::AccessibilityActionType::press, "click" },
                                                               { juce::AccessibilityActionType::toggle, "toggle" },
                                                               { juce::AccessibilityActionType::showMenu, "showMenu" },
                                                               { juce::AccessibilityActionType::focus, "focus" } };

        // Only the direct parent counts, so this is non-null for an item of a menu bar and null
        // for the menu bar itself. childrenOf and parentOf both rely on it, which keeps the two
        // directions of the tree in agreement.
        juce::MenuBarComponent* menuBarHolding (const juce::Component& component)
        {
            return dynamic_cast<juce::MenuBarComponent*> (component.getParentComponent());
        }
    } // namespace

    //==============================================================================
    AccessibleTree::ValueWatch::ValueWatch (AccessibleTree& tree, int nodeId, Change kind, juce::Value& source)
        : owner (tree),
          id (nodeId),
          change (kind)
    {
        // Sharing the control's own value source is what makes its changes arrive here; a copy of
        // the value would stay silent. The listener is added after the link is made, so making the
        // link is not itself reported as a change.
        value.referTo (source);
        value.addListener (this);
    }

    AccessibleTree::ValueWatch::~ValueWatch()
    {
        value.removeListener (this);
    }

    void AccessibleTree::ValueWatch::valueChanged (juce::Value&)
    {
        // Only the id and the kind are passed on, so the receiver has to look the node up to read
        // the new value. With no callback set, the change is dropped.
        if (owner.onControlChanged)
            owner.onControlChanged (id, change);
    }

    //==============================================================================
    AccessibleTree::AccessibleTree()
    {
        // The root lives outside both maps and its component stays null, so its handler is null
        // too. nextId starts at 1, so no component can take id 0.
        root.owner = this;
        root.id = 0;
    }

    int AccessibleTree::idFor (juce::Component& component)
    {
        // The address alone does not prove identity, because a new component can be allocated
        // where a deleted one was. Say the old one had id 5: the address still leads to 5, but
        // that node's weak pointer is now null, so the comparison fails and the newcomer gets a
        // fresh id. Ids only count upwards and are not reused.
        if (const auto found = ids.find (&component); found != ids.end())
            if (const auto node = nodes.find (found->second); node != nodes.end() && node->second->component == &component)
                return found->second;

        const auto id = nextId++;
        auto node = std::make_unique<Node>();
        node->owner = this;
        node->id = id;
        node->component = &component;

        // A component without a handler still gets a node, with an empty last name and unchecked.
        if (auto* handler = component.getAccessibilityHandler())
        {
            node->lastName = handler->getTitle();
            node->lastChecked = handler->getCurrentState().isChecked();
        }

        // A node has at most one watch, chosen by the first class that matches. Components of
        // other classes get an id but report no changes through onControlChanged.
        if (auto* slider = dynamic_cast<juce::Slider*> (&component))
            node->watch = std::make_unique<ValueWatch> (*this, id, Change::value, slider->getValueObject());
        else if (auto* button = dynamic_cast<juce::Button*> (&component))
            node->watch = std::make_unique<ValueWatch> (*this, id, Change::toggle, button->getToggleStateValue());
        else if (auto* label = dynamic_cast<juce::Label*> (&component))
            node->watch = std::make_unique<ValueWatch> (*this, id, Change::text, label->getTextValue());

        // Reached only while a menu bar is being learned, as later calls return at the top. The
        // callback must therefore be set before the first object is learned, or that menu bar goes
        // unannounced.
        if (auto* menuBar = dynamic_cast<juce::MenuBarComponent*> (&component); menuBar != nullptr && onMenuBarFound)
            onMenuBarFound (*menuBar);

        // This overwrites a stale entry left by a deleted component at the same address. The old
        // node stays in the other map until the next sweep.
        ids[&component] = id;
        nodes[id] = std::move (node);
        return id;
    }

    // A null handler gives -1, which pathOf turns into the null path. The cast is needed because
    // the map key and the weak pointer both want a non-const component.
    int AccessibleTree::idFor (const juce::AccessibilityHandler* handler)
    {
        return handler != nullptr ? idFor (const_cast<juce::Component&> (handler->getComponent())) : -1;
    }

    // Unlike nodeAt, this also returns a node whose component is gone, so callers must expect a
    // null handler. The map keeps ownership, and the pointer is good until forgetGoneObjects drops
    // the node.
    AccessibleTree::Node* AccessibleTree::find (int id)
    {
        if (id == 0)
            return &root;

        const auto found = nodes.find (id);
        return found != nodes.end() ? found->second.get() : nullptr;
    }

    AccessibleTree::Node* AccessibleTree::nodeAt (const char* path)
    {
        if (std::strcmp (path, ATSPI_DBUS_PATH_ROOT) == 0)
            return &root;

        const auto prefixLength = std::strlen (accessiblePrefix);

        // The prefix is 26 characters long, so a match guarantees that position 26 can be read: it
        // is either the terminator or the next character. Requiring a slash there refuses the bare
        // prefix and longer names that merely begin with it.
        if (std::strncmp (path, accessiblePrefix, prefixLength) != 0 || path[prefixLength] != '/')
            return nullptr;

        // Text that does not start with a number reads as 0, and the map has no 0, so such a path
        // is refused like an unknown id.
        const auto id = juce::String (path + prefixLength + 1).getIntValue();
        const auto found = nodes.find (id);

        if (found == nodes.end() || found->second->handler() == nullptr)
            return nullptr;

        return found->second.get();
    }

    // The reverse of nodeAt: 12 becomes the prefix followed by "/12". It does not check that the
    // id exists.
    std::string AccessibleTree::pathOf (int id)
    {
        if (id < 0)
            return ATSPI_DBUS_PATH_NULL;

        if (id == 0)
            return ATSPI_DBUS_PATH_ROOT;

        return std::string (accessiblePrefix) + "/" + std::to_string (id);
    }

    //==============================================================================
    std::vector<juce::AccessibilityHandler*> AccessibleTree::topLevelHandlers() const
    {
        // Desktop order decides the index a window gets in indexInParent, so an index can shift
        // when windows open, close or hide.
        std::vector<juce::AccessibilityHandler*> result;
        auto& desktop = juce::Desktop::getInstance();

        for (int i = 0; i < desktop.getNumComponents(); ++i)
            if (auto* window = desktop.getComponent (i); window != nullptr && window->isShowing())
                if (auto* handler = window->getAccessibilityHandler(); handler != nullptr && ! handler->isIgnored())
                    result.push_back (handler);

        return result;
    }

    /** The framework leaves a menu bar out of its tree and puts the menu bar's
        items in its parent's place; screen readers expect the items in a menu
        bar, so the tree puts the menu bar back. */
    std::vector<juce::AccessibilityHandler*> AccessibleTree::childrenOf (const Node& node) const
    {
        if (node.id == 0)
            return topLevelHandlers();

        auto* handler = node.handler();

        if (handler == nullptr)
            return {};

        std::vector<juce::AccessibilityHandler*> result;

        // A menu bar is handled before the general case: its items come from the component tree,
        // because the framework's handler tree lists them under the menu bar's parent instead.
        if (auto* menuBar = dynamic_cast<juce::MenuBarComponent*> (node.component.getComponent()))
        {
            for (auto* item : menuBar->getChildren())
                if (auto* itemHandler = item->getAccessibilityHandler(); itemHandler != nullptr && ! itemHandler->isIgnored())
                    result.push_back (itemHandler);

            return result;
        }

        for (auto* child : handler->getChildren())
        {
            if (auto* menuBar = menuBarHolding (child->getComponent()))
            {
                auto* menuBarHandler = menuBar->getAccessibilityHandler();

                // Several items lead to the same menu bar, so it is added once, at the place of
                // its first item: three items side by side become one child. If the menu bar has
                // no handler, its items are left out of the list.
                if (menuBarHandler != nullptr && std::find (result.begin(), result.end(), menuBarHandler) == result.end())
                    result.push_back (menuBarHandler);
            }
            else
            {
                result.push_back (child);
            }
        }

        return result;
    }

    /** The parent's id: the application for a window. */
    int AccessibleTree::parentOf (const Node& node)
    {
        if (auto* handler = node.handler())
        {
            // The menu bar has to be tried first, since the framework would name the menu bar's
            // parent here and contradict childrenOf. idFor may learn the parent on the spot, which
            // is why this method is not const.
            if (auto* menuBar = menuBarHolding (handler->getComponent()))
                return idFor (*menuBar);

            if (auto* parent = handler->getParent())
                return idFor (parent);

            return 0;
        }

        // Reached for the application itself and for a node whose component is gone. No node has a
        // negative id, so find answers null for it.
        return -1;
    }

    int AccessibleTree::indexInParent (const Node& node)
    {
        if (node.id == 0)
            return -1;

        const auto* parentNode = find (parentOf (node));

        if (parentNode == nullptr)
            return -1;

        const auto children = childrenOf (*parentNode);

        // Components are compared rather than ids, so the search learns nothing new. A hidden
        // window has the application as its parent but is missing from its children, and so ends
        // with -1.
        for (size_t i = 0; i < children.size(); ++i)
            if (&children[i]->getComponent() == node.component.getComponent())
                return (int) i;

        return -1;
    }

    void AccessibleTree::learn (juce::AccessibilityHandler& handler)
    {
        const auto id = idFor (&handler);

        // idFor has just registered the id, so find cannot return null here. Walking through
        // childrenOf rather than the handler's own children brings the menu bars in at their
        // proper place.
        for (auto* child : childrenOf (*find (id)))
            learn (*child);
    }

    void AccessibleTree::forgetGoneObjects()
    {
        // Nodes go first, because the second loop drops the addresses whose node no longer exists.
        // In the other order those entries would linger until the next call. Erasing a node also
        // destroys its watch, which removes its listener.
        for (auto it = nodes.begin(); it != nodes.end();)
        {
            if (it->second->component == nullptr)
                it = nodes.erase (it);
            else
                ++it;
        }

        for (auto it = ids.begin(); it != ids.end();)
        {
            if (nodes.find (it->second) == nodes.end())
                it = ids.erase (it);
            else
                ++it;
        }
    }

    //==============================================================================
    juce::String AccessibleTree::nameOf (const Node& node)
    {
        // Without a running application object this falls through, and as the root has no handler
        // the name is empty.
        if (node.id == 0)
            if (auto* app = juce::JUCEApplicationBase::getInstance())
                return app->getApplicationName();

        if (auto* handler = node.handler())
            return handler->getTitle();

        return {};
    }

    // The order is the handler's own description, then the current text of a label or static text,
    // then the help text. A label with a value interface returns its text even when that is empty,
    // and does not go on to the help.
    juce::String AccessibleTree::descriptionOf (const Node& node)
    {
        if (auto* handler = node.handler())
        {
            if (const auto description = handler->getDescription(); description.isNotEmpty())
                return description;

            // A read-out's title says what it shows; its text is what it shows now.
            if (const auto role = handler->getRole(); role == juce::AccessibilityRole::label || role == juce::AccessibilityRole::staticText)
                if (auto* value = handler->getValueInterface())
                    return value->getCurrentValueAsString();

            return handler->getHelp();
        }

        return {};
    }

    BusRole AccessibleTree::roleOf (const Node& node)
    {
        if (node.id == 0)
            return applicationBusRole;

        if (auto* handler = node.handler())
            return busRoleOf (*handler);

        return unknownBusRole;
    }

    // A value interface without a valid range, such as one that holds only text, counts as no
    // value, so labels are not offered as numbers.
    juce::AccessibilityValueInterface* AccessibleTree::rangedValue (const Node& node)
    {
        if (auto* handler = node.handler())
            if (auto* value = handler->getValueInterface(); value != nullptr && value->getRange().isValid())
                return value;

        return nullptr;
    }

    std::vector<AccessibleTree::ActionName> AccessibleTree::actionsOf (const Node& node)
    {
        std::vector<ActionName> result;

        // The result follows the order of the table, not of the handler: an object with focus and
        // press gives "click" at 0 and "focus" at 1. Reordering the table would move those
        // positions.
        if (auto* handler = node.handler())
            for (const auto& action : actionNames)
                if (handler->getActions().contains (action.type))
                    result.push_back (action);

        return result;
    }

    AccessibleTree::ValueSet AccessibleTree::setValue (const Node& node, double number)
    {
        // Any program on the bus can send anything: a NaN would leave a
        // fader unequal to itself, and its value would notify its listeners
        // for ever, freezing the window.
        if (! std::isfinite (number))
            return ValueSet::notFinite;

        auto* value = rangedValue (node);

        // An object with no ranged value, or whose component is gone, gets the same answer as a
        // read-only one.
        if (value == nullptr || value->isReadOnly())
            return ValueSet::readOnly;

        // The control keeps a value to its own range and steps.
        value->setValue (number);
        // Means that the number was handed over, not that the control now holds exactly that
        // number.
        return ValueSet::done;
    }

    //==============================================================================
    std::pair<uint32_t, uint32_t> AccessibleTree::statesOf (const Node& node) const
    {
        // State numbers are bit positions and some lie above 31, so the shifted 1 must be 64 bits
        // wide. The return splits the set: state 8 is bit 8 of the first word, state 41 is bit 9
        // of the second.
        uint64_t bits = 0;
        const auto set = [&bits] (AtspiStateType state)
        { bits |= uint64_t { 1 } << state; };

        if (node.id == 0)
            return {};

        auto* handler = node.handler();

        if (handler == nullptr)
            return {};

        auto& component = handler->getComponent();
        const auto state = handler->getCurrentState();

        if (component.isEnabled())
        {
            set (ATSPI_STATE_ENABLED);
            set (ATSPI_STATE_SENSITIVE);
        }

        if (component.isVisible())
            set (ATSPI_STATE_VISIBLE);

        // Stricter than visible, which is only the component's own flag: a visible control in a
        // hidden window is visible but not showing.
        if (component.isShowing() && handler->isVisibleWithinParent())
            set (ATSPI_STATE_SHOWING);

        if (state.isFocusable())
            set (ATSPI_STATE_FOCUSABLE);

        // Either kind of focus is enough: the accessibility focus, or the keyboard focus on this
        // very component. The false keeps a parent from counting as focused because of its child.
        if (state.isFocused() || component.hasKeyboardFocus (false))
            set (ATSPI_STATE_FOCUSED);

        if (state.isCheckable())
            set (ATSPI_STATE_CHECKABLE);

        if (state.isChecked())
        {
            set (ATSPI_STATE_CHECKED);

            // Screen readers say a toggle button is pressed.
            if (handler->getRole() == juce::AccessibilityRole::toggleButton)
                set (ATSPI_STATE_PRESSED);
        }

        if (state.isExpandable())
            set (ATSPI_STATE_EXPANDABLE);

        if (state.isExpanded())
            set (ATSPI_STATE_EXPANDED);

        if (state.isCollapsed())
            set (ATSPI_STATE_COLLAPSED);

        if (state.isSelectable())
            set (ATSPI_STATE_SELECTABLE);

        if (state.isSelected())
            set (ATSPI_STATE_SELECTED);

        if (state.isMultiSelectable())
            set (ATSPI_STATE_MULTISELECTABLE);

        // Whatever is not vertical is reported as horizontal, rotary sliders included.
        if (auto* slider = dynamic_cast<const juce::Slider*> (&component))
            set (slider->isVertical() ? ATSPI_STATE_VERTICAL : ATSPI_STATE_HORIZONTAL);

        if (auto* value = rangedValue (node); value != nullptr && value->isReadOnly())
            set (ATSPI_STATE_READ_ONLY);

        if (component.isOnDesktop())
        {
            // Active as the framework knows it: its menus close while it
            // has not seen the window get the focus.
            if (auto* peer = component.getPeer(); peer != nullptr && peer->isFocused() && juce::Process::isForegroundProcess())
                set (ATSPI_STATE_ACTIVE);

            if (auto* window = dynamic_cast<const juce::ResizableWindow*> (&component); window != nullptr && window->isResizable())
                set (ATSPI_STATE_RESIZABLE);

            // The false also counts a modal window that lies beneath another modal one.
            if (component.isCurrentlyModal (false))
                set (ATSPI_STATE_MODAL);
        }

        return { (uint32_t) bits, (uint32_t) (bits >> 32) };
    }

    juce::Rectangle<int> AccessibleTree::extentsOf (const Node& node, uint32_t coordinateType)
    {
        auto* handler = node.handler();

        if (handler == nullptr)
            return {};

        auto& displays = juce::Desktop::getInstance().getDisplays();
        const auto& component = handler->getComponent();
        auto bounds = displays.logicalToPhysical (component.getScreenBounds());

        if (coordinateType == ATSPI_COORD_TYPE_WINDOW)
        {
            const auto* window = component.getTopLevelComponent();
            // Both rectangles are converted to physical pixels before subtracting, so the offset
            // is right at display scales other than 1. Only the position moves: a control at 130,
            // 90 in a window at 100, 50 comes out at 30, 40 with its size unchanged.
            bounds -= displays.logicalToPhysical (window->getScreenBounds()).getPosition();
        }
        else if (coordinateType == ATSPI_COORD_TYPE_PARENT)
        {
            const auto parent = parentOf (node);

            // Windows have parent 0, which has no extents, so they keep their screen position. The
            // parent is asked for screen coordinates, which ends the recursion after one level. An
            // unknown coordinate type is treated as screen.
            if (const auto* parentNode = find (parent); parent > 0 && parentNode != nullptr)
                bounds -= extentsOf (*parentNode, ATSPI_COORD_TYPE_SCREEN).getPosition();
        }

        return bounds;
    }

    // The reverse of the offsets in extentsOf: the point 5, 5 relative to a parent at 100, 50
    // becomes 105, 55. If the component is gone, the point comes back as it was given.
    juce::Point<int> AccessibleTree::screenPoint (const Node& node, int x, int y, uint32_t coordinateType)
    {
        juce::Point<int> point { x, y };

        if (coordinateType == ATSPI_COORD_TYPE_WINDOW)
        {
            if (auto* handler = node.handler())
            {
                auto& displays = juce::Desktop::getInstance().getDisplays();
                point += displays.logicalToPhysical (handler->getComponent().getTopLevelComponent()->getScreenBounds()).getPosition();
            }
        }
        else if (coordinateType == ATSPI_COORD_TYPE_PARENT)
        {
            const auto parent = parentOf (node);

            if (const auto* parentNode = find (parent); parent > 0 && parentNode != nullptr)
                point += extentsOf (*parentNode, ATSPI_COORD_TYPE_SCREEN).getPosition();
        }

        return point;
    }

} // namespace vtr4
