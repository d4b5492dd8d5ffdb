#pragma once

// What the desktop's screen reader is told an object is: the framework's
// roles as AT-SPI's, by number and by the name the desktop's own library
// gives that number.

#include <juce_gui_basics/juce_gui_basics.h>

#include <atspi/atspi-constants.h>

namespace vtr4
{

    struct BusRole
    {
        AtspiRole number;
        const char* name;
    };

    constexpr BusRole applicationBusRole { ATSPI_ROLE_APPLICATION, "application" };
    constexpr BusRole unknownBusRole { ATSPI_ROLE_UNKNOWN, "unknown" };

    /** A role as the framework knows it, with what its role alone does not
        say: whether a menu item can be ticked, and whether a window has the
        frame the desktop calls a frame. */
    BusRole busRoleFor (juce::AccessibilityRole role, bool checkable, bool framed);

    BusRole busRoleOf (const juce::AccessibilityHandler& handler);

} // namespace vtr4
