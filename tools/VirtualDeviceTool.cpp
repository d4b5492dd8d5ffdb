// vtr4-virtual-device: acts on the virtual hardware of the panel running for
// this user, over the control channel in the user's runtime folder.

#include "backends/Backends.h"
#include "backends/virtual/VirtualHardwareControl.h"
#include "platform/LocalSocket.h"

#include <iostream>

namespace
{
    // 1 covers rejected arguments and a reply that readReply refuses; 2 covers a missing socket
    // file or a failed exchange.
    constexpr int exitBadInput = 1;
    constexpr int exitNoPanel = 2;
    constexpr int replyTimeoutMs = 5000;

    int complain (const juce::String& reason, int status)
    {
        // Each CR or LF becomes one space, so a complaint stays on a single line.
        std::cerr << "vtr4-virtual-device: " << reason.replaceCharacters ("\r\n", "  ") << std::endl;
        return status;
    }
} // namespace

int main (int argc, char* argv[])
{
    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (juce::String (juce::CharPointer_UTF8 (argv[i])));

    // Handled before validation and the socket lookup, so help works with no panel running.
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "help"))
    {
        std::cout << vtr4::VirtualHardwareControl::getHelpText() << std::flush;
        return 0;
    }

    juce::String error;

    // Arguments are checked before any connection, so bad input gives status 1 even when no panel
    // runs.
    if (! vtr4::VirtualHardwareControl::validate (args, error))
        return complain (error, exitBadInput);

    const auto socketFile = vtr4::getVirtualHardwareSocketFile (error);

    // A default File stands for no path, with the reason left in error.
    if (socketFile == juce::File())
        return complain (error, exitNoPanel);

    std::string reply;

    if (! vtr4::localSocketExchange (socketFile, vtr4::VirtualHardwareControl::makeRequest (args), reply, replyTimeoutMs, error))
        return complain ("no VT-R4 Panel with virtual hardware runs for this user (" + error + ")", exitNoPanel);

    juce::String output;

    if (! vtr4::VirtualHardwareControl::readReply (reply, output, error))
        return complain (error, exitBadInput);

    // A command with nothing to report succeeds silently, without a blank line.
    if (output.isNotEmpty())
        std::cout << output << std::endl;

    return 0;
}
