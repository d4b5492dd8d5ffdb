// The real vtr4-virtual-device against virtual hardware served from this
// process, in a runtime folder of the test's own.

#include "unit/PlatformTestSupport.h"

#include "backends/Backends.h"
#include "platform/PowerServices.h"
#include "platform/UsbServices.h"

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

using namespace vtr4;
using namespace vtr4::test;

namespace
{
    struct ToolResult
    {
        // Stays -1 for a tool that did not exit by itself, a value no real exit code can take.
        int exitCode = -1;
        std::string out;
        std::string err;
    };

    std::string readAll (int fd)
    {
        std::string text;
        char buffer[4096];
        ssize_t n;

        // Reads until end of file, which comes only when each copy of the pipe's write end is
        // closed. Text is appended by length, so zero bytes are kept.
        while ((n = ::read (fd, buffer, sizeof (buffer))) > 0)
            text.append (buffer, (size_t) n);

        ::close (fd);
        return text;
    }

    juce::File toolFile()
    {
        // The tool is looked for beside the running test executable, so both have to be built into
        // the same folder.
        return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("vtr4-virtual-device");
    }

    /** Runs the tool while this thread keeps the message loop going, so
        nothing it triggers waits on us. */
    ToolResult runTool (const std::vector<std::string>& args)
    {
        int outPipe[2], errPipe[2];
        // EXPECT rather than ASSERT, because ASSERT returns without a value and so works only in
        // void functions.
        EXPECT_EQ (::pipe (outPipe), 0);
        EXPECT_EQ (::pipe (errPipe), 0);

        // The argument list only points into this string and into args, so both must stay alive
        // and unchanged until the child has started.
        const auto path = toolFile().getFullPathName().toStdString();
        std::vector<char*> argv { const_cast<char*> (path.c_str()) };

        for (auto& a : args)
            argv.push_back (const_cast<char*> (a.c_str()));

        // execv needs a null pointer at the end. The list is complete before the fork, which
        // leaves the child nothing but system calls to make.
        argv.push_back (nullptr);
        const auto pid = ::fork();

        // The child puts the pipes in place of standard output and error, then becomes the tool.
        // If the tool cannot be started it leaves with 127, without running this process's exit
        // handlers.
        if (pid == 0)
        {
            ::dup2 (outPipe[1], 1);
            ::dup2 (errPipe[1], 2);
            ::close (outPipe[0]);
            ::close (errPipe[0]);
            ::execv (path.c_str(), argv.data());
            ::_exit (127);
        }

        ::close (outPipe[1]);
        ::close (errPipe[1]);

        ToolResult result;
        int status = 0;

        // With WNOHANG, waitpid returns 0 while the tool is still running. The virtual hardware is
        // served from this process, so a blocking wait here could leave the tool without an
        // answer.
        while (::waitpid (pid, &status, WNOHANG) == 0)
            pumpFor (2);

        // Reading starts after the tool has ended, so all it prints must fit in the pipe. The
        // parent closed its write ends above; otherwise these reads would never reach the end.
        result.out = readAll (outPipe[0]);
        result.err = readAll (errPipe[0]);
        result.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
        return result;
    }

    std::string joined (const std::vector<std::string>& args)
    {
        std::string text;

        // The space goes before each word but the first, so "set" and "rate" give "set rate" and
        // an empty list gives an empty string.
        for (auto& a : args)
            text += (text.empty() ? "" : " ") + a;

        return text;
    }

    bool isOneLineReason (const std::string& err)
    {
        // The text must start with the tool's name, and its first newline must be its last
        // character. Empty text fails the first test, so the size is not reduced below zero in a
        // way that counts.
        return err.rfind ("vtr4-virtual-device: ", 0) == 0 && err.find ('\n') == err.size() - 1;
    }

    // Talks to the device directly through the USB calls, without the panel's control channel. A
    // failed ASSERT leaves this helper only; the calling test goes on.
    void sendLoopbackMode (int mode)
    {
        // The matching dictionary is used up by the notification call below, so it is not released
        // here.
        auto matching = IOServiceMatching (kIOUSBDeviceClassName);
        auto port = IONotificationPortCreate (kIOMasterPortDefault);
        io_iterator_t iterator = 0;
        ASSERT_EQ (IOServiceAddMatchingNotification (
                       port,
                       kIOMatchedNotification,
                       matching,
                       [] (void*, io_iterator_t) {},
                       nullptr,
                       &iterator),
                   0);
        // Devices already present are in the iterator right after registration, so the empty
        // callback is enough. Only the first one is used.
        const auto service = IOIteratorNext (iterator);

        IOCFPlugInInterface** plugIn = nullptr;
        IOUSBDeviceInterface** device = nullptr;
        SInt32 score = 0;
        ASSERT_EQ (IOCreatePlugInInterfaceForService (service, kIOUSBDeviceUserClientTypeID, kIOCFPlugInInterfaceID, &plugIn, &score), 0);
        // The plug-in serves only to obtain the device interface and is released as soon as that
        // is held.
        ASSERT_EQ ((*plugIn)->QueryInterface (plugIn, CFUUIDGetUUIDBytes (kIOUSBDeviceInterfaceID), reinterpret_cast<LPVOID*> (&device)), S_OK);
        (*plugIn)->Release (plugIn);
        ASSERT_EQ ((*device)->USBDeviceOpen (device), 0);

        // The same sequence the control channel sends: two preamble bytes, then the mode plus two,
        // each in a request of its own.
        for (UInt8 byte : { VirtualHardware::loopbackPreamble[0], VirtualHardware::loopbackPreamble[1], (UInt8) (mode + 2) })
        {
            IOUSBDevRequest request { 0x21, 0x01, 0x2000, 0x0300, 1, &byte, 0 };
            ASSERT_EQ ((*device)->DeviceRequest (device, &request), 0);
        }

        (*device)->USBDeviceClose (device);
        (*device)->Release (device);
        IOObjectRelease (service);
        IOObjectRelease (iterator);
        IONotificationPortDestroy (port);
    }
} // namespace

// Each test gets its own runtime folder and a platform started in this process. The tool runs as a
// child that inherits the environment and so finds this platform; tests then check the effect on
// the hardware object or in the tool's status.
class VirtualDeviceToolTest : public PlatformTest
{
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        ASSERT_TRUE (toolFile().existsAsFile()) << "build vtr4-virtual-device first";

        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/vtr4-tool-test-XXXXXX";
        ASSERT_NE (::mkdtemp (pattern), nullptr);
        runtimeFolder = juce::File (pattern);
        ::setenv ("XDG_RUNTIME_DIR", pattern, 1);
        ::setenv ("VTR4_HARDWARE", "virtual", 1);

        juce::String error;
        // Both variables must be set before this call, which takes its settings from the
        // environment.
        ASSERT_TRUE (startPlatformFromEnvironment (error)) << error;
        interfaceId = hardware.getInterfaceId();
    }

    void TearDown() override
    {
        // The platform stops before its folder is deleted and the variables are removed, as it may
        // still use them while running.
        stopPlatform();
        ::unsetenv ("XDG_RUNTIME_DIR");
        ::unsetenv ("VTR4_HARDWARE");
        runtimeFolder.deleteRecursively();
        PlatformTest::TearDown();
    }

    juce::var status()
    {
        const auto result = runTool ({ "status" });
        EXPECT_EQ (result.exitCode, 0) << result.err;
        EXPECT_TRUE (result.err.empty());
        // Text that is not valid JSON gives a void value, so callers see missing properties rather
        // than an exception.
        return juce::JSON::parse (juce::String (result.out));
    }

    juce::File runtimeFolder;
};

TEST_F (VirtualDeviceToolTest, StatusIsOneJsonObjectDescribingTheInterface)
{
    sendLoopbackMode (1);
    const auto s = status();

    ASSERT_TRUE (s.isObject());
    EXPECT_TRUE ((bool) s["present"]);
    // Two entries, one for each channel; channel 1 is at index 0.
    EXPECT_EQ (s["volume_db"]["input"].size(), 2);
    EXPECT_EQ (s["mute"]["output"].size(), 2);
    EXPECT_EQ ((double) s["nominal_rate"]["output"], 48000.0);
    EXPECT_EQ ((int) s["loopback_mode"], 1);

    const auto requests = s["usb_requests"];
    ASSERT_EQ (requests.size(), 3);
    EXPECT_EQ ((int) requests[0]["bmRequestType"], 0x21);
    EXPECT_EQ ((int) requests[0]["bRequest"], 1);
    EXPECT_EQ ((int) requests[0]["wValue"], 0x2000);
    EXPECT_EQ ((int) requests[0]["wIndex"], 0x0300);
    EXPECT_EQ ((int) requests[0]["data"][0], VirtualHardware::loopbackPreamble[0]);
    // The third request holds the command byte: mode 1 plus 2 is 3.
    EXPECT_EQ ((int) requests[2]["data"][0], 3);

    EXPECT_EQ (runTool ({ "clear-requests" }).exitCode, 0);
    EXPECT_EQ (status()["usb_requests"].size(), 0);
}

TEST_F (VirtualDeviceToolTest, CommandsActOnTheHardware)
{
    struct Case
    {
        std::vector<std::string> args;
        // Asked right after the tool has exited, so a command must have taken effect by the time
        // the tool ends.
        std::function<bool()> done;
    };

    // The cases share one piece of hardware and run in order: "plug" needs the "unplug" before it,
    // and "signal input off" clears the levels set earlier. After "plug 200" the device is plugged
    // in while its audio is not there yet. The two "fail" cases check only the exit code and the
    // silence.
    const Case cases[] = {
        { { "set", "volume", "output", "2", "-12.3" }, [&]
          { return hardware.getVolumeDb (interfaceId, AudioSide::output, 2) == -12.3f; } },
        { { "set", "volume", "input", "1", "-75" }, [&]
          { return hardware.getVolumeDb (interfaceId, AudioSide::input, 1) == -75.0f; } },
        { { "set", "mute", "input", "1", "1" }, [&]
          { return hardware.isMuted (interfaceId, AudioSide::input, 1) == true; } },
        { { "set", "rate", "output", "44100" }, [&]
          { return hardware.getNominalRate (interfaceId, AudioSide::output) == 44100.0; } },
        { { "set", "rate", "input", "22050" }, [&]
          { return hardware.getNominalRate (interfaceId, AudioSide::input) == 22050.0; } },
        { { "unplug" }, [&]
          { return ! hardware.isPlugged (interfaceId); } },
        { { "plug", "200" }, [&]
          { return hardware.isPlugged (interfaceId) && ! hardware.isAudioPresent (interfaceId); } },
        { { "fail", "DeviceRequest", "0xE00002ED", "2" }, []
          { return true; } },
        { { "fail", "clear" }, []
          { return true; } },
        { { "signal", "input", "-12", "-30.5" }, [&]
          { return hardware.getSignal (interfaceId, AudioSide::input) == std::array<float, 2> { -12.0f, -30.5f }; } },
        { { "signal", "output", "3", "-200" }, [&]
          { return hardware.getSignal (interfaceId, AudioSide::output) == std::array<float, 2> { 3.0f, -200.0f }; } },
        { { "signal", "input", "off" }, [&]
          { return ! hardware.getSignal (interfaceId, AudioSide::input).has_value(); } },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (joined (c.args));
        const auto result = runTool (c.args);
        EXPECT_EQ (result.exitCode, 0) << result.err;
        EXPECT_TRUE (result.out.empty());
        EXPECT_TRUE (c.done());
    }

    const auto after = status();
    // Index 1 is channel 2, whose volume outlived the unplugging. The comparison is exact, so the
    // status must write -12.3 and not the float's longer expansion, about -12.3000002.
    EXPECT_EQ ((double) after["volume_db"]["output"][1], -12.3);
    // Both a JSON null and an absent entry read as void.
    EXPECT_TRUE (after["signal_db"]["input"].isVoid());
    EXPECT_EQ ((double) after["signal_db"]["output"][1], -200.0);
    EXPECT_FALSE ((bool) after["metering"]["output"]);
}

TEST_F (VirtualDeviceToolTest, FaultsInjectedByTheToolHitThePanelsCalls)
{
    // The count of 1 limits the fault to a single call: of the two identical reads below, the
    // first gets the error and the second succeeds.
    ASSERT_EQ (runTool ({ "fail", "AudioObjectGetPropertyData", "kAudioHardwareBadObjectError", "1" }).exitCode, 0);

    const auto object = hardware.getAudioObject (interfaceId, AudioSide::output);
    const AudioObjectPropertyAddress volume { kAudioDevicePropertyVolumeDecibels, kAudioObjectPropertyScopeOutput, 1 };
    Float32 value = 5.0f;
    UInt32 size = sizeof (value);
    EXPECT_EQ (AudioObjectGetPropertyData (object, &volume, 0, nullptr, &size, &value), kAudioHardwareBadObjectError);
    EXPECT_EQ (AudioObjectGetPropertyData (object, &volume, 0, nullptr, &size, &value), 0);
}

TEST_F (VirtualDeviceToolTest, SleepAndWakeReachPowerClients)
{
    struct Client
    {
        std::vector<natural_t> messages;
        io_connect_t connection = 0;
    } client;

    IONotificationPortRef port = nullptr;
    io_object_t notifier = 0;
    // The callback needs this connection to answer. Messages arrive only through the run loop, so
    // the connection is stored before the first one is handled.
    client.connection = IORegisterForSystemPower (
        &client,
        &port,
        [] (void* refCon, io_service_t, natural_t type, void* argument)
        {
            auto& c = *static_cast<Client*> (refCon);
            c.messages.push_back (type);

            // Only these two messages wait for an answer; the argument carries the identifier to
            // answer with. That makes the two permissions counted in the status below.
            if (type == kIOMessageCanSystemSleep || type == kIOMessageSystemWillSleep)
                IOAllowPowerChange (c.connection, reinterpret_cast<intptr_t> (argument));
        },
        &notifier);
    // Without this source in the current thread's run loop the callback would never be called.
    CFRunLoopAddSource (CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource (port), kCFRunLoopCommonModes);

    EXPECT_EQ (runTool ({ "sleep" }).exitCode, 0);
    EXPECT_EQ (runTool ({ "wake" }).exitCode, 0);
    // The tool may exit before the messages have been delivered, so the loop runs until all four
    // are in.
    ASSERT_TRUE (pumpUntil ([&]
                            { return client.messages.size() == 4; }));
    EXPECT_EQ (client.messages, (std::vector<natural_t> { kIOMessageCanSystemSleep, kIOMessageSystemWillSleep, kIOMessageSystemWillPowerOn, kIOMessageSystemHasPoweredOn }));
    EXPECT_EQ ((int) status()["power_allowed"], 2);
    IODeregisterForSystemPower (&notifier);
    IONotificationPortDestroy (port);
}

TEST_F (VirtualDeviceToolTest, RefusedCommandsExitNonZeroWithAReason)
{
    // The order matters: the device starts plugged in, the second case really unplugs it, and the
    // last two are refused because of that. An empty reason marks the command that should succeed.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        { { "plug" }, "already plugged in" },
        { { "unplug" }, "" },
        { { "unplug" }, "already unplugged" },
        { { "set", "volume", "input", "1", "-3" }, "unplugged" },
    };

    for (auto& [args, reason] : cases)
    {
        SCOPED_TRACE (joined (args));
        const auto result = runTool (args);

        if (*reason == 0)
        {
            EXPECT_EQ (result.exitCode, 0);
            continue;
        }

        EXPECT_EQ (result.exitCode, 1);
        EXPECT_TRUE (isOneLineReason (result.err)) << result.err;
        EXPECT_NE (result.err.find (reason), std::string::npos) << result.err;
    }
}

TEST_F (VirtualDeviceToolTest, BadInputIsRefusedWithOneLine)
{
    // The first case is a call without arguments. Others sit just outside a limit: channel 3 of
    // two, 1e999 beyond the range of a double, 0x1FFFFFFFF one bit too wide for 32 bits, and a
    // fault count of 0.
    const std::vector<std::string> cases[] = {
        {},
        { "frobnicate" },
        { "status", "now" },
        { "set" },
        { "set", "volume", "left", "1", "0" },
        { "set", "volume", "input", "3", "0" },
        { "set", "volume", "input", "1", "loud" },
        { "set", "volume", "input", "1", "nan" },
        { "set", "volume", "input", "1", "1e999" },
        { "set", "volume", "input", "1" },
        { "set", "mute", "output", "2", "yes" },
        { "set", "rate", "output", "-48000" },
        { "set", "rate", "output", "0" },
        { "set", "gain", "input", "1", "0" },
        { "plug", "-5" },
        { "fail" },
        { "fail", "NoSuchCall" },
        { "fail", "DeviceRequest", "banana" },
        { "fail", "DeviceRequest", "0x1FFFFFFFF" },
        { "fail", "DeviceRequest", "0x1", "0" },
        { "fail", "DeviceRequest", "0x1", "2", "3" },
        { "signal" },
        { "signal", "input" },
        { "signal", "left", "-12", "-12" },
        { "signal", "input", "-12" },
        { "signal", "input", "on" },
        { "signal", "input", "-12", "loud" },
        { "signal", "output", "nan", "-12" },
        { "signal", "output", "-12", "-inf" },
        { "signal", "output", "-12", "-12", "-12" },
    };

    for (auto& args : cases)
    {
        SCOPED_TRACE (joined (args));
        const auto result = runTool (args);
        EXPECT_EQ (result.exitCode, 1);
        // Errors go to standard error alone, so a script reading the output never takes a message
        // for a result.
        EXPECT_TRUE (result.out.empty());
        EXPECT_TRUE (isOneLineReason (result.err)) << result.err;
    }
}

TEST_F (VirtualDeviceToolTest, HelpListsTheCommandsAndCalls)
{
    const auto result = runTool ({ "--help" });
    EXPECT_EQ (result.exitCode, 0);
    EXPECT_TRUE (result.err.empty());

    // The list mixes commands with names of calls that can be made to fail, so the help has to
    // show both.
    for (auto* word : { "status", "plug", "unplug", "set volume", "set mute", "set rate", "sleep", "wake", "signal input|output", "fail <call>", "clear-requests", "DeviceRequest", "AudioObjectSetPropertyData", "IORegisterForSystemPower" })
        EXPECT_NE (result.out.find (word), std::string::npos) << word;
}

TEST_F (VirtualDeviceToolTest, WithoutARunningPanelItSaysSo)
{
    // TearDown() stops the platform once more, so stopping twice has to be allowed.
    stopPlatform();
    const auto result = runTool ({ "status" });
    // Code 2 means that nothing is there to talk to, which sets it apart from the 1 given for bad
    // or refused commands.
    EXPECT_EQ (result.exitCode, 2);
    EXPECT_TRUE (result.out.empty());
    EXPECT_TRUE (isOneLineReason (result.err)) << result.err;
    EXPECT_NE (result.err.find ("no VT-R4 Panel"), std::string::npos);
}
