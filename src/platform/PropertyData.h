#pragma once

// What every backend writes and reads as property data: values copied in and
// out of the caller's buffer (which need not be aligned), and the stream
// configuration's buffer list.

#include "platform/AudioHardware.h"

#include <cstddef>
#include <cstring>

namespace vtr4::propertyData
{

    constexpr UInt32 framesPerBuffer = 512;

    inline UInt32 bufferListSize (UInt32 buffers)
    {
        return (UInt32) (offsetof (AudioBufferList, mBuffers) + buffers * sizeof (AudioBuffer));
    }

    inline bool isSideScope (UInt32 scope)
    {
        return scope == kAudioObjectPropertyScopeInput || scope == kAudioObjectPropertyScopeOutput;
    }

    template <typename Value>
    Value read (const void* data)
    {
        Value v;
        std::memcpy (&v, data, sizeof (Value));
        return v;
    }

    template <typename Value>
    void write (void* data, const Value& v)
    {
        std::memcpy (data, &v, sizeof (Value));
    }

    /** One buffer of this many channels, or no buffer for none; data holds
    bufferListSize of what is written. */
    inline void writeStreamConfiguration (void* data, UInt32 channels)
    {
        const auto buffers = channels > 0 ? 1u : 0u;
        std::memset (data, 0, bufferListSize (buffers));
        write (data, buffers);

        if (buffers > 0)
        {
            AudioBuffer buffer {};
            buffer.mNumberChannels = channels;
            buffer.mDataByteSize = framesPerBuffer * channels * (UInt32) sizeof (float);
            std::memcpy (static_cast<char*> (data) + offsetof (AudioBufferList, mBuffers), &buffer, sizeof (buffer));
        }
    }

} // namespace vtr4::propertyData
