#pragma once

// What the Linux backend's tests ask the platform, the same whether its side
// is faked (umockdev, the fake cards) or the kernel's own (the VM test): the
// audio objects it publishes, their texts, and the interface's USB entry.

#include "platform/AudioHardware.h"
#include "platform/CFInternals.h"
#include "platform/PlatformState.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <mutex>
#include <vector>

namespace vtr4::test
{
    /** Every audio object the platform publishes now. */
    inline std::vector<AudioObjectID> audioObjects()
    {
        const AudioObjectPropertyAddress address { kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain };
        UInt32 size = 0;

        if (AudioObjectGetPropertyDataSize (kAudioObjectSystemObject, &address, 0, nullptr, &size) != 0)
            return {};

        std::vector<AudioObjectID> ids (size / sizeof (AudioObjectID));

        if (! ids.empty() && AudioObjectGetPropertyData (kAudioObjectSystemObject, &address, 0, nullptr, &size, ids.data()) != 0)
            return {};

        ids.resize (size / sizeof (AudioObjectID));
        return ids;
    }

    /** A text property of an object, or "<failed>". */
    inline juce::String textOf (AudioObjectID object, AudioObjectPropertySelector selector)
    {
        const AudioObjectPropertyAddress address { selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain };
        CFStringRef value = nullptr;
        UInt32 size = sizeof (value);

        if (AudioObjectGetPropertyData (object, &address, 0, nullptr, &size, &value) != 0)
            return "<failed>";

        const auto result = vtr4::cf::toString (value);
        CFRelease (value);
        return result;
    }

    /** The interface's USB device as the platform publishes it now. */
    inline std::shared_ptr<vtr4::PlatformState::UsbEntry> publishedInterface()
    {
        auto& state = vtr4::PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);

        for (auto& entry : state.usbEntries)
            if (entry.second->spec.vendorId == 0x17c8 && entry.second->spec.productId == 0x700f)
                return entry.second;

        return nullptr;
    }

    /** Whether the platform has taken this entry out (read under its lock). */
    inline bool isTerminated (const std::shared_ptr<vtr4::PlatformState::UsbEntry>& entry)
    {
        auto& state = vtr4::PlatformState::get();
        const std::lock_guard<std::mutex> guard (state.lock);
        return entry->terminated;
    }
} // namespace vtr4::test
