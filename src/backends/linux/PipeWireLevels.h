#pragma once

// The peak levels of sound cards through the PipeWire server: the first two
// capture channels of a card's source node, or what plays to the first two
// channels of its sink, through the sink's monitor. A capture stream (float
// samples, each channel's peak per period, nothing else) is linked by this
// client itself to the node's first two ports, so that no session manager
// needs to and nobody else's stream is touched. The card's nodes are found
// by the properties the server's ALSA monitor gives them (api.alsa.card, on
// the node or its device, or the device's USB vendor and product ids), never
// by a name, and followed as they come and go and as the server goes and
// comes back. The client, its thread and its connection exist only while a
// side is measured; the card is never opened through ALSA here.

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace vtr4
{

    class PipeWireLevels
    {
    public:
        /** What the card's nodes are recognised by; a vendor or product id of
        0 for a card that is not on USB. */
        struct Card
        {
            int number = -1;
            int vendorId = 0;
            int productId = 0;
        };

        /** rose(cardNumber, side, channel) runs on the client's thread when a
        channel's peak reaches the wake level after a read found it below
        (or after measuring started). side 0 is the input, channel 1 or 2. */
        explicit PipeWireLevels (std::function<void (int, int, int)> rose);
        ~PipeWireLevels();

        /** Starts or stops measuring one side of a card. Never waits on the
        server: without one, the side reads as silence, and the user is told
        once on standard error. */
        void setMeasuring (const Card& card, int side, bool on);
        bool isMeasuring (int cardNumber, int side) const;

        /** Every side of the card stops (it went away). */
        void forgetCard (int cardNumber);

        /** The highest peak in dBFS since the last read (the last period's
        when none ended since, once), -infinity for silence or no data. */
        float readPeak (int cardNumber, int side, int channel);

        /** Stops measuring everything and ends the client. */
        void stop();

    private:
        struct Client;
        struct Measurement;
        std::shared_ptr<Client> client;
        std::function<void (int, int, int)> rose;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PipeWireLevels)
    };

} // namespace vtr4
