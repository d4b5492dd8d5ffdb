// Choosing and starting the backend from the environment.

#include "PlatformTestSupport.h"

#include "backends/Backends.h"
#include "backends/linux/LinuxBackend.h"
#include "platform/LocalSocket.h"

#include <cstdlib>

using namespace vtr4;
using namespace vtr4::test;

namespace
{
    // A null value removes the variable instead of setting it, so a table row can ask for "not
    // set" with nullptr.
    void setOrUnset (const char* name, const char* value)
    {
        if (value != nullptr)
            ::setenv (name, value, 1);
        else
            ::unsetenv (name);
    }
} // namespace

class PlatformStartTest : public PlatformTest
{
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable
        // array, and it holds the real folder path afterwards.
        char pattern[] = "/tmp/vtr4-start-test-XXXXXX";
        ASSERT_NE (::mkdtemp (pattern), nullptr);
        runtimeFolder = juce::File (pattern);
        ::setenv ("XDG_RUNTIME_DIR", pattern, 1);
    }

    void TearDown() override
    {
        // The platform stops while its runtime folder still exists, because the control socket
        // lives in there. The folder is deleted only after that.
        stopPlatform();

        for (auto* name : { "VTR4_HARDWARE", "VTR4_VIRTUAL_DEVICE", "VTR4_VIRTUAL_OBJECTS", "XDG_RUNTIME_DIR" })
            ::unsetenv (name);

        runtimeFolder.deleteRecursively();
        PlatformTest::TearDown();
    }

    juce::File runtimeFolder;
};

TEST_F (PlatformStartTest, TheEnvironmentChoosesTheBackendAndTheInterfaceState)
{
    struct Case
    {
        const char* hardwareVariable;
        const char* device;
        const char* objects;
        bool starts;
        const char* errorMentions;
        // Compared only in rows that start: "absent" is a valid choice that starts the platform
        // with the interface unplugged, unlike "gone", which is refused.
        bool plugged;
        // True when input and output are expected to be two different audio objects, as with
        // "two"; "one" and an unset variable give a single object for both sides.
        bool separate;
    };

    const Case cases[] = {
        { "virtual", nullptr, nullptr, true, "", true, false },
        { "virtual", "present", "one", true, "", true, false },
        { "virtual", "", "", true, "", true, false },
        { "virtual", "absent", nullptr, true, "", false, false },
        { "virtual", nullptr, "two", true, "", true, true },
        { "alsa", nullptr, nullptr, false, "VTR4_HARDWARE='alsa'", true, false },
        { "Virtual", nullptr, nullptr, false, "VTR4_HARDWARE", true, false },
        { "virtual", "gone", nullptr, false, "VTR4_VIRTUAL_DEVICE='gone'", true, false },
        { "virtual", nullptr, "3", false, "VTR4_VIRTUAL_OBJECTS='3'", true, false },
    };

    for (auto& c : cases)
    {
        const auto show = [] (const char* v)
        { return juce::String (v != nullptr ? v : "(unset)"); };
        SCOPED_TRACE (show (c.hardwareVariable) + " / " + show (c.device) + " / " + show (c.objects));
        // Clears what the row before left behind. Refused rows expect the interface to be
        // unplugged after this, so in the other rows it is the start that plugs it in.
        hardware.reset (false);
        setOrUnset ("VTR4_HARDWARE", c.hardwareVariable);
        setOrUnset ("VTR4_VIRTUAL_DEVICE", c.device);
        setOrUnset ("VTR4_VIRTUAL_OBJECTS", c.objects);

        juce::String error;
        EXPECT_EQ (startPlatformFromEnvironment (error), c.starts) << error;
        EXPECT_TRUE (error.contains (c.errorMentions)) << error;

        if (! c.starts)
        {
            EXPECT_FALSE (hardware.isPlugged (hardware.getInterfaceId())) << "no silent fallback";
            // The object and socket checks below describe a running platform, so a refused row
            // ends here.
            continue;
        }

        const auto id = hardware.getInterfaceId();
        EXPECT_EQ (hardware.isPlugged (id), c.plugged);

        // The sides are compared only while the interface is plugged in. The "absent" row skips
        // this but must still have a live control socket.
        if (c.plugged)
        {
            EXPECT_EQ (hardware.getAudioObject (id, AudioSide::input) != hardware.getAudioObject (id, AudioSide::output), c.separate);
        }

        juce::String ignored;
        EXPECT_TRUE (isLocalSocketLive (getVirtualHardwareSocketFile (ignored)));
        stopPlatform();
    }
}

TEST_F (PlatformStartTest, TheMachinesOwnHardwareIsTheDefaultAndOpensNoControlChannel)
{
    // The cast gives the braced list the single element type const char*; a bare nullptr next to
    // string literals would not deduce.
    for (auto* variable : { static_cast<const char*> (nullptr), "", "linux" })
    {
        SCOPED_TRACE (variable != nullptr ? variable : "(unset)");
        setOrUnset ("VTR4_HARDWARE", variable);

        juce::String error;
        ASSERT_TRUE (startPlatformFromEnvironment (error)) << error;
        EXPECT_EQ (vtr4::getHardwareBackend(), &vtr4::LinuxBackend::get());

        juce::String ignored;
        EXPECT_FALSE (isLocalSocketLive (getVirtualHardwareSocketFile (ignored)));
        stopPlatform();
        EXPECT_EQ (vtr4::getHardwareBackend(), nullptr);
    }
}

TEST_F (PlatformStartTest, AControlChannelAnsweringAlreadyIsNotTakenOver)
{
    setOrUnset ("VTR4_HARDWARE", "virtual");
    juce::String error;
    const auto socketFile = getVirtualHardwareSocketFile (error);
    // Stops the test before it binds a socket anywhere but in its own temporary folder.
    ASSERT_TRUE (socketFile.isAChildOf (runtimeFolder)) << error;

    LocalSocketServer other (socketFile, [] (const std::string&)
                             { return std::string ("theirs"); });
    ASSERT_TRUE (other.bind (error)) << error;
    // The other server must be answering before the platform starts, since an answer on the socket
    // is what makes the start refuse.
    other.start();

    EXPECT_FALSE (startPlatformFromEnvironment (error));
    EXPECT_TRUE (error.contains ("already answers")) << error;

    std::string reply;
    // The reply must still be "theirs" after the refused start, which shows that the socket file
    // was neither removed nor bound again.
    ASSERT_TRUE (localSocketExchange (socketFile, "[\"status\"]", reply, 2000, error));
    EXPECT_EQ (reply, "theirs");
}
