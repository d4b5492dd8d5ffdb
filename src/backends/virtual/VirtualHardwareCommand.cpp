/*
 * Turns the words of one command line into a VirtualHardwareCommand, or into a one-line reason why
 * they form none. The exported function hands over to parse, which picks a branch by the first
 * word; set, fail and signal have parsers of their own that check word count, then each argument.
 * Numbers go through parseNumber, which takes a word whole or refuses it. Nothing here acts on the
 * hardware: the failable call names are read from VirtualHardware, and the result is only a kind
 * plus the fields that kind uses.
 */
#include "backends/virtual/VirtualHardwareCommand.h"

#include <charconv>
#include <cmath>

namespace vtr4
{

    namespace
    {
        using Command = VirtualHardwareCommand;

        // Pairs a status name, as typed after a failable call, with its numeric code for
        // parseStatus.
        struct NamedStatus
        {
            const char* name;
            std::int32_t value;
        };

        // parseStatus compares these names exactly, case included. A name added here is accepted
        // by the fail command with no other change, while codes without an entry can still be
        // given as numbers.
        const NamedStatus namedStatuses[] = {
            { "kIOReturnError", kIOReturnError },
            { "kIOReturnNoMemory", kIOReturnNoMemory },
            { "kIOReturnNoResources", kIOReturnNoResources },
            { "kIOReturnNoDevice", kIOReturnNoDevice },
            { "kIOReturnNotPrivileged", kIOReturnNotPrivileged },
            { "kIOReturnBadArgument", kIOReturnBadArgument },
            { "kIOReturnExclusiveAccess", kIOReturnExclusiveAccess },
            { "kIOReturnUnsupported", kIOReturnUnsupported },
            { "kIOReturnIOError", kIOReturnIOError },
            { "kIOReturnNotOpen", kIOReturnNotOpen },
            { "kIOReturnBusy", kIOReturnBusy },
            { "kIOReturnTimeout", kIOReturnTimeout },
            { "kIOReturnNotReady", kIOReturnNotReady },
            { "kIOReturnNotPermitted", kIOReturnNotPermitted },
            { "kIOReturnAborted", kIOReturnAborted },
            { "kIOReturnNotResponding", kIOReturnNotResponding },
            { "kIOReturnNotFound", kIOReturnNotFound },
            { "kIOUSBPipeStalled", kIOUSBPipeStalled },
            { "KERN_INVALID_ARGUMENT", KERN_INVALID_ARGUMENT },
            { "KERN_FAILURE", KERN_FAILURE },
            { "KERN_INVALID_NAME", KERN_INVALID_NAME },
            { "E_NOINTERFACE", E_NOINTERFACE },
            { "kAudioHardwareUnspecifiedError", kAudioHardwareUnspecifiedError },
            { "kAudioHardwareUnknownPropertyError", kAudioHardwareUnknownPropertyError },
            { "kAudioHardwareBadPropertySizeError", kAudioHardwareBadPropertySizeError },
            { "kAudioHardwareIllegalOperationError", kAudioHardwareIllegalOperationError },
            { "kAudioHardwareBadObjectError", kAudioHardwareBadObjectError },
            { "kAudioHardwareUnsupportedOperationError", kAudioHardwareUnsupportedOperationError }
        };

        // Succeeds only if the whole text is one number: "12dB" stops at the d, so ptr is not end
        // and it is refused, as are a leading space or plus sign. result may already be
        // overwritten when this returns false ("12dB" leaves 12), so callers must not use it then.
        template <typename Number>
        bool parseNumber (const juce::String& text, Number& result, int base = 10)
        {
            const auto utf8 = text.toStdString();
            const auto* begin = utf8.data();
            const auto* end = begin + utf8.size();

            // from_chars accepts "inf" and "nan" as floating-point text, hence the isfinite test.
            // The base has a meaning only for the integer overload.
            if constexpr (std::is_floating_point_v<Number>)
            {
                juce::ignoreUnused (base);
                const auto [ptr, ec] = std::from_chars (begin, end, result);
                return ! utf8.empty() && ec == std::errc() && ptr == end && std::isfinite (result);
            }
            else
            {
                const auto [ptr, ec] = std::from_chars (begin, end, result, base);
                return ! utf8.empty() && ec == std::errc() && ptr == end;
            }
        }

        // Tries the names first, then 0x-hex, then decimal. Signed and unsigned spellings of the
        // same 32 bits give the same status: 0xE00002BC, 3758097084 and -536870212 all end up as
        // -536870212.
        bool parseStatus (const juce::String& text, std::int32_t& status)
        {
            for (auto& named : namedStatuses)
            {
                if (text == named.name)
                {
                    status = named.value;
                    return true;
                }
            }

            if (text.startsWithIgnoreCase ("0x"))
            {
                // Read as unsigned because eight hex digits such as E00002BC exceed the int32
                // maximum. Ten characters are the prefix plus eight digits, and a bare "0x" fails
                // since no digits remain.
                std::uint32_t value = 0;

                if (text.length() > 10 || ! parseNumber (text.substring (2), value, 16))
                    return false;

                status = (std::int32_t) value;
                return true;
            }

            std::int64_t value = 0;

            // The 64-bit value leaves room for both ranges, so the accepted span runs from
            // -2147483648 to 4294967295.
            if (! parseNumber (text, value) || value < std::numeric_limits<std::int32_t>::min() || value > 0xFFFFFFFFll)
                return false;

            // Keeps the low 32 bits: 4294967295 becomes 0xFFFFFFFF and then -1, the same as typing
            // -1.
            status = (std::int32_t) (std::uint32_t) (value & 0xFFFFFFFF);
            return true;
        }

        // Exact, lower-case match; side is left untouched when the word is neither.
        bool parseSide (const juce::String& text, AudioSide& side)
        {
            if (text == "input" || text == "output")
            {
                side = text == "input" ? AudioSide::input : AudioSide::output;
                return true;
            }

            return false;
        }

        // The counts include the verb itself, so "set mute input 1 0" is five words. error is
        // written only on failure.
        bool expectWords (const juce::StringArray& args, int minWords, int maxWords, const char* usage, juce::String& error)
        {
            if (args.size() >= minWords && args.size() <= maxWords)
                return true;

            error = juce::String ("usage: ") + usage;
            return false;
        }

        // Returns false so that a caller can set the usage text and leave in one statement.
        bool failUsage (const char* usage, juce::String& error)
        {
            error = juce::String ("usage: ") + usage;
            return false;
        }

        // parse has already made sure that args[1] exists. Each setting then checks its own exact
        // word count, so "set volume input 1" passes the looser check there and gets the volume
        // usage here.
        bool parseSet (const juce::StringArray& args, Command& c, juce::String& error)
        {
            const auto what = args[1];

            if (what == "volume" || what == "mute")
            {
                const auto usage = what == "volume" ? "set volume input|output 1|2 <dB>" : "set mute input|output 1|2 0|1";

                if (! expectWords (args, 5, 5, usage, error))
                    return false;

                // The channel is compared as text, so "01" or "1.0" is refused and getIntValue
                // below can yield only 1 or 2.
                if (! parseSide (args[2], c.side) || (args[3] != "1" && args[3] != "2"))
                {
                    error = juce::String ("usage: ") + usage;
                    return false;
                }

                c.channel = args[3].getIntValue();

                if (what == "volume")
                {
                    // Parsed as a float, not directly into the double c.value, so a number beyond
                    // float range such as 1e39 is refused here and the later cast back to float
                    // loses nothing.
                    float db = 0.0f;

                    if (! parseNumber (args[4], db))
                    {
                        error = "not a volume in dB: '" + args[4] + "'";
                        return false;
                    }

                    c.kind = Command::Kind::setVolume;
                    c.value = db;
                    return true;
                }

                if (args[4] != "0" && args[4] != "1")
                {
                    error = "mute is 0 or 1, not '" + args[4] + "'";
                    return false;
                }

                c.kind = Command::Kind::setMute;
                // Mute shares the value field with volume and rate: 1.0 is muted, 0.0 is not.
                c.value = args[4] == "1" ? 1.0 : 0.0;
                return true;
            }

            if (what == "rate")
            {
                if (! expectWords (args, 4, 4, "set rate input|output <Hz>", error))
                    return false;

                if (! parseSide (args[2], c.side))
                {
                    error = "usage: set rate input|output <Hz>";
                    return false;
                }

                // parseNumber has ruled out infinity and NaN, so this leaves a finite rate above
                // zero. Which rates the device takes is decided when the command is carried out.
                if (! parseNumber (args[3], c.value) || c.value <= 0.0)
                {
                    error = "not a sample rate in Hz: '" + args[3] + "'";
                    return false;
                }

                c.kind = Command::Kind::setRate;
                return true;
            }

            error = "usage: set volume|mute|rate ...";
            return false;
        }

        // Words are positional, so a count can be given only after a status. Without them c.status
        // stays empty and c.count stays -1, which is how later code can tell "not given" from a
        // given 0 status.
        bool parseFail (const juce::StringArray& args, Command& c, juce::String& error)
        {
            if (! expectWords (args, 2, 4, "fail <call> [status] [count] | fail clear", error))
                return false;

            // Only the exact two-word form clears; "fail clear 0" falls through and "clear" is
            // then looked up as a call name.
            if (args[1] == "clear" && args.size() == 2)
            {
                c.kind = Command::Kind::failClear;
                return true;
            }

            if (! VirtualHardware::getFailableCalls().contains (args[1]))
            {
                error = "unknown platform call '" + args[1] + "' (see --help)";
                return false;
            }

            c.kind = Command::Kind::fail;
            c.call = args[1];

            if (args.size() >= 3)
            {
                std::int32_t status = 0;

                if (! parseStatus (args[2], status))
                {
                    error = "not a status: '" + args[2] + "'";
                    return false;
                }

                c.status = status;
            }

            if (args.size() == 4)
            {
                // A count too large for int makes from_chars fail, so it is refused here instead
                // of wrapping.
                if (! parseNumber (args[3], c.count) || c.count < 1)
                {
                    error = "the count is a whole number from 1: '" + args[3] + "'";
                    return false;
                }
            }

            return true;
        }

        // signal input|output LEFT_DB RIGHT_DB, or signal input|output off.
        bool parseSignal (const juce::StringArray& args, Command& c, juce::String& error)
        {
            constexpr auto usage = "signal input|output <left dB> <right dB> | signal input|output off";

            // A wrong word count and a bad side end in the same usage text; failUsage is needed
            // for the side, as parseSide sets no error.
            if (! expectWords (args, 3, 4, usage, error) || ! parseSide (args[1], c.side))
                return failUsage (usage, error);

            if (args.size() == 3)
            {
                if (args[2] != "off")
                    return failUsage (usage, error);

                c.kind = Command::Kind::signalOff;
                return true;
            }

            // Words 2 and 3 fill signalDb[0] and [1]: "signal input -12 -18" gives channel 1 -12
            // and channel 2 -18.
            for (auto channel = 0; channel < 2; ++channel)
            {
                if (! parseNumber (args[2 + channel], c.signalDb[(size_t) channel]))
                {
                    error = "not a level in dBFS: '" + args[2 + channel] + "'";
                    return false;
                }
            }

            c.kind = Command::Kind::setSignal;
            return true;
        }

        // Returns true only for a complete command. On false c may be half filled, since several
        // branches set the kind before checking the rest.
        bool parse (const juce::StringArray& args, Command& c, juce::String& error)
        {
            if (args.isEmpty())
            {
                error = "no command given (see --help)";
                return false;
            }

            const auto& verb = args[0];

            const std::pair<const char*, Command::Kind> singleWords[] = {
                { "status", Command::Kind::status },
                { "unplug", Command::Kind::unplug },
                { "sleep", Command::Kind::sleep },
                { "wake", Command::Kind::wake },
                { "clear-requests", Command::Kind::clearRequests },
            };

            // These verbs take no arguments and serve as their own usage text: "wake now" is
            // answered with "usage: wake".
            for (auto& [name, kind] : singleWords)
            {
                if (verb == name)
                {
                    c.kind = kind;
                    return expectWords (args, 1, 1, name, error);
                }
            }

            if (verb == "set")
                return expectWords (args, 2, 5, "set volume|mute|rate ...", error) && parseSet (args, c, error);

            if (verb == "fail")
                return parseFail (args, c, error);

            if (verb == "signal")
                return parseSignal (args, c, error);

            if (verb == "plug")
            {
                c.kind = Command::Kind::plug;

                if (! expectWords (args, 1, 2, "plug [audio delay in ms]", error))
                    return false;

                // Without the second word audioDelayMs keeps its default of -1. The upper bound of
                // 600000 ms is ten minutes.
                if (args.size() == 2 && (! parseNumber (args[1], c.audioDelayMs) || c.audioDelayMs < 0 || c.audioDelayMs > 600000))
                {
                    error = "the audio delay is 0 to 600000 ms: '" + args[1] + "'";
                    return false;
                }

                return true;
            }

            error = "unknown command '" + verb + "' (see --help)";
            return false;
        }
    } // namespace

    // Fields that the words don't mention are not reset, so pass a newly made command; a reused
    // one could carry over an earlier status or count.
    bool parseVirtualHardwareCommand (const juce::StringArray& args, VirtualHardwareCommand& command, juce::String& error)
    {
        return parse (args, command, error);
    }

} // namespace vtr4
