#pragma once

// A command of vtr4-virtual-device, parsed from its words: the same parse
// refuses bad input in the tool, before it connects, and tells the panel's
// control channel what to do.

#include "backends/virtual/VirtualHardware.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <optional>

namespace vtr4
{

    struct VirtualHardwareCommand
    {
        enum class Kind
        {
            status,
            plug,
            unplug,
            setVolume,
            setMute,
            setRate,
            sleep,
            wake,
            fail,
            failClear,
            clearRequests,
            setSignal,
            signalOff
        };

        Kind kind = Kind::status;
        AudioSide side = AudioSide::input;
        int channel = 1;
        double value = 0.0;
        juce::String call;
        std::optional<std::int32_t> status;
        int count = -1;
        int audioDelayMs = -1;
        std::array<float, 2> signalDb { 0.0f, 0.0f };
    };

    /** False with a one-line reason when the words form no command. */
    bool parseVirtualHardwareCommand (const juce::StringArray& args, VirtualHardwareCommand& command, juce::String& error);

} // namespace vtr4
