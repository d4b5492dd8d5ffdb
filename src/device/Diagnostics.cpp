/*
 * Three writers share one switch, checked on each call before anything is formatted or written.
 */
#include "device/Diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vtr4
{

    bool diagnosticsEnabled()
    {
        const auto* value = std::getenv ("VTR4_DEBUG");
        // The match is exact: unset, empty, "0", "true" and "11" all mean off.
        return value != nullptr && std::strcmp (value, "1") == 0;
    }

    void diagnosticLine (const juce::String& line)
    {
        if (diagnosticsEnabled())
            juce::Logger::outputDebugString (line);
    }

    int diagnosticPrintf (const char* format, ...)
    {
        // Callers still evaluate their arguments when this returns early.
        if (! diagnosticsEnabled())
            return 0;

        va_list args;
        va_start (args, format);
        const auto written = std::vprintf (format, args);
        va_end (args);
        return written;
    }

    int diagnosticPuts (const char* text)
    {
        // puts adds the newline itself, unlike diagnosticPrintf.
        return diagnosticsEnabled() ? std::puts (text) : 0;
    }

} // namespace vtr4
