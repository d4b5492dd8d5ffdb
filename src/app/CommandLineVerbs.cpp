/*
 * Compares the text untrimmed with each spelling, so "/init " with a trailing space gives none,
 * while "/DEFAULT" and "/defaults" both give defaults.
 */
#include "app/CommandLineVerbs.h"

CommandLineVerb parseCommandLineVerb (const juce::String& commandLine)
{
    if (commandLine.equalsIgnoreCase ("/shutdown"))
        return CommandLineVerb::shutdown;

    if (commandLine.equalsIgnoreCase ("/default") || commandLine.equalsIgnoreCase ("/defaults"))
        return CommandLineVerb::defaults;

    if (commandLine.equalsIgnoreCase ("/init"))
        return CommandLineVerb::init;

    return CommandLineVerb::none;
}
