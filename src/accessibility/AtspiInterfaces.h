#pragma once

// The AT-SPI2 interfaces the tree's objects offer on the bus (Accessible,
// Application, Component, Action, Value, and an empty Cache): sd-bus tables
// whose calls answer from the tree.

#include "accessibility/AccessibleTree.h"
#include "accessibility/SdBus.h"

#include <vector>

namespace vtr4::atspi
{

    /** Serves the tree's objects on the bus for as long as the slots are
        held. False, with the reason, when the bus refuses one. */
    bool exportInterfaces (sd_bus* bus, AccessibleTree& tree, std::vector<sdbus::Slot>& slots, juce::String& reason);

    /** Appends an object reference, "(so)": the application's bus name and the object's path. */
    int appendReference (sd_bus_message* message, const AccessibleTree& tree, int id);

    /** A line on standard error when VTR4_DEBUG asks for diagnostics. */
    void debugLine (const juce::String& line);

} // namespace vtr4::atspi
