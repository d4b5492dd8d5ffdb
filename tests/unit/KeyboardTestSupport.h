#pragma once

// Helpers for the tests of keyboard use and of what assistive technology is
// told: the keyboard focus given as a window system gives it, keys pressed
// through a window's peer, the accessibility tree written out line by line,
// and the popup menu that is open.

#include "support/MessagePump.h"
#include "unit/GuiTestSupport.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <string>
#include <utility>
#include <vector>

namespace KeyboardTest
{
    /** Gives c the keyboard focus once its window is on the screen: the
        window system takes the focus only for a mapped window. */
    inline bool focusOn (juce::Component& c, int timeoutMs = 3000)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        for (;;)
        {
            if (c.isShowing())
                c.grabKeyboardFocus();

            if (c.hasKeyboardFocus (false) || (! c.getWantsKeyboardFocus() && c.hasKeyboardFocus (true)))
                return true;

            if (juce::Time::getMillisecondCounter() >= end)
                return false;

            juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
        }
    }

    /** Dispatches messages until done() holds or timeoutMs has passed. */
    template <typename Condition>
    bool pumpUntil (Condition&& done, int timeoutMs = 3000)
    {
        return vtr4::test::dispatchUntil (std::forward<Condition> (done), timeoutMs);
    }

    inline juce::Component* focused()
    {
        return juce::Component::getCurrentlyFocusedComponent();
    }

    /** A key pressed while target's window has the keyboard, as the window
        system delivers it. */
    inline bool press (juce::Component& target, const juce::KeyPress& k)
    {
        return UserInput::pressKey (target, k);
    }

    inline juce::KeyPress key (int code, juce::ModifierKeys modifiers = {})
    {
        return juce::KeyPress (code, modifiers, 0);
    }

    inline const juce::ModifierKeys shift { juce::ModifierKeys::shiftModifier };
    inline const juce::ModifierKeys ctrl { juce::ModifierKeys::ctrlModifier };
    inline const juce::ModifierKeys alt { juce::ModifierKeys::altModifier };

    inline std::string roleName (juce::AccessibilityRole role)
    {
        using R = juce::AccessibilityRole;

        const std::pair<R, const char*> names[] = {
            { R::button, "button" },
            { R::toggleButton, "toggleButton" },
            { R::radioButton, "radioButton" },
            { R::slider, "slider" },
            { R::label, "label" },
            { R::staticText, "staticText" },
            { R::menuItem, "menuItem" },
            { R::menuBar, "menuBar" },
            { R::popupMenu, "popupMenu" },
            { R::hyperlink, "hyperlink" },
            { R::group, "group" },
            { R::dialogWindow, "dialogWindow" },
            { R::window, "window" },
            { R::image, "image" },
            { R::progressBar, "progressBar" },
            { R::ignored, "ignored" },
            { R::unspecified, "unspecified" },
        };

        for (const auto& [r, name] : names)
            if (r == role)
                return name;

        return "other";
    }

    /** One line per element: its depth as indentation, role, title in
        quotes, then " = value" when it has a value, then " (checked)" when
        its state says so. */
    inline std::string describe (const juce::AccessibilityHandler& h)
    {
        auto line = roleName (h.getRole()) + " \"" + h.getTitle().toStdString() + "\"";

        if (auto* value = h.getValueInterface())
            line += " = " + value->getCurrentValueAsString().toStdString();

        if (h.getCurrentState().isChecked())
            line += " (checked)";

        return line;
    }

    inline void describeTree (const juce::AccessibilityHandler& h, std::vector<std::string>& lines, int depth = 0)
    {
        lines.push_back (std::string ((size_t) depth * 2, ' ') + describe (h));

        for (auto* child : h.getChildren())
            describeTree (*child, lines, depth + 1);
    }

    inline std::vector<std::string> treeOf (juce::Component& top)
    {
        std::vector<std::string> lines;

        if (auto* h = top.getAccessibilityHandler())
            describeTree (*h, lines);

        return lines;
    }

    /** The element of that title in the tree under top, or nullptr. */
    inline juce::AccessibilityHandler* findByTitle (juce::AccessibilityHandler& h, const juce::String& title)
    {
        if (h.getTitle() == title)
            return &h;

        for (auto* child : h.getChildren())
            if (auto* found = findByTitle (*child, title))
                return found;

        return nullptr;
    }

    inline juce::AccessibilityHandler* findByTitle (juce::Component& top, const juce::String& title)
    {
        auto* h = top.getAccessibilityHandler();
        return h != nullptr ? findByTitle (*h, title) : nullptr;
    }

    /** The items of the popup menu on the screen, as assistive technology
        reads them; empty when no menu is open. */
    inline std::vector<std::string> openMenuItems()
    {
        std::vector<std::string> items;

        for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i)
        {
            auto& window = juce::ComponentPeer::getPeer (i)->getComponent();

            if (! window.isVisible())
                continue;

            if (auto* h = window.getAccessibilityHandler())
                if (h->getRole() == juce::AccessibilityRole::popupMenu)
                    for (auto* item : h->getChildren())
                        items.push_back (item->getTitle().toStdString());
        }

        return items;
    }
} // namespace KeyboardTest
