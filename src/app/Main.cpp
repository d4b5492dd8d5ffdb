// Entry point: the per-user instance guard runs before the framework starts,
// so a second launch hands over its command line without opening a display.

#include "app/TerminationSignals.h"
#include "app/VTR4Application.h"
#include "backends/Backends.h"

#include <cstdlib>
#include <iostream>
#include <malloc.h>
#include <mutex>

namespace
{
    // Where a termination signal goes. The message manager is made and
    // destroyed on the main thread, so the signal thread may reach it only
    // while the application object lives, which starts after the message
    // manager and ends before it; both ends take this lock.
    enum class SignalRoute
    {
        exitAtOnce, // nothing to save yet
        messageLoop,
        ignore // the application is already on its way out
    };

    std::mutex signalRouteLock;
    SignalRoute signalRoute = SignalRoute::exitAtOnce;

    void setSignalRoute (SignalRoute route)
    {
        const std::lock_guard<std::mutex> guard (signalRouteLock);
        signalRoute = route;
    }

    class Application : public VTR4Application
    {
    public:
        Application() { setSignalRoute (SignalRoute::messageLoop); }
        ~Application() override { setSignalRoute (SignalRoute::ignore); }
    };
} // namespace

JUCE_CREATE_APPLICATION_DEFINE (Application)

namespace
{
    // Joined as the framework joins them for initialise().
    juce::String joinCommandLine (int argc, char* argv[])
    {
        juce::String line;

        for (int i = 1; i < argc; ++i)
        {
            const juce::String arg (juce::CharPointer_UTF8 (argv[i]));
            line << (arg.containsChar (' ') && ! arg.isQuotedString() ? arg.quoted ('"') : arg) << ' ';
        }

        return line.trim();
    }

    constexpr const char* usage =
        "Usage: vtr4-panel [/default | /defaults | /init | /shutdown]\n"
        "\n"
        "The control panel of the Vantrel VT-R4 USB audio interface. One panel runs\n"
        "per user; a later launch hands its command line to the running panel.\n"
        "A verb counts only as the whole command line, in any letter case:\n"
        "  /default, /defaults  apply the factory defaults (window at its default size)\n"
        "  /init                apply the factory defaults, then quit; to a running\n"
        "                       panel: make it quit\n"
        "  /shutdown            quit the running panel, or exit at once\n"
        "  --help               show this text\n"
        "  --version            show the version\n"
        "\n"
        "Settings: ~/.config/VT-R4 Panel/VT-R4 Panel.settings\n"
        "Environment: VTR4_HARDWARE=linux|virtual (the hardware backend; linux by default),\n"
        "             VTR4_VIRTUAL_DEVICE=present|absent (the virtual interface at start),\n"
        "             VTR4_DEBUG=1 (print the diagnostic lines)\n";

    // Runs on the signal thread.
    void quitFromSignal()
    {
        const std::lock_guard<std::mutex> guard (signalRouteLock);

        switch (signalRoute)
        {
            case SignalRoute::exitAtOnce:
                std::_Exit (0);

            case SignalRoute::messageLoop:
                juce::MessageManager::callAsync ([]
                                                 {
                                                     if (auto* app = juce::JUCEApplication::getInstance())
                                                         app->systemRequestedQuit(); });
                break;

            case SignalRoute::ignore:
                break;
        }
    }
} // namespace

int main (int argc, char* argv[])
{
    // The pictures are decoded and rescaled at full size at start-up and on
    // every resize. With glibc's adaptive threshold, once one such buffer is
    // freed the next ones come from the heap, and freed they stay resident
    // (megabytes). A fixed threshold gives each picture a mapping of its own
    // that goes back to the system when it is freed.
    mallopt (M_MMAP_THRESHOLD, 128 * 1024);

    const auto commandLine = joinCommandLine (argc, argv);

    // Answered here, without starting or contacting a panel.
    if (commandLine == "--help")
    {
        std::cout << usage;
        return 0;
    }

    if (commandLine == "--version")
    {
        std::cout << "VT-R4 Panel " VTR4_VERSION << std::endl;
        return 0;
    }

    const TerminationSignals terminationSignals (quitFromSignal);

    InstanceGuard::Outcome outcome;
    juce::String error, guardError;
    auto guard = std::make_unique<InstanceGuard> ("VT-R4 Panel");
    outcome = guard->acquireOrForward (commandLine, guardError);

    if (outcome != InstanceGuard::Outcome::handedOver && guard->getFallbackNote().isNotEmpty())
        std::cerr << "vtr4-panel: " << guard->getFallbackNote() << std::endl;

    switch (outcome)
    {
        case InstanceGuard::Outcome::handedOver:
            return 0;

        case InstanceGuard::Outcome::unreachable:
            std::cerr << "vtr4-panel: another VT-R4 Panel is running but did not answer: " << guardError << std::endl;
            return 1;

        case InstanceGuard::Outcome::unavailable:
            guard.reset();
            break;

        case InstanceGuard::Outcome::firstInstance:
            break;
    }

    if (! vtr4::startPlatformFromEnvironment (error))
    {
        std::cerr << "vtr4-panel: " << error << std::endl;
        return 1;
    }

    // Said only once it is true: the panel is about to run.
    if (outcome == InstanceGuard::Outcome::unavailable)
        std::cerr << "vtr4-panel: running without the single-instance guard: " << guardError << std::endl;

    VTR4Application::adoptInstanceGuard (std::move (guard));

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    const auto result = juce::JUCEApplicationBase::main (argc, (const char**) argv);
    vtr4::stopPlatform();
    return result;
}
