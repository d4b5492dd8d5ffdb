/*
 * Carries a command from words to effect and brings the answer back. makeRequest packs the words
 * as JSON; handleRequest unpacks them, runs execute and packs its outcome, which readReply unpacks
 * again. execute parses the words itself and switches on the kind to act on the VirtualHardware
 * instance, whose state getStatusJson reports. The class keeps no state of its own, so its
 * functions need no set-up.
 */
#include "backends/virtual/VirtualHardwareControl.h"

#include "backends/virtual/VirtualHardware.h"
#include "backends/virtual/VirtualHardwareCommand.h"

#include <charconv>
#include <cmath>

namespace vtr4
{

    namespace
    {
        using Command = VirtualHardwareCommand;

        // Local short name for the shared parser; validate and execute both go through it, so they
        // accept the same words.
        bool parse (const juce::StringArray& args, Command& c, juce::String& error)
        {
            return parseVirtualHardwareCommand (args, c, error);
        }

        // Gives the same words parseSide accepts; they are also the keys in the status JSON, so
        // changing them changes the output format.
        const char* sideName (AudioSide side)
        {
            return side == AudioSide::input ? "input" : "output";
        }

        /** The float as its shortest decimal text, so -12.3f shows as -12.3. */
        juce::var shortestDecimal (float value)
        {
            // Widening -12.3f straight to double would print as about -12.3000002. The float is
            // written as its shortest exact text instead, and that text is read back as a double.
            // The shortest form of a float fits well within 31 characters, so the error code can
            // be ignored; the last byte is left for the terminator.
            char text[32] = {};
            const auto [ptr, ec] = std::to_chars (text, text + sizeof (text) - 1, value);
            juce::ignoreUnused (ec);
            *ptr = 0;
            double result = 0.0;
            std::from_chars (text, ptr, result);
            return result;
        }

        // Always returns false, for use as "call() || failWith (...)": the || skips it on success,
        // so error is set only when the call failed.
        bool failWith (juce::String& error, const juce::String& reason)
        {
            error = reason;
            return false;
        }

        // Carries out the three set commands. Being plugged in and having an audio device are
        // separate conditions, as plug can delay the audio device, so each has its own reason.
        bool setOnInterface (const Command& c, juce::String& error)
        {
            auto& hardware = VirtualHardware::getInstance();
            const auto device = hardware.getInterfaceId();

            if (! hardware.isPlugged (device))
                return failWith (error, "the interface is unplugged");

            if (! hardware.isAudioPresent (device))
                return failWith (error, "the interface's audio device has not appeared yet");

            auto ok = false;

            switch (c.kind)
            {
                case Command::Kind::setVolume:
                    // The cast back to float is exact, since parseSet read the volume as a float
                    // before storing it in the double.
                    ok = hardware.setVolumeDb (device, c.side, c.channel, (float) c.value);
                    break;
                case Command::Kind::setMute:
                    ok = hardware.setMuted (device, c.side, c.channel, c.value != 0.0);
                    break;
                case Command::Kind::setRate:
                    ok = hardware.setNominalRate (device, c.side, c.value);
                    break;
                // execute sends none of these kinds here; if one came, ok would stay false and the
                // command would be reported as refused. Listing them instead of a default lets the
                // compiler warn about a newly added kind.
                case Command::Kind::setSignal:
                case Command::Kind::signalOff:
                case Command::Kind::status:
                case Command::Kind::plug:
                case Command::Kind::unplug:
                case Command::Kind::sleep:
                case Command::Kind::wake:
                case Command::Kind::fail:
                case Command::Kind::failClear:
                case Command::Kind::clearRequests:
                    break;
            }

            return ok || failWith (error, juce::String ("the device refused the new ") + sideName (c.side) + " setting");
        }
    } // namespace

    //==============================================================================
    bool VirtualHardwareControl::validate (const juce::StringArray& args, juce::String& error)
    {
        // The parsed command is thrown away; only the verdict and the reason matter. A command
        // that passes can still fail in execute, for example when the interface is unplugged.
        Command c;
        return parse (args, c, error);
    }

    // Sets output for status only; the other commands leave it as it was and report through the
    // return value. On failure error holds the reason, from the parser or from the hardware call.
    bool VirtualHardwareControl::execute (const juce::StringArray& args, juce::String& output, juce::String& error)
    {
        Command c;

        if (! parse (args, c, error))
            return false;

        auto& hardware = VirtualHardware::getInstance();
        const auto device = hardware.getInterfaceId();

        switch (c.kind)
        {
            case Command::Kind::status:
                output = getStatusJson();
                return true;

            case Command::Kind::plug:
                // A delay of -1 means none was typed and is passed on as it is.
                return hardware.plug (device, c.audioDelayMs) || failWith (error, "the interface is already plugged in");

            case Command::Kind::unplug:
                return hardware.unplug (device) || failWith (error, "the interface is already unplugged");

            case Command::Kind::setVolume:
            case Command::Kind::setMute:
            case Command::Kind::setRate:
                return setOnInterface (c, error);

            case Command::Kind::sleep:
                hardware.sendSleep();
                return true;

            case Command::Kind::wake:
                hardware.sendWake();
                return true;

            case Command::Kind::fail:
                // An empty status and a count of -1 likewise go through unchanged when the words
                // were left out.
                return hardware.failCall (c.call, c.status, c.count) || failWith (error, "cannot inject that fault");

            case Command::Kind::failClear:
                hardware.clearFaults();
                return true;

            case Command::Kind::clearRequests:
                hardware.clearUsbRequests (device);
                return true;

            // The generator is the interface's own: it keeps its tone while unplugged.
            case Command::Kind::setSignal:
                return hardware.setSignal (device, c.side, c.signalDb) || failWith (error, "the interface has no such side");

            // The same setter serves both signal commands: two levels start the tone, an empty
            // optional turns it off.
            case Command::Kind::signalOff:
                return hardware.setSignal (device, c.side, std::nullopt) || failWith (error, "the interface has no such side");
        }

        // Every enumerator returns inside the switch, so this is reached only for a value outside
        // the enum. A new kind needs its own case there.
        return failWith (error, "unknown command");
    }

    // Values the hardware can't give are shown in two ways: volume, mute and rate fall back to 0,
    // while signal and loopback mode become null. A reader of the JSON therefore can't tell a
    // missing volume from a real 0 dB.
    juce::String VirtualHardwareControl::getStatusJson()
    {
        auto& hardware = VirtualHardware::getInstance();
        const auto device = hardware.getInterfaceId();

        // Calls read once per side and returns an object such as {"input": ..., "output": ...}.
        // Wrapping the new DynamicObject in a var hands it to reference counting, so nothing
        // deletes it by hand.
        const auto perSide = [&] (auto&& read)
        {
            auto* sides = new juce::DynamicObject();

            for (auto side : { AudioSide::input, AudioSide::output })
                sides->setProperty (sideName (side), read (side));

            return juce::var (sides);
        };

        // Builds on perSide with a two-element array for each side. Channels count from 1 but
        // array positions from 0, so -12.3 on channel 1 and -6 on channel 2 read as [-12.3, -6.0].
        const auto pair = [&] (auto&& read)
        {
            return perSide ([&] (AudioSide side)
                            {
            juce::Array<juce::var> values;
            values.add (read (side, 1));
            values.add (read (side, 2));
            return juce::var (values); });
        };

        // Stays a raw pointer until the var in the return statement takes it over, so an early
        // return added in between would leak it.
        auto* status = new juce::DynamicObject();
        status->setProperty ("present", hardware.isPlugged (device));
        status->setProperty ("audio_present", hardware.isAudioPresent (device));
        status->setProperty ("usb_open", hardware.isUsbOpen (device));
        status->setProperty ("volume_db", pair ([&] (AudioSide side, int channel)
                                                { return shortestDecimal (hardware.getVolumeDb (device, side, channel).value_or (0.0f)); }));
        // Shown as the numbers 1 and 0, matching the words that "set mute" takes, not as JSON
        // booleans.
        status->setProperty ("mute", pair ([&] (AudioSide side, int channel)
                                           { return juce::var (hardware.isMuted (device, side, channel).value_or (false) ? 1 : 0); }));
        status->setProperty ("metering", perSide ([&] (AudioSide side)
                                                  { return juce::var (hardware.isMetering (device, side)); }));
        status->setProperty ("signal_db", perSide ([&] (AudioSide side)
                                                   {
                                                       // Null means the generator is off on that side, or
                                                       // that there is no signal to report; otherwise the
                                                       // two levels are in channel order.
                                                       const auto signal = hardware.getSignal (device, side);

                                                       if (! signal.has_value())
                                                           return juce::var();

                                                       juce::Array<juce::var> levels { shortestDecimal ((*signal)[0]), shortestDecimal ((*signal)[1]) };
                                                       return juce::var (levels); }));
        status->setProperty ("nominal_rate", perSide ([&] (AudioSide side)
                                                      { return juce::var (hardware.getNominalRate (device, side).value_or (0.0)); }));

        const auto mode = hardware.getLoopbackMode (device);
        status->setProperty ("loopback_mode", mode.has_value() ? juce::var (*mode) : juce::var());

        juce::Array<juce::var> requests;

        // Lists the requests in the order getUsbRequests returns them, until clear-requests
        // empties the list. The fields are cast to int so that they appear as plain decimal
        // numbers.
        for (auto& r : hardware.getUsbRequests (device))
        {
            auto* request = new juce::DynamicObject();
            request->setProperty ("bmRequestType", (int) r.bmRequestType);
            request->setProperty ("bRequest", (int) r.bRequest);
            request->setProperty ("wValue", (int) r.wValue);
            request->setProperty ("wIndex", (int) r.wIndex);

            juce::Array<juce::var> data;

            for (auto byte : r.data)
                data.add ((int) byte);

            request->setProperty ("data", data);
            requests.add (juce::var (request));
        }

        status->setProperty ("usb_requests", requests);
        status->setProperty ("power_allowed", hardware.getPowerAllowedCount());

        // The true asks JUCE for everything on one line.
        return juce::JSON::toString (juce::var (status), true);
    }

    // The call names come from the same list parseFail checks, so they can't drift apart. The
    // commands above them are written by hand and must be edited along with the parser. "--help"
    // itself is no verb of the parser, which would answer it as an unknown command.
    juce::String VirtualHardwareControl::getHelpText()
    {
        return juce::String (
                   "Usage: vtr4-virtual-device <command>\n"
                   "\n"
                   "Acts on the virtual hardware of the VT-R4 Panel running for this user, as the\n"
                   "interface itself or another program would.\n"
                   "\n"
                   "Commands:\n"
                   "  status                              print the interface's state as one JSON object\n"
                   "  plug [audio delay ms]               plug the interface in; its audio device appears\n"
                   "                                      after the delay (default 0)\n"
                   "  unplug                              pull the interface out\n"
                   "  set volume input|output 1|2 <dB>    set a channel's volume (any finite value)\n"
                   "  set mute input|output 1|2 0|1       mute or unmute a channel\n"
                   "  set rate input|output <Hz>          set one side's nominal sample rate\n"
                   "  signal input|output <L dB> <R dB>   play a tone whose peaks on channels 1 and 2\n"
                   "                                      are these levels in dBFS (the level meters)\n"
                   "  signal input|output off             silence on that side\n"
                   "  sleep                               send can-sleep, then will-sleep\n"
                   "  wake                                send will-power-on, then has-powered-on\n"
                   "  fail <call> [status] [count]        make the panel's next <count> calls of <call>\n"
                   "                                      fail with <status> (default: every call, the\n"
                   "                                      call's usual error); status 0 stops failing it\n"
                   "  fail clear                          stop every injected failure\n"
                   "  clear-requests                      forget the USB control requests received\n"
                   "  --help                              this text\n"
                   "\n"
                   "A status is a decimal or 0x-hex number, or one of the names kIOReturnError,\n"
                   "kIOReturnNoDevice, kIOUSBPipeStalled, kAudioHardwareUnspecifiedError, ...\n"
                   "\n"
                   "Calls that can fail:\n  ")
               + VirtualHardware::getFailableCalls().joinIntoString ("\n  ")
               + "\n\n"
                 "Exit status: 0 on success, 1 for bad input or a refused command, 2 when no\n"
                 "panel with virtual hardware runs for this user.\n";
    }

    //==============================================================================
    std::string VirtualHardwareControl::makeRequest (const juce::StringArray& args)
    {
        juce::Array<juce::var> words;

        for (auto& word : args)
            words.add (word);

        return juce::JSON::toString (juce::var (words), true).toStdString();
    }

    // Answers every request with a reply text, malformed ones included, so the other end gets a
    // reason in each case. The words are parsed anew in execute; nothing depends on validate
    // having been called before.
    std::string VirtualHardwareControl::handleRequest (const std::string& request)
    {
        // Puts the text under "output" or "error" according to ok, the keys readReply looks up.
        const auto reply = [] (bool ok, const juce::String& text)
        {
            auto* object = new juce::DynamicObject();
            object->setProperty ("ok", ok);
            object->setProperty (ok ? "output" : "error", text);
            return juce::JSON::toString (juce::var (object), true).toStdString();
        };

        juce::var parsed;

        // The order matters: the size test comes first so that an oversized request is never
        // parsed and the cast to int can't overflow, and parsed is inspected only once parsing
        // succeeded. An empty array passes and is then answered with "no command given".
        if (request.size() > maxRequestBytes
            || juce::JSON::parse (juce::String::fromUTF8 (request.data(), (int) request.size()), parsed).failed()
            || ! parsed.isArray()
            || parsed.size() > maxWords)
            return reply (false, "malformed request");

        juce::StringArray args;

        for (auto& word : *parsed.getArray())
        {
            // A bare number is refused, not converted: ["set", "mute", "input", 1, 1] is
            // malformed, since the parser works on text.
            if (! word.isString())
                return reply (false, "malformed request");

            args.add (word.toString());
        }

        juce::String output, error;
        const auto ok = execute (args, output, error);
        return reply (ok, ok ? output : error);
    }

    // Writes output on success and error on failure, leaving the other as it was. A false result
    // covers both a command the panel refused, with the panel's own reason, and a reply that is no
    // JSON object with an "ok" entry.
    bool VirtualHardwareControl::readReply (const std::string& reply, juce::String& output, juce::String& error)
    {
        juce::var parsed;

        if (juce::JSON::parse (juce::String::fromUTF8 (reply.data(), (int) reply.size()), parsed).failed()
            || ! parsed.isObject()
            || ! parsed.hasProperty ("ok"))
        {
            error = "unreadable reply from the panel";
            return false;
        }

        if (! (bool) parsed["ok"])
        {
            error = parsed["error"].toString();
            return false;
        }

        output = parsed["output"].toString();
        return true;
    }

} // namespace vtr4
