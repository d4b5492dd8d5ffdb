/*
 * Turns an accessibility role into the number and name pair told to the desktop. busRoleOf reads
 * three facts from a live handler (its role, whether its state is checkable, whether its component
 * is a resizable window) and passes them to busRoleFor, a switch that keeps no state. The names
 * are string literals, so a returned pair can be copied and kept freely. Nothing here checks a
 * number against its name, so change the two together.
 */
#include "accessibility/AtspiRoles.h"

namespace vtr4
{

    BusRole busRoleFor (juce::AccessibilityRole role, bool checkable, bool framed)
    {
        using R = juce::AccessibilityRole;

        switch (role)
        {
            case R::button:
                return { ATSPI_ROLE_PUSH_BUTTON, "push button" };
            case R::toggleButton:
                return { ATSPI_ROLE_TOGGLE_BUTTON, "toggle button" };
            case R::radioButton:
                return { ATSPI_ROLE_RADIO_BUTTON, "radio button" };
            case R::comboBox:
                return { ATSPI_ROLE_COMBO_BOX, "combo box" };
            case R::image:
                return { ATSPI_ROLE_IMAGE, "image" };
            case R::slider:
                return { ATSPI_ROLE_SLIDER, "slider" };
            case R::label:
                return { ATSPI_ROLE_LABEL, "label" };
            case R::staticText:
                return { ATSPI_ROLE_STATIC, "static" };
            case R::editableText:
                return { ATSPI_ROLE_ENTRY, "entry" };
            case R::menuItem:
                // Checkable counts in this case alone: a checkable toggle button stays "toggle
                // button". Both arms spell out BusRole because a bare braced list cannot be an
                // operand of ?:.
                return checkable ? BusRole { ATSPI_ROLE_CHECK_MENU_ITEM, "check menu item" } : BusRole { ATSPI_ROLE_MENU_ITEM, "menu item" };
            case R::menuBar:
                return { ATSPI_ROLE_MENU_BAR, "menu bar" };
            case R::popupMenu:
                return { ATSPI_ROLE_MENU, "menu" };
            case R::table:
                return { ATSPI_ROLE_TABLE, "table" };
            case R::tableHeader:
                // The framework gives this role to a table's header and to
                // each column's heading in it.
                return { ATSPI_ROLE_TABLE_COLUMN_HEADER, "table column header" };
            case R::column:
                return { ATSPI_ROLE_COLUMN_HEADER, "column header" };
            case R::row:
                return { ATSPI_ROLE_TABLE_ROW, "table row" };
            case R::cell:
                return { ATSPI_ROLE_TABLE_CELL, "table cell" };
            case R::hyperlink:
                return { ATSPI_ROLE_LINK, "link" };
            case R::list:
                return { ATSPI_ROLE_LIST, "list" };
            case R::listItem:
                return { ATSPI_ROLE_LIST_ITEM, "list item" };
            case R::tree:
                return { ATSPI_ROLE_TREE, "tree" };
            case R::treeItem:
                return { ATSPI_ROLE_TREE_ITEM, "tree item" };
            case R::progressBar:
                return { ATSPI_ROLE_PROGRESS_BAR, "progress bar" };
            case R::group:
                return { ATSPI_ROLE_PANEL, "panel" };
            case R::dialogWindow:
                return { ATSPI_ROLE_DIALOG, "dialog" };
            // Framed counts in this case alone, so a resizable dialogWindow is still "dialog".
            case R::window:
                // A window with a frame is what the desktop calls a frame.
                return framed ? BusRole { ATSPI_ROLE_FRAME, "frame" } : BusRole { ATSPI_ROLE_WINDOW, "window" };
            case R::scrollBar:
                return { ATSPI_ROLE_SCROLL_BAR, "scroll bar" };
            case R::tooltip:
                return { ATSPI_ROLE_TOOL_TIP, "tool tip" };
            case R::splashScreen:
                return { ATSPI_ROLE_WINDOW, "window" };
            case R::ignored:
            case R::unspecified:
            // Catches roles not named above, so every value returns a pair.
            default:
                return unknownBusRole;
        }
    }

    BusRole busRoleOf (const juce::AccessibilityHandler& handler)
    {
        // The state is read at each call, so a kept result does not follow a later change. The
        // pointer form of dynamic_cast gives null for other components instead of throwing, and
        // classes derived from ResizableWindow, such as DocumentWindow, count as framed.
        return busRoleFor (handler.getRole(),
                           handler.getCurrentState().isCheckable(),
                           dynamic_cast<const juce::ResizableWindow*> (&handler.getComponent()) != nullptr);
    }

} // namespace vtr4
