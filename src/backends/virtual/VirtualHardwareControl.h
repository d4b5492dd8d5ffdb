#pragma once

// The commands of vtr4-virtual-device: parsed the same way by the tool (to
// refuse bad input before connecting) and by the panel's control channel
// (which acts on them), and the request and reply texts between the two.

#include <juce_core/juce_core.h>

#include <string>

namespace vtr4
{

    class VirtualHardwareControl
    {
    public:
        /** True when args form a command; otherwise a one-line reason. */
        static bool validate (const juce::StringArray& args, juce::String& error);

        /** Acts on the virtual hardware; output is what the tool prints. */
        static bool execute (const juce::StringArray& args, juce::String& output, juce::String& error);

        /** The interface's state, as `status` prints it (one JSON object). */
        static juce::String getStatusJson();

        static juce::String getHelpText();

        //==============================================================================
        // The wire: a request is a JSON array of the command's words; a reply is
        // {"ok": true, "output": "..."} or {"ok": false, "error": "..."}.
        static std::string makeRequest (const juce::StringArray& args);
        static std::string handleRequest (const std::string& request);

        /** False for a failed command, or a reply that cannot be read. */
        static bool readReply (const std::string& reply, juce::String& output, juce::String& error);

        static constexpr size_t maxRequestBytes = 4096;
        static constexpr int maxWords = 16;
    };

} // namespace vtr4
