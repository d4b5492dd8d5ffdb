#pragma once

// The desktop's screen reader on Linux. The framework has no accessibility
// backend there; this serves the framework's accessibility tree (every
// window's AccessibilityHandler and its descendants) over the AT-SPI2
// protocol on the desktop's accessibility bus, and tells the screen reader
// of focus, value, name and check changes and of windows opening and
// closing.
//
// Everything runs on the message thread: the bus connection's descriptor is
// served by the framework's event loop, and the changes are heard through
// the framework's focus listener and listeners on the controls' own values,
// so the bridge does nothing at all while nothing changes.

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace vtr4
{

    class AtspiBridge
    {
    public:
        /** Connects to the desktop's accessibility bus and registers the
            application with its registry, without waiting for either: the
            answers are served by the event loop as they come. Returns
            nothing when there is no session bus; a session bus without an
            accessibility bus, or a registry that refuses, leaves a bridge
            that serves nothing (with VTR4_DEBUG=1 it says why). Call on the
            message thread once the main window is on the desktop. */
        static std::unique_ptr<AtspiBridge> startIfAccessibilityBusPresent();

        ~AtspiBridge();

        class Impl;

    private:
        explicit AtspiBridge (std::unique_ptr<Impl>);

        std::unique_ptr<Impl> impl;

        JUCE_DECLARE_NON_COPYABLE (AtspiBridge)
    };

} // namespace vtr4
