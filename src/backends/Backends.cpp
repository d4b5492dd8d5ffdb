/*
 * Picks the hardware from environment variables, brings it up before the panel runs and takes it
 * down afterwards. The Linux backend is started and then registered. The virtual one is reset to
 * the chosen state and gets a socket server that passes requests to VirtualHardwareControl. A
 * failed start returns false with the reason in error, and stopPlatform() finds out which of the
 * two to stop from the registered backend.
 */
#include "backends/Backends.h"

#include "backends/linux/LinuxBackend.h"
#include "backends/virtual/VirtualHardware.h"
#include "backends/virtual/VirtualHardwareControl.h"
#include "platform/LocalSocket.h"
#include "platform/PlatformState.h"

#include <memory>
#include <mutex>

namespace vtr4
{

    namespace
    {
        constexpr const char* socketName = "vtr4-virtual-hardware.sock";

        std::mutex controlLock;

        // First used after the hardware exists, so at exit it is destroyed (and
        // its thread stopped) before the hardware it serves.
        std::unique_ptr<LocalSocketServer>& controlServer()
        {
            static std::unique_ptr<LocalSocketServer> server;
            return server;
        }

        // The first choice is the default, used when the variable is unset or empty, so the order
        // of the list matters. Matching is case-sensitive: "Linux" is refused with an error that
        // names the choices.
        bool readChoice (const char* variable, const juce::StringArray& choices, juce::String& value, juce::String& error)
        {
            value = juce::SystemStats::getEnvironmentVariable (variable, {});

            if (value.isEmpty())
            {
                value = choices[0];
                return true;
            }

            if (choices.contains (value))
                return true;

            error = juce::String (variable) + "='" + value + "' is not one of: " + choices.joinIntoString (", ");
            return false;
        }
    } // namespace

    juce::File getVirtualHardwareSocketFile (juce::String& error)
    {
        const auto folder = getUserRuntimeDirectory (error);
        return folder == juce::File() ? juce::File() : folder.getChildFile (socketName);
    }

    bool startPlatformFromEnvironment (juce::String& error)
    {
        juce::String backend, device, objects;

        if (! readChoice ("VTR4_HARDWARE", { "linux", "virtual" }, backend, error))
            return false;

        if (backend == "linux")
        {
            // No control channel: nothing but the machine itself changes this hardware.
            if (! LinuxBackend::get().start (error))
                return false;

            // Registered only after a successful start, so a failed one never leaves a stopped
            // backend in use.
            setHardwareBackend (&LinuxBackend::get());
            return true;
        }

        if (! readChoice ("VTR4_VIRTUAL_DEVICE", { "present", "absent" }, device, error)
            || ! readChoice ("VTR4_VIRTUAL_OBJECTS", { "one", "two" }, objects, error))
            return false;

        // With neither variable set this is reset (true, false): device present, one object.
        VirtualHardware::getInstance().reset (device == "present", objects == "two");

        const std::lock_guard<std::mutex> guard (controlLock);
        // An earlier server of this process must go first, or the check below could find our own
        // socket answering and refuse to start.
        controlServer().reset();

        juce::String folderError;
        const auto socketFile = getVirtualHardwareSocketFile (folderError);

        if (socketFile == juce::File())
        {
            error = "no control channel for the virtual hardware: " + folderError;
            return false;
        }

        // Binding replaces the socket file, so make sure nobody answers on it.
        if (isLocalSocketLive (socketFile))
        {
            error = "another panel's virtual hardware already answers on " + socketFile.getFullPathName();
            return false;
        }

        auto server = std::make_unique<LocalSocketServer> (
            socketFile,
            [] (const std::string& request)
            { return VirtualHardwareControl::handleRequest (request); },
            VirtualHardwareControl::maxRequestBytes);

        if (! server->bind (error))
            return false;

        server->start();
        // Kept only once bound and started; when bind() fails the local pointer destroys the
        // server and the shared one stays empty.
        controlServer() = std::move (server);
        return true;
    }

    void stopPlatform()
    {
        {
            // The server goes before the hardware, so no request arrives during its shutdown. The
            // inner scope frees the lock before the slower work below.
            const std::lock_guard<std::mutex> guard (controlLock);
            controlServer().reset();
        }

        if (getHardwareBackend() == &LinuxBackend::get())
        {
            // Unregistered before it stops, so nobody who asks for the backend from here on is
            // given one that is stopping.
            setHardwareBackend (nullptr);
            LinuxBackend::get().stop();
            PlatformState::get().notificationThread.stop();
            return;
        }

        VirtualHardware::getInstance().shutdown();
    }

} // namespace vtr4
