// The Linux backend's sample rate. The kernel's USB audio driver sets the
// interface's clock only when a stream opens it, at that stream's rate, and
// on a desktop that stream is the audio server's, which runs its whole graph
// at one rate. So a card's nominal rate is the rate its stream runs at, or
// else the rate the server will open it at; and setting it asks the server
// to run at that rate. Without a server the program that plays chooses.

#include "backends/linux/LinuxBackend.h"

#include "platform/PlatformState.h"
#include "platform/UserNotice.h"

#include <cmath>
#include <cstring>

namespace vtr4
{

    namespace
    {
        const AudioObjectPropertyAddress nominalRateAddress { kAudioDevicePropertyNominalSampleRate,
                                                              kAudioObjectPropertyScopeGlobal,
                                                              kAudioObjectPropertyElementMain };

        // A daemon that is there answers within milliseconds; one that hangs
        // holds the start no longer than this.
        constexpr std::chrono::milliseconds firstAnswerFromServer { 500 };

        double currentRate (const CardStreams& streams, const PipeWireClock::State& server)
        {
            if (streams.runningRate > 0.0)
                return streams.runningRate;

            if (server.ready && server.forcedRate > 0)
                return server.forcedRate;

            if (server.ready && server.defaultRate > 0)
                return server.defaultRate;

            return streams.firstListedRate();
        }

        /** A rate the server can be asked for: a whole number of Hz. */
        bool isSettableRate (double rate)
        {
            return std::isfinite (rate) && rate >= 1.0 && rate <= 1.0e6 && rate == std::floor (rate);
        }
    } // namespace

    void LinuxBackend::startAudioServer()
    {
        audioServer.start (firstAnswerFromServer);
    }

    OSStatus LinuxBackend::getRateDataSize (const Card& card, const AudioObjectPropertyAddress& address, UInt32& size)
    {
        if (address.mSelector == kAudioDevicePropertyNominalSampleRate)
        {
            size = sizeof (Float64);
            return kAudioHardwareNoError;
        }

        const auto streams = CardStreams::read (card.number);

        if (streams.formatFor (address.mScope, currentRate (streams, audioServer.getState())) == nullptr)
            return kAudioHardwareUnsupportedOperationError;

        size = sizeof (AudioStreamBasicDescription);
        return kAudioHardwareNoError;
    }

    OSStatus LinuxBackend::getRateData (const Card& card, const AudioObjectPropertyAddress& address, UInt32& ioSize, void* data)
    {
        const auto streams = CardStreams::read (card.number);
        const auto rate = currentRate (streams, audioServer.getState());

        if (address.mSelector == kAudioDevicePropertyNominalSampleRate)
        {
            if (ioSize < sizeof (Float64))
                return kAudioHardwareBadPropertySizeError;

            if (rate <= 0.0)
                return kAudioHardwareUnsupportedOperationError;

            const Float64 value = rate;
            std::memcpy (data, &value, sizeof (value));
            ioSize = sizeof (value);
            return kAudioHardwareNoError;
        }

        if (ioSize < sizeof (AudioStreamBasicDescription))
            return kAudioHardwareBadPropertySizeError;

        const auto* format = streams.formatFor (address.mScope, rate);

        if (format == nullptr)
            return kAudioHardwareUnsupportedOperationError;

        const auto description = format->describe (rate > 0.0 ? rate : format->rates.front());
        std::memcpy (data, &description, sizeof (description));
        ioSize = sizeof (description);
        return kAudioHardwareNoError;
    }

    OSStatus LinuxBackend::setRate (AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 size, const void* data)
    {
        int number = -1;

        {
            const std::lock_guard<std::mutex> guard (lock);
            const auto* card = findCard (object);

            if (card == nullptr)
                return kAudioHardwareBadObjectError;

            number = card->number;
        }

        const auto streams = CardStreams::read (number);
        double rate = 0.0;

        if (address.mSelector == kAudioDevicePropertyNominalSampleRate)
        {
            if (size != sizeof (Float64))
                return kAudioHardwareBadPropertySizeError;

            std::memcpy (&rate, data, sizeof (rate));

            if (! isSettableRate (rate))
                return kAudioHardwareIllegalOperationError;

            // A card that lists its rates is held to them; one that lists
            // nothing (not a USB card) takes what the server can run at.
            if (! streams.formats.empty() && ! streams.listsRate (rate))
                return kAudioDeviceUnsupportedFormatError;
        }
        else
        {
            if (size != sizeof (AudioStreamBasicDescription))
                return kAudioHardwareBadPropertySizeError;

            AudioStreamBasicDescription format;
            std::memcpy (&format, data, sizeof (format));
            rate = format.mSampleRate;

            // Only the rate can be chosen here (the server picks the sample
            // layout), so the format must be one the card lists at that rate.
            if (streams.formats.empty())
                return kAudioHardwareUnsupportedOperationError;

            if (! isSettableRate (rate) || ! streams.offers (address.mScope, format))
                return kAudioDeviceUnsupportedFormatError;
        }

        // The rate the card reads already (as when the panel writes back what
        // it read on arrival) changes nothing, and pins nothing on the server.
        const auto server = audioServer.getState();

        if (rate == currentRate (streams, server))
            return kAudioHardwareNoError;

        if (server.ready && audioServer.setForcedRate ((UInt32) rate))
        {
            notifyRateChange (object, address);
            return kAudioHardwareNoError;
        }

        if (! rateNoticeGiven.exchange (true))
            tellUser ("Sample rate",
                      "The sample rate cannot be set: no PipeWire audio server is running, so the rate is chosen "
                      "by the program that plays. Start PipeWire to choose the rate here.");

        return kAudioHardwareNotRunningError;
    }

    void LinuxBackend::notifyRateChange (AudioObjectID written, const AudioObjectPropertyAddress& address)
    {
        // The server's rate is every card's rate while no stream of its own runs.
        for (auto id : getAudioObjects())
        {
            std::vector<AudioObjectPropertyAddress> changed { nominalRateAddress };

            if (id == written && address.mSelector != kAudioDevicePropertyNominalSampleRate)
                changed.push_back (address);

            PlatformState::get().listeners.notify (id, std::move (changed));
        }
    }

    void LinuxBackend::rateChangedElsewhere()
    {
        // A server that came back may be gone again later: that is said again.
        if (audioServer.getState().ready)
            rateNoticeGiven = false;

        notifyRateChange (0, nominalRateAddress);
    }

} // namespace vtr4
