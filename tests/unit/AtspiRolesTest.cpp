/*
 * Holds the mapping from the framework's accessibility roles to AT-SPI roles against the desktop's
 * own library. Each row of a table gives a role, two flags and the AT-SPI role they must lead to;
 * one test runs the rows through busRoleFor and compares number and name. The expected names are
 * not written down here but asked of the installed library, so a name that differs from the
 * library's fails. A second test compares two ready-made roles with the library by name alone.
 */
#include "accessibility/AtspiRoles.h"

#include <gtest/gtest.h>

#include <atspi/atspi.h>

namespace
{
    using R = juce::AccessibilityRole;

    // One call of busRoleFor and its result. The flags count where one framework role splits in
    // two: menuItem turns into CHECK_MENU_ITEM when checkable, and window into FRAME when framed
    // but WINDOW when not.
    struct RoleCase
    {
        const char* what;
        R role;
        bool checkable;
        bool framed;
        AtspiRole expected;
    };

    // The roles the panel's controls, windows and menus get, and the table
    // roles the framework's own components would get.
    const RoleCase roleCases[] = {
        { "a fader", R::slider, false, false, ATSPI_ROLE_SLIDER },
        { "a mute button", R::toggleButton, true, false, ATSPI_ROLE_TOGGLE_BUTTON },
        { "a loopback choice", R::radioButton, true, false, ATSPI_ROLE_RADIO_BUTTON },
        { "a push button", R::button, false, false, ATSPI_ROLE_PUSH_BUTTON },
        { "a read-out", R::label, false, false, ATSPI_ROLE_LABEL },
        { "the about box's text", R::staticText, false, false, ATSPI_ROLE_STATIC },
        { "the product's link", R::hyperlink, false, false, ATSPI_ROLE_LINK },
        { "an image", R::image, false, false, ATSPI_ROLE_IMAGE },
        { "a fader group", R::group, false, false, ATSPI_ROLE_PANEL },
        { "the menu bar", R::menuBar, false, false, ATSPI_ROLE_MENU_BAR },
        { "a menu's title or item", R::menuItem, false, false, ATSPI_ROLE_MENU_ITEM },
        { "a menu item with a tick", R::menuItem, true, false, ATSPI_ROLE_CHECK_MENU_ITEM },
        { "an open menu", R::popupMenu, false, false, ATSPI_ROLE_MENU },
        { "the main window", R::window, false, true, ATSPI_ROLE_FRAME },
        { "a window without a frame", R::window, false, false, ATSPI_ROLE_WINDOW },
        { "a dialog", R::dialogWindow, false, true, ATSPI_ROLE_DIALOG },
        { "a tooltip", R::tooltip, false, false, ATSPI_ROLE_TOOL_TIP },
        { "a table", R::table, false, false, ATSPI_ROLE_TABLE },
        { "a table's header", R::tableHeader, false, false, ATSPI_ROLE_TABLE_COLUMN_HEADER },
        { "a table's row", R::row, false, false, ATSPI_ROLE_TABLE_ROW },
        { "a table's cell", R::cell, false, false, ATSPI_ROLE_TABLE_CELL },
        { "a column", R::column, false, false, ATSPI_ROLE_COLUMN_HEADER },
        { "nothing said", R::unspecified, false, false, ATSPI_ROLE_UNKNOWN },
    };

    /** What the desktop's own library calls a role. */
    std::string libraryName (AtspiRole role)
    {
        // The library returns an allocated string that the caller must free, so it is copied
        // first. A null gives an empty name, and g_free accepts null, so both cases share one
        // path.
        auto* name = atspi_role_get_name (role);
        std::string result = name != nullptr ? name : "";
        g_free (name);
        return result;
    }

    TEST (AtspiRolesTest, EachControlGetsTheDesktopsRoleUnderTheDesktopsName)
    {
        for (const auto& c : roleCases)
        {
            // The rows share the same two expectations, so only this trace tells which row failed.
            SCOPED_TRACE (c.what);
            const auto role = vtr4::busRoleFor (c.role, c.checkable, c.framed);
            EXPECT_EQ (role.number, c.expected);
            EXPECT_EQ (role.name, libraryName (c.expected));
        }
    }

    TEST (AtspiRolesTest, TheApplicationAndTheUnknownAreNamedAsTheDesktopNamesThem)
    {
        EXPECT_EQ (vtr4::applicationBusRole.name, libraryName (ATSPI_ROLE_APPLICATION));
        EXPECT_EQ (vtr4::unknownBusRole.name, libraryName (ATSPI_ROLE_UNKNOWN));
    }
} // namespace
