#pragma once

// A node of a PipeWire daemon that plays a steady tone, as a sound card's
// capture node does once the server's ALSA monitor has made it: an
// Audio/Source with the properties that monitor gives a USB card's node, the
// first channel at one level, the second at another. A client of its own, on
// a thread of its own, in the daemon's runtime folder.

#include <map>
#include <memory>
#include <string>

namespace vtr4::test
{

    class ToneSource
    {
    public:
        /** Connects and makes the node; it runs once something links to it.
            Throws std::runtime_error when the daemon cannot be reached. */
        ToneSource (const std::string& runtimeFolder, const std::map<std::string, std::string>& properties, float leftDb, float rightDb);

        /** The node goes, as when the card goes. */
        ~ToneSource();

        ToneSource (const ToneSource&) = delete;
        ToneSource& operator= (const ToneSource&) = delete;

        /** New peak levels in dBFS; -infinity for silence. */
        void setLevels (float leftDb, float rightDb);

        /** The properties the server's ALSA monitor gives the capture node of
            a USB card with this number. */
        static std::map<std::string, std::string> usbCardSource (int cardNumber);

        struct Impl;

    private:
        std::unique_ptr<Impl> impl;
    };

} // namespace vtr4::test
