#pragma once

// Makes chosen platform calls fail with a chosen status, for the next few
// calls or until cleared, so every failure branch above can be reached.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace vtr4
{

    class FaultInjector
    {
    public:
        static FaultInjector& getInstance();

        /** The calls that can be made to fail, by their platform names. */
        static const juce::StringArray& getCallNames();
        static bool isKnownCall (const juce::String& call);
        static std::int32_t getDefaultStatus (const juce::String& call);

        /** count < 0: every call until cleared. The rule lets skip matching calls
        pass first. object and selector narrow audio calls (0 = any). False for
        an unknown call or a count of 0. */
        bool add (const juce::String& call,
                  std::int32_t status,
                  int count,
                  std::uint32_t object,
                  std::uint32_t selector,
                  int skip);

        void clearCall (const juce::String& call);
        void clear();

        /** Called at the top of each platform call: the status to fail with, if
        a rule applies; the rule's count is used up by this call. */
        std::optional<std::int32_t> check (const char* call, std::uint32_t object = 0, std::uint32_t selector = 0);

    private:
        FaultInjector() = default;

        struct Rule
        {
            juce::String call;
            std::int32_t status;
            int remaining;
            std::uint32_t object;
            std::uint32_t selector;
            int skip;
        };

        std::mutex lock;
        std::vector<Rule> rules;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FaultInjector)
    };

} // namespace vtr4
