#pragma once

// What the kernel tells about one sound card's PCM streams in /proc/asound:
// the rate a stream of the card runs at now (pcm0p, then pcm0c), and the
// formats its USB stream lists (stream0), each an alternate setting of an
// interface with its sample format, channels and rates.

#include "backends/linux/AlsaCardControls.h"
#include "platform/AudioHardware.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace vtr4
{

    struct ListedFormat
    {
        MixerSide side = MixerSide::output;
        UInt32 channels = 0;
        UInt32 bits = 0; // significant bits of a sample
        UInt32 bytesPerSample = 0;
        bool packed = true; // no padding around the significant bits
        std::vector<double> rates; // as listed, or the two ends of a continuous range
        bool continuousRates = false;

        bool offers (double rate) const;

        /** This format at a rate, as a physical format. */
        AudioStreamBasicDescription describe (double rate) const;
    };

    struct CardStreams
    {
        /** What /proc/asound/cardN holds now; nothing when the files are not there. */
        static CardStreams read (int cardNumber);

        /** From the files' texts: stream0 and the two hw_params. */
        static CardStreams parse (const juce::String& stream0, const juce::String& playbackParams, const juce::String& captureParams);

        /** 0 when no stream of the card is set up. */
        double runningRate = 0.0;

        /** In the order listed: playback first. */
        std::vector<ListedFormat> formats;

        double firstListedRate() const;
        bool listsRate (double rate) const;

        /** The format of the side (either side for the wildcard scope) that
        offers the rate, else the side's first; null when the side lists none. */
        const ListedFormat* formatFor (AudioObjectPropertyScope scope, double rate) const;

        /** Whether a listed format of that side (either for the wildcard) has
        this shape and rate. */
        bool offers (AudioObjectPropertyScope scope, const AudioStreamBasicDescription& format) const;
    };

} // namespace vtr4
