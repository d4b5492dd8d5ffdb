/*
 * Turns focus moves, control changes and windows opening or closing inside the framework into
 * AT-SPI signals on the bus. A control's change arrives through a hook set on the tree and goes
 * out at once. Menu, window and accessible-focus callbacks only trigger an async update, which
 * compares the present windows and focus with those last told and sends the difference. Keyboard
 * focus is handled straight away, after any pending rescan. What was last told is kept in windows,
 * activeWindow and focusedId and in the tree's nodes, so an unchanged state stays silent.
 */
#include "accessibility/AtspiEvents.h"

#include "accessibility/AtspiInterfaces.h"

#include <algorithm>

namespace vtr4
{

    namespace
    {
        // The window events' interface; the header names only the others.
        constexpr const char* windowEvents = "org.a11y.atspi.Event.Window";
        constexpr const char* objectEvents = ATSPI_DBUS_INTERFACE_EVENT_OBJECT;
    } // namespace

    // Only the tree is hooked here; the framework itself is heard from start() on. The tree is
    // held by reference and has to outlive this object.
    AtspiEvents::AtspiEvents (sd_bus* b, AccessibleTree& t) : bus (b),
                                                              tree (t)
    {
        tree.onControlChanged = [this] (int id, AccessibleTree::Change change)
        { controlChanged (id, change); };
        tree.onMenuBarFound = [this] (juce::MenuBarComponent& menuBar)
        { listenToMenuBar (menuBar); };
    }

    AtspiEvents::~AtspiEvents()
    {
        // The tree lives on after this object and its hooks capture this, so they are emptied
        // before anything else is taken down.
        tree.onControlChanged = nullptr;
        tree.onMenuBarFound = nullptr;
        cancelPendingUpdate();
        stopHearingFocus();

        for (auto& known : windows)
            if (known.window != nullptr)
                known.window->removeComponentListener (this);

        for (auto& menuBar : menuBars)
            if (menuBar != nullptr)
                if (auto* model = menuBar->getModel())
                    model->removeListener (this);
    }

    void AtspiEvents::start()
    {
        juce::Desktop::getInstance().addFocusChangeListener (this);
        // The hook is one static function for the whole process, so a second AtspiEvents would
        // take it away from the first.
        juce::AccessibilityHandler::onFocusChangedWithoutNativeBackend = [this] (const juce::AccessibilityHandler& handler)
        { accessibleFocusMoved (handler); };

        // The windows come first, so that the screen reader has heard of them, and the tree has
        // learned their objects, before a focus event names one.
        rescanWindows();
        // What already has the keyboard causes no focus change, so the listener is called by hand.
        // No active window is recorded yet, so the present one counts as a change.
        globalFocusChanged (juce::Component::getCurrentlyFocusedComponent());
    }

    void AtspiEvents::stop()
    {
        stopHearingFocus();
        // An async update already queued may still run after this; the flag then keeps emit and
        // flush off the bus.
        closed = true;
    }

    void AtspiEvents::flush()
    {
        if (! closed)
            sdbus::flushQueued (bus);
    }

    //==============================================================================
    /** An event in AT-SPI's form: kind, two numbers, a value, and no
        properties. */
    void AtspiEvents::emit (int id, const char* interface, const char* member, const char* kind, int detail1, const std::function<int (sd_bus_message*)>& appendValue)
    {
        if (closed)
            return;

        sdbus::Message m;
        auto result = sd_bus_message_new_signal (bus, sdbus::Out (m), AccessibleTree::pathOf (id).c_str(), interface, member);

        // Each step runs only while the one before it succeeded, so the first error is the one
        // reported at the end. A box becoming checked, for example, gives the body "checked", 1,
        // 0, a variant holding 0 and an empty dictionary.
        if (result >= 0)
            result = sd_bus_message_append (m.get(), "sii", kind, detail1, 0);

        if (result >= 0)
        {
            // The callback has run by the time emit returns, which is why callers may capture
            // their locals by reference.
            if (appendValue)
                result = appendValue (m.get());
            else
                result = sd_bus_message_append (m.get(), "v", "i", 0);
        }

        if (result >= 0)
            result = sd_bus_message_append (m.get(), "a{sv}", 0);

        // What the socket does not take at once stays queued in the connection until a caller's
        // flush() writes it.
        if (result >= 0)
            result = sd_bus_send (bus, m.get(), nullptr);

        if (result < 0)
            atspi::debugLine (juce::String ("cannot send ") + member + " " + kind + ": " + sdbus::describe (result));
    }

    void AtspiEvents::emitNameIfChanged (AccessibleTree::Node& node)
    {
        // The name is compared with the one last told, kept in the node, so a report that leaves
        // the name as it was sends nothing.
        const auto name = AccessibleTree::nameOf (node);

        if (name == node.lastName)
            return;

        node.lastName = name;
        emit (node.id, objectEvents, "PropertyChange", "accessible-name", 0, [&name] (sd_bus_message* m)
              { return sd_bus_message_append (m, "v", "s", name.toRawUTF8()); });
    }

    void AtspiEvents::controlChanged (int id, AccessibleTree::Change change)
    {
        auto* node = tree.find (id);

        // Without a node or a handler there is no state left to read, so the report is dropped.
        if (node == nullptr || node->handler() == nullptr)
            return;

        // The new number is not sent along: with no appendValue the event carries a plain 0, and
        // the reader has to ask for the value itself.
        if (change == AccessibleTree::Change::value)
            emit (id, objectEvents, "PropertyChange", "accessible-value", 0);
        else if (change == AccessibleTree::Change::text)
        {
            const auto description = AccessibleTree::descriptionOf (*node);
            emit (id, objectEvents, "PropertyChange", "accessible-description", 0, [&description] (sd_bus_message* m)
                  { return sd_bus_message_append (m, "v", "s", description.toRawUTF8()); });
        }
        else
        {
            auto* handler = node->handler();
            const auto isChecked = handler->getCurrentState().isChecked();

            // Going from off to on sends "checked" 1, and for a toggle button "pressed" 1 as well;
            // a second report while it is still on sends neither.
            if (isChecked != node->lastChecked)
            {
                node->lastChecked = isChecked;
                emit (id, objectEvents, "StateChanged", "checked", isChecked ? 1 : 0);

                if (handler->getRole() == juce::AccessibilityRole::toggleButton)
                    emit (id, objectEvents, "StateChanged", "pressed", isChecked ? 1 : 0);
            }
        }

        // A control that says its state in its title changes it with the state.
        emitNameIfChanged (*node);
        flush();
    }

    //==============================================================================
    // Focus.

    void AtspiEvents::globalFocusChanged (juce::Component* focusedComponent)
    {
        // Windows come and go with the focus: a dialog takes it as it
        // opens, the panel gets it back as the dialog goes.
        if (isUpdatePending())
        {
            // Pulled forward so that a new window's Create goes out before its Activate below.
            // Cancelling spares a second rescan for the same change.
            cancelPendingUpdate();
            rescanWindows();
        }

        const auto id = focusId();
        auto* window = focusedComponent != nullptr ? focusedComponent->getTopLevelComponent() : nullptr;

        if (window != activeWindow.getComponent())
        {
            // A window deleted in the meantime reads as null here and gets no Deactivate;
            // rescanWindows sends its Destroy.
            if (activeWindow != nullptr && activeWindow->getAccessibilityHandler() != nullptr)
            {
                const auto windowId = tree.idFor (*activeWindow);
                emit (windowId, objectEvents, "StateChanged", "active", 0);
                emit (windowId, windowEvents, "Deactivate", "", 0);
            }

            activeWindow = window;

            if (window != nullptr && window->getAccessibilityHandler() != nullptr)
            {
                const auto windowId = tree.idFor (*window);
                emit (windowId, windowEvents, "Activate", "", 0);
                emit (windowId, objectEvents, "StateChanged", "active", 1);
            }
        }

        // The keyboard can move between components that one ancestor answers for; the id is then
        // the same and nothing is told.
        if (id != focusedId)
            announceFocus (id);

        flush();
    }

    void AtspiEvents::stopHearingFocus()
    {
        // Runs a second time when stop() came before the destructor, which is harmless: by then
        // there is no listener to remove and the hook is already empty.
        juce::Desktop::getInstance().removeFocusChangeListener (this);
        juce::AccessibilityHandler::onFocusChangedWithoutNativeBackend = nullptr;
    }

    /** The framework's accessible focus moved, perhaps without the
        keyboard's: the items of an open menu take it one by one. Heard in
        the middle of the framework's own work (a menu still being built), so
        it is followed once that is done. */
    void AtspiEvents::accessibleFocusMoved (const juce::AccessibilityHandler& handler)
    {
        // A handler that has just lost the focus does not replace the last holder; focusId()
        // checks whether that one still has it.
        if (handler.hasFocus (false))
            accessibleFocus = const_cast<juce::Component*> (&handler.getComponent());

        triggerAsyncUpdate();
    }

    void AtspiEvents::announceFocus (int id)
    {
        // Ids of 0 and below are no control: 0 is the application and -1 is nothing. An object
        // whose component has been deleted is not told that it lost the focus.
        if (const auto* old = tree.find (focusedId); id != focusedId && focusedId > 0 && old != nullptr && old->component != nullptr)
            emit (focusedId, objectEvents, "StateChanged", "focused", 0);

        focusedId = id;

        if (id > 0)
            emit (id, objectEvents, "StateChanged", "focused", 1);
    }

    /** Where the user is: in an open menu, whose items take the framework's
        accessible focus without the keyboard's, the menu's focus; else what
        has the keyboard. */
    int AtspiEvents::focusId()
    {
        if (auto* modal = juce::Component::getCurrentlyModalComponent())
        {
            if (auto* modalHandler = modal->getAccessibilityHandler(); modalHandler != nullptr && modalHandler->getRole() == juce::AccessibilityRole::popupMenu)
            {
                // A submenu is a window of its own, outside the modal one.
                if (auto* item = accessibleFocus != nullptr ? accessibleFocus->getAccessibilityHandler() : nullptr)
                    if (item->hasFocus (false) && ! item->isIgnored() && accessibleFocus->isShowing())
                        return tree.idFor (item);

                if (auto* focus = modalHandler->getChildFocus())
                    return tree.idFor (focus);
            }
        }

        auto* focused = juce::Component::getCurrentlyFocusedComponent();
        juce::AccessibilityHandler* handler = nullptr;

        // Climbs to the nearest component whose handler is not ignored. If the focused one has no
        // handler and its parent an ignored one, the grandparent is tried next; running out of
        // parents gives -1.
        for (auto* c = focused; c != nullptr && (handler == nullptr || handler->isIgnored()); c = c->getParentComponent())
            handler = c->getAccessibilityHandler();

        return handler != nullptr && ! handler->isIgnored() ? tree.idFor (handler) : -1;
    }

    //==============================================================================
    // Windows.

    void AtspiEvents::listenToMenuBar (juce::MenuBarComponent& menuBar)
    {
        for (auto& known : menuBars)
            if (known == &menuBar)
                return;

        // A bar without a model is not recorded, so finding it again later can still add the
        // listener.
        if (auto* model = menuBar.getModel())
        {
            model->addListener (this);
            menuBars.emplace_back (&menuBar);
        }
    }

    // A menu opens or closes without any focus change.
    void AtspiEvents::menuBarActivated (juce::MenuBarModel*, bool) { triggerAsyncUpdate(); }

    void AtspiEvents::componentVisibilityChanged (juce::Component&) { triggerAsyncUpdate(); }
    // The window still exists during this call. By the time of the rescan its safe pointer is
    // null, and it counts as closed.
    void AtspiEvents::componentBeingDeleted (juce::Component&) { triggerAsyncUpdate(); }

    void AtspiEvents::handleAsyncUpdate()
    {
        rescanWindows();

        // The rescan has flushed already, so a focus event sent from here needs a flush of its
        // own.
        if (const auto id = focusId(); id != focusedId)
        {
            announceFocus (id);
            flush();
        }
    }

    /** Tells of the windows that opened and closed since the last look, and
        learns every object in a new one, so that its controls tell of their
        changes from the start. */
    void AtspiEvents::rescanWindows()
    {
        const auto current = tree.topLevelHandlers();
        std::vector<KnownWindow> now;

        auto anyClosed = false;

        // Closed windows are told before new ones. With A and B known and B and C present, A gets
        // "remove" and Destroy, B nothing, and C "add" and Create.
        for (const auto& known : windows)
        {
            const auto stillThere = known.window != nullptr
                                    && std::any_of (current.begin(), current.end(), [&known] (auto* h)
                                                    { return &h->getComponent() == known.window.getComponent(); });

            if (stillThere)
                continue;

            if (known.window != nullptr)
                known.window->removeComponentListener (this);

            // The id is kept beside the safe pointer because a deleted window can no longer be
            // looked up by its component.
            const auto id = known.id;
            emit (0, objectEvents, "ChildrenChanged", "remove", 0, [this, id] (sd_bus_message* m)
                  { return sd_bus_message_append (m, "v", "(so)", tree.busName.c_str(), AccessibleTree::pathOf (id).c_str()); });
            emit (id, windowEvents, "Destroy", "", 0);
            anyClosed = true;
        }

        for (size_t i = 0; i < current.size(); ++i)
        {
            auto& window = current[i]->getComponent();
            // windows still holds the list from the last look here; it is replaced only after both
            // passes have compared against it.
            const auto isNew = std::none_of (windows.begin(), windows.end(), [&window] (const KnownWindow& k)
                                             { return k.window.getComponent() == &window; });
            const auto id = tree.idFor (window);
            now.push_back ({ &window, id });

            if (! isNew)
                continue;

            window.addComponentListener (this);
            tree.learn (*current[i]);
            emit (0, objectEvents, "ChildrenChanged", "add", (int) i, [this, id] (sd_bus_message* m)
                  { return sd_bus_message_append (m, "v", "(so)", tree.busName.c_str(), AccessibleTree::pathOf (id).c_str()); });
            emit (id, windowEvents, "Create", "", 0);

            // A menu takes the accessible focus without the keyboard's: the
            // screen reader follows it into the menu.
            if (auto* focus = current[i]->getChildFocus(); focus != nullptr && tree.idFor (focus) != focusedId)
                announceFocus (tree.idFor (focus));
        }

        // Out of a menu, the screen reader goes back to what has the keyboard.
        if (const auto* focused = tree.find (focusedId); anyClosed && focusedId > 0 && focused != nullptr)
            if (auto* c = focused->component.getComponent(); c == nullptr || ! c->isShowing())
                announceFocus (focusId());

        windows = std::move (now);
        // Comes after the focus check above, which has to find the node of a deleted component to
        // notice that its component is null.
        tree.forgetGoneObjects();
        menuBars.erase (std::remove_if (menuBars.begin(), menuBars.end(), [] (const auto& m)
                                        { return m == nullptr; }),
                        menuBars.end());
        flush();
    }

} // namespace vtr4
