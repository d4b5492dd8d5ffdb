/*
 * Collects usbmon text in a background thread and picks loopback control requests out of it on
 * demand. The constructor opens the bus's text stream and starts the thread, which appends raw
 * chunks to one string under a mutex. A query parses everything gathered so far from the start, so
 * repeated calls return earlier requests again.
 */
#include "UsbMonitor.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <sstream>

namespace vtr4::vmtest
{
    UsbMonitor::UsbMonitor (int bus)
    {
        fd = ::open (("/sys/kernel/debug/usb/usbmon/" + std::to_string (bus) + "u").c_str(), O_RDONLY | O_NONBLOCK);

        // With a failed open, fd stays negative, no thread starts, and queries return an empty
        // list.
        if (fd >= 0)
            reader = std::thread ([this]
                                  { read(); });
    }

    UsbMonitor::~UsbMonitor()
    {
        // The flag must be set before the join, or the loop never ends; closing comes last because
        // the thread still uses fd.
        stopping = true;

        if (reader.joinable())
            reader.join();

        if (fd >= 0)
            ::close (fd);
    }

    std::vector<std::string> UsbMonitor::loopbackRequests()
    {
        const std::lock_guard<std::mutex> guard (lock);
        std::vector<std::string> found;
        std::istringstream lines (seen);
        std::string line;
        std::string pendingTag;

        while (std::getline (lines, line))
        {
            std::istringstream words (line);
            std::string tag, time, kind, address, status;
            words >> tag >> time >> kind >> address >> status;

            if (address.rfind ("Co:", 0) != 0)
                continue;

            if (kind == "S" && status == "s")
            {
                std::string type, request, value, index, length;
                words >> type >> request >> value >> index >> length;

                // usbmon prints setup fields in hex without a prefix, so these compare as text.
                if (type != "21" || value != "2000" || index != "0300")
                    continue;

                std::string rest, word;
                while (words >> word)
                    rest += " " + word;

                // "length =  5a": the data stage follows the '='.
                const auto equals = rest.find ('=');
                std::string data = equals == std::string::npos ? "" : rest.substr (equals + 1);
                data.erase (0, data.find_first_not_of (' '));
                found.push_back (type + " " + request + " " + value + " " + index + " " + length + " = " + data);
                // A completion carries its submission's tag. Clearing it after the match stops a
                // later URB with the same tag from being taken for this one.
                pendingTag = tag;
            }
            else if (kind == "C" && tag == pendingTag)
            {
                found.push_back ("-> " + status);
                pendingTag.clear();
            }
        }

        return found;
    }

    void UsbMonitor::read()
    {
        char buffer[4096];

        while (! stopping)
        {
            pollfd p { fd, POLLIN, 0 };

            // The 50 ms timeout bounds how long the destructor waits for an idle bus.
            if (poll (&p, 1, 50) <= 0)
                continue;

            const auto n = ::read (fd, buffer, sizeof (buffer));

            if (n > 0)
            {
                const std::lock_guard<std::mutex> guard (lock);
                seen.append (buffer, (size_t) n);
            }
        }
    }
} // namespace vtr4::vmtest
