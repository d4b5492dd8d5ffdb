/*
 * Reads the text that the kernel's USB audio driver publishes under /proc/asound and answers which
 * sample formats and rates a card offers, and at which rate it runs now. read() fetches three
 * files and hands their text to parse(), which touches no files itself. parse() builds a list of
 * formats, each with its side, layout, channel count and rates, and drops the incomplete ones. The
 * queries below it search that list in the kernel's order and rely on each entry having at least
 * one rate.
 */
#include "backends/linux/CardStreams.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>

namespace vtr4
{

    namespace
    {
        // bytes is the room a sample takes and bits the part of it that is used: S24_3LE and
        // S24_LE both carry 24 bits, in 3 and 4 bytes.
        struct SampleLayout
        {
            const char* name;
            UInt32 bytes;
            UInt32 bits;
        };

        // The signed integer layouts USB audio interfaces use, as the kernel names them.
        constexpr SampleLayout sampleLayouts[] = {
            { "S16_LE", 2, 16 },
            { "S24_3LE", 3, 24 },
            { "S24_LE", 4, 24 },
            { "S32_LE", 4, 32 },
        };

        // Null for a layout not in the table, which makes parse() drop the format. The result
        // points into a constant table and stays valid.
        const SampleLayout* findLayout (const juce::String& name)
        {
            for (const auto& layout : sampleLayouts)
                if (name == layout.name)
                    return &layout;

            return nullptr;
        }

        // Text without a number parses as 0, so this check also filters out unreadable rates.
        bool isPlausibleRate (double rate)
        {
            return std::isfinite (rate) && rate > 0.0;
        }

        /** "rate: 48000 (48000/1)" from a hw_params file; 0 while the stream is
        closed or not set up. */
        double parseRunningRate (const juce::String& params)
        {
            // The number is read up to the first character that does not belong to it, so "48000
            // (48000/1)" gives 48000.
            for (const auto& line : juce::StringArray::fromLines (params))
                if (line.startsWith ("rate:"))
                    return line.fromFirstOccurrenceOf ("rate:", false, false).trim().getDoubleValue();

            return 0.0;
        }

        /** A /proc file's text. They report a size of 0, so they are read to
        their end rather than for their size. */
        juce::String readProcFile (const juce::File& file)
        {
            // A missing file gives an empty text, not an error, and parse() then finds no formats
            // or rate in it.
            std::ifstream in (file.getFullPathName().toStdString());
            std::ostringstream text;
            text << in.rdbuf();
            return juce::String::fromUTF8 (text.str().c_str());
        }

        // A scope other than input or output, such as the global one, matches both sides.
        bool sideMatches (const ListedFormat& format, AudioObjectPropertyScope scope)
        {
            if (scope == kAudioObjectPropertyScopeInput)
                return format.side == MixerSide::input;

            if (scope == kAudioObjectPropertyScopeOutput)
                return format.side == MixerSide::output;

            return true;
        }
    } // namespace

    //==============================================================================
    bool ListedFormat::offers (double rate) const
    {
        // A continuous format holds exactly its lowest and highest rate, so 44100 is offered by
        // 8000 - 96000. A list needs an exact match: 44100, 48000 does not offer 47000.
        if (! isPlausibleRate (rate) || rates.empty())
            return false;

        if (continuousRates)
            return rate >= rates.front() && rate <= rates.back();

        return std::find (rates.begin(), rates.end(), rate) != rates.end();
    }

    // Describes the format as interleaved PCM, where a packet is one frame. Two channels in 3
    // bytes each give 6 bytes per frame; 24 bits in 4 bytes give 8, without the packed flag, as
    // not all bits are used.
    AudioStreamBasicDescription ListedFormat::describe (double rate) const
    {
        AudioStreamBasicDescription d {};
        d.mSampleRate = rate;
        d.mFormatID = kAudioFormatLinearPCM;
        d.mFormatFlags = kAudioFormatFlagIsSignedInteger | (packed ? kAudioFormatFlagIsPacked : 0u);
        d.mBytesPerFrame = bytesPerSample * channels;
        d.mBytesPerPacket = d.mBytesPerFrame;
        d.mFramesPerPacket = 1;
        d.mChannelsPerFrame = channels;
        d.mBitsPerChannel = bits;
        return d;
    }

    //==============================================================================
    CardStreams CardStreams::read (int cardNumber)
    {
        // Covers the card's first PCM device and its first substream in each direction.
        const auto folder = juce::File ("/proc/asound/card" + juce::String (cardNumber));
        return parse (readProcFile (folder.getChildFile ("stream0")),
                      readProcFile (folder.getChildFile ("pcm0p/sub0/hw_params")),
                      readProcFile (folder.getChildFile ("pcm0c/sub0/hw_params")));
    }

    CardStreams CardStreams::parse (const juce::String& stream0, const juce::String& playbackParams, const juce::String& captureParams)
    {
        CardStreams streams;

        // Playback is looked at first, so its rate is the one kept when both directions run.
        for (const auto& params : { playbackParams, captureParams })
        {
            const auto rate = parseRunningRate (params);

            if (isPlausibleRate (rate))
            {
                streams.runningRate = rate;
                break;
            }
        }

        // Each "Interface N" line under "Playback:" or "Capture:" starts a format;
        // the status block of a running stream says "Interface = N" instead.
        std::optional<MixerSide> side;
        // Parser state: no format is open until an "Interface N" line, and layout stays null until
        // that format names a known one.
        std::optional<ListedFormat> current;
        const SampleLayout* layout = nullptr;

        // Closes the open format, keeping it only when layout, channels and rates were all found.
        // Clearing layout stops the next format from inheriting it. Harmless when none is open.
        const auto finish = [&]
        {
            if (current.has_value() && layout != nullptr && current->channels > 0 && ! current->rates.empty())
                streams.formats.push_back (*current);

            current.reset();
            layout = nullptr;
        };

        for (const auto& rawLine : juce::StringArray::fromLines (stream0))
        {
            const auto line = rawLine.trim();

            // Compares the untrimmed line, so that only a heading at the very start of a line
            // switches sides.
            if (rawLine == "Playback:" || rawLine == "Capture:")
            {
                finish();
                side = rawLine == "Playback:" ? MixerSide::output : MixerSide::input;
                continue;
            }

            if (! side.has_value())
                continue;

            if (line.startsWith ("Interface ") && ! line.containsChar ('='))
            {
                finish();
                current = ListedFormat {};
                current->side = *side;
                continue;
            }

            if (! current.has_value())
                continue;

            const auto value = line.fromFirstOccurrenceOf (":", false, false).trim();

            if (line.startsWith ("Format:"))
            {
                // A format that offers several sample layouts names them all.
                layout = findLayout (value.upToFirstOccurrenceOf (" ", false, false));

                if (layout != nullptr)
                {
                    current->bytesPerSample = layout->bytes;
                    current->bits = layout->bits;
                    // Packed means that the sample fills its bytes: true for 24 bits in 3 bytes,
                    // false for 24 in 4.
                    current->packed = layout->bits == layout->bytes * 8;
                }
            }
            else if (line.startsWith ("Channels:"))
            {
                // A count that is missing or not a number becomes 0, and finish() then drops the
                // format.
                current->channels = (UInt32) juce::jlimit (0, 64, value.getIntValue());
            }
            else if (line.startsWith ("Bits:") && layout != nullptr)
            {
                // Refines the layout's own figure, so it takes effect only after the format line.
                // S32_LE with 24 bits becomes 24 used bits in 4 bytes, no longer packed. Zero, or
                // more bits than the bytes can hold, leaves the layout's figure in place.
                const auto bits = (UInt32) juce::jmax (0, value.getIntValue());

                if (bits > 0 && bits <= layout->bytes * 8)
                {
                    current->bits = bits;
                    current->packed = bits == layout->bytes * 8;
                }
            }
            else if (line.startsWith ("Rates:"))
            {
                // "44100, 48000" or "8000 - 96000 (continuous)".
                current->continuousRates = value.endsWith ("(continuous)");
                // Turning the dash into a comma lets one loop read both forms: "8000 - 96000
                // (continuous)" splits into 8000 and 96000.
                const auto list = current->continuousRates ? value.upToFirstOccurrenceOf ("(", false, false).replaceCharacter ('-', ',')
                                                           : value;

                for (const auto& item : juce::StringArray::fromTokens (list, ",", {}))
                {
                    const auto rate = item.trim().getDoubleValue();

                    if (isPlausibleRate (rate))
                        current->rates.push_back (rate);
                }

                // offers() treats the first and last entries as the ends of the range, so a range
                // without exactly two is emptied and the format dropped.
                if (current->continuousRates && current->rates.size() != 2)
                    current->rates.clear();
            }
        }

        // The last format has no heading or interface line after it to close it.
        finish();
        return streams;
    }

    double CardStreams::firstListedRate() const
    {
        // Taking the first rate is allowed because finish() keeps no format without one.
        return formats.empty() ? 0.0 : formats.front().rates.front();
    }

    bool CardStreams::listsRate (double rate) const
    {
        return std::any_of (formats.begin(), formats.end(), [rate] (const ListedFormat& f)
                            { return f.offers (rate); });
    }

    // Prefers the first format on that side that offers the rate, and otherwise falls back to the
    // side's first one, so the result may not support the rate. Null means that the side has no
    // format at all. The pointer refers into formats and lasts only as long as that list is
    // unchanged.
    const ListedFormat* CardStreams::formatFor (AudioObjectPropertyScope scope, double rate) const
    {
        const ListedFormat* first = nullptr;

        for (const auto& f : formats)
        {
            if (! sideMatches (f, scope))
                continue;

            if (f.offers (rate))
                return &f;

            if (first == nullptr)
                first = &f;
        }

        return first;
    }

    bool CardStreams::offers (AudioObjectPropertyScope scope, const AudioStreamBasicDescription& format) const
    {
        return std::any_of (formats.begin(), formats.end(), [&] (const ListedFormat& f)
                            {
                                if (! sideMatches (f, scope) || ! f.offers (format.mSampleRate))
                                    return false;

                                // Describing the listed format at the requested rate leaves the
                                // other fields to compare. The flags must be equal as a whole, so
                                // a request with one extra flag is refused.
                                const auto listed = f.describe (format.mSampleRate);
                                return format.mFormatID == listed.mFormatID
                                       && format.mFormatFlags == listed.mFormatFlags
                                       && format.mBytesPerPacket == listed.mBytesPerPacket
                                       && format.mFramesPerPacket == listed.mFramesPerPacket
                                       && format.mBytesPerFrame == listed.mBytesPerFrame
                                       && format.mChannelsPerFrame == listed.mChannelsPerFrame
                                       && format.mBitsPerChannel == listed.mBitsPerChannel; });
    }

} // namespace vtr4
