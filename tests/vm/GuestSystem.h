#pragma once

// The guest machine as its own tools show it, for the VM test: shell commands,
// /proc and sysfs, amixer and usbip.

#include <string>

namespace vtr4::vmtest
{
    // The gadget's controls as amixer names them.
    inline constexpr const char* playbackVolume = "Playback Volume Playback Volume";
    inline constexpr const char* playbackSwitch = "Playback Volume Playback Switch";
    inline constexpr const char* captureVolume = "Capture Volume Capture Volume";
    inline constexpr const char* captureSwitch = "Capture Volume Capture Switch";

    struct Output
    {
        int status = -1;
        std::string text;
    };

    /** A shell command's status and what it wrote (both streams). */
    Output run (const std::string& command);

    std::string readFile (const std::string& path);

    /** The card whose USB id, or whose ALSA id, is this; -1 when none is. */
    int cardWith (const std::string& file, const std::string& content);

    /** The card of the interface, and the gadget's own; -1 when it is not there. */
    int interfaceCard();
    int gadgetCard();

    /** The raw value amixer reads from one of the card's controls. */
    std::string amixerValue (int card, const char* control);

    /** The port usbip attached the interface to, from "usbip port". */
    std::string usbipPort();

    /** Whether the card has its first playback ('p') or recording ('c')
    device node: a card the audio driver made without its streaming
    interfaces has its control device alone. */
    bool hasPcm (int card, char direction);

    /** The driver that holds interface 0 of the interface's USB device. */
    std::string interfaceZeroDriver();
} // namespace vtr4::vmtest
