// Entry point: the per-user instance guard runs before the framework starts,
// so a second launch hands over its command line without opening a display.

#include "app/VTR4Application.h"

#include <iostream>

JUCE_CREATE_APPLICATION_DEFINE (VTR4Application)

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
} // namespace

int main (int argc, char* argv[])
{
    const auto commandLine = joinCommandLine (argc, argv);

    InstanceGuard::Outcome outcome;
    juce::String error;
    auto guard = std::make_unique<InstanceGuard> ("VT-R4 Panel");
    outcome = guard->acquireOrForward (commandLine, error);

    switch (outcome)
    {
        case InstanceGuard::Outcome::handedOver:
            return 0;

        case InstanceGuard::Outcome::unreachable:
            std::cerr << "vtr4-panel: another VT-R4 Panel is running but did not answer: " << error << std::endl;
            return 1;

        case InstanceGuard::Outcome::unavailable:
            std::cerr << "vtr4-panel: running without the single-instance guard: " << error << std::endl;
            guard.reset();
            break;

        case InstanceGuard::Outcome::firstInstance:
            break;
    }

    VTR4Application::adoptInstanceGuard (std::move (guard));

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
