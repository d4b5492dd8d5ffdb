#pragma once

// The verbs a launch may carry. A verb counts only as the whole command line,
// in any letter case; anything else is a plain start.

#include <juce_core/juce_core.h>

enum class CommandLineVerb
{
    none,
    shutdown,
    defaults,
    init
};

CommandLineVerb parseCommandLineVerb (const juce::String& commandLine);
