/*
 * Answers questions about the guest by running shell commands and by looking into /proc, /sys and
 * /dev. Failures come back as values: -1, an empty string, or amixer's own words in angle
 * brackets, which no number can equal.
 */
#include "GuestSystem.h"

#include <juce_core/juce_core.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vtr4::vmtest
{
    Output run (const std::string& command)
    {
        Output result;
        auto* pipe = popen ((command + " 2>&1").c_str(), "r");

        if (pipe == nullptr)
            return result;

        char buffer[512];

        while (fgets (buffer, sizeof (buffer), pipe) != nullptr)
            result.text += buffer;

        const auto status = pclose (pipe);
        // A shell ended by a signal gives -1, as does a failed popen; exit 3 gives 3.
        result.status = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
        return result;
    }

    std::string readFile (const std::string& path)
    {
        std::ifstream file (path);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    int cardWith (const std::string& file, const std::string& content)
    {
        // Only the start is compared, as the file's text ends in a newline; an unused card number
        // reads as empty text and is passed over.
        for (int n = 0; n < 32; ++n)
            if (readFile ("/proc/asound/card" + std::to_string (n) + "/" + file).rfind (content, 0) == 0)
                return n;

        return -1;
    }

    bool hasPcm (int card, char direction)
    {
        return card >= 0 && ::access (("/dev/snd/pcmC" + std::to_string (card) + "D0" + direction).c_str(), F_OK) == 0;
    }

    int interfaceCard() { return cardWith ("usbid", "17c8:700f"); }
    int gadgetCard() { return cardWith ("id", "UAC2Gadget"); }

    std::string amixerValue (int card, const char* control)
    {
        const auto out = run ("amixer -c " + std::to_string (card) + " cget name='" + control + "'");
        const auto at = out.text.find (": values=");

        if (out.status != 0 || at == std::string::npos)
            return "<" + out.text + ">";

        // The marker is nine characters long, so ": values=1" and a newline give 1.
        const auto start = at + 9;
        return out.text.substr (start, out.text.find ('\n', start) - start);
    }

    std::string usbipPort()
    {
        const auto out = run ("usbip port");
        const auto at = out.text.find ("Port ");

        if (at == std::string::npos)
            return {};

        // atoi stops at the colon, so "Port 00:" gives 0; only the first port listed is read.
        return std::to_string (std::atoi (out.text.c_str() + at + 5));
    }

    std::string interfaceZeroDriver()
    {
        char target[256] = {};
        const auto length = readlink ("/sys/bus/usb/devices/1-1:1.0/driver", target, sizeof (target) - 1);
        // readlink adds no terminating zero, so the length bounds the text; the link's last path
        // component is the driver's name.
        return length > 0 ? juce::File (juce::String (target, (size_t) length)).getFileName().toStdString() : std::string();
    }
} // namespace vtr4::vmtest
