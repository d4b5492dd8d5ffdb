#pragma once

// Opens the desktop's sound settings: the first installed program of a fixed
// list, started with a fixed argument vector and no shell.

#include <juce_core/juce_core.h>

namespace AudioSettingsLauncher
{
    /** The programs tried, in order, each with its arguments. */
    const std::vector<juce::StringArray>& candidates();

    /** The full path of the first candidate found on PATH, with its
        arguments, or an empty array. */
    juce::StringArray findInstalled (const juce::String& searchPath);

    /** Starts it without waiting for it; true when a program was started. */
    bool launch();
} // namespace AudioSettingsLauncher
