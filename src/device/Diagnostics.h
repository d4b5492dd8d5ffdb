#pragma once

// The program's diagnostic lines: the device layer's USB lines on standard
// output, the window's and the menus' lines on standard error. On Linux a GUI
// program's output is the terminal it was started from, so they are written
// only when asked for with VTR4_DEBUG=1. Errors meant for the user do not go
// through here: they are always written.

#include <juce_core/juce_core.h>

namespace vtr4
{

    /** True when the environment has VTR4_DEBUG=1; read at every call, so a
        test can switch it. */
    bool diagnosticsEnabled();

    /** A line on standard error through the framework's debug output. */
    void diagnosticLine (const juce::String& line);

    /** printf and puts on standard output. */
    int diagnosticPrintf (const char* format, ...) __attribute__ ((format (printf, 1, 2)));
    int diagnosticPuts (const char* text);

} // namespace vtr4
