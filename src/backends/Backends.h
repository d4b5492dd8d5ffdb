#pragma once

// Chooses and starts the hardware backend for the process, from the
// environment, before the device layer makes its first platform call.

#include <juce_core/juce_core.h>

namespace vtr4
{

    /** VTR4_HARDWARE: "linux" (also when unset or empty), the machine's own
    hardware, or "virtual", the in-process virtual hardware. For the virtual
    hardware only:
    VTR4_VIRTUAL_DEVICE: "present" (also when unset or empty) or "absent" to
    start with the interface unplugged.
    VTR4_VIRTUAL_OBJECTS: "one" (also when unset or empty) or "two": the
    interface's input and output streams as one audio object or two.
    The virtual hardware also gets the control channel that
    vtr4-virtual-device talks to. Any other value, a backend that cannot
    start, or a control channel that cannot be started, is an error: false,
    with a one-line reason. */
    bool startPlatformFromEnvironment (juce::String& error);

    /** Stops the control channel and the platform's notification thread. */
    void stopPlatform();

    /** The control channel's socket in the user's runtime folder; an empty File
    when there is no safe runtime folder. */
    juce::File getVirtualHardwareSocketFile (juce::String& error);

} // namespace vtr4
