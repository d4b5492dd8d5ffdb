/*
 * Reports an error for starting the platform and for the socket file; stopping does nothing.
 */
#include "platform/Platform.h"

namespace vtr4
{
bool startPlatformFromEnvironment (juce::String& error)
{
    error = "not implemented yet";
    return false;
}

void stopPlatform() {}

juce::File getVirtualHardwareSocketFile (juce::String& error)
{
    error = "not implemented yet";
    return {};
}
} // namespace vtr4
