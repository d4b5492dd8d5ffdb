/*
 * Holds rules that say which named platform calls are to fail, with what status and how often.
 * Rules stay in the order they were added; check takes the first that fits a call and hands back
 * its status, or nothing when none fires. A rule with a limited count is removed once used up. One
 * shared instance keeps the list behind a lock, so rules can change while other threads check.
 */
#include "backends/virtual/FaultInjector.h"

#include "platform/AudioHardware.h"
#include "platform/UsbServices.h"

namespace vtr4
{

    FaultInjector& FaultInjector::getInstance()
    {
        static FaultInjector instance;
        return instance;
    }

    // Spelling counts, case included: add refuses a name that is not listed here.
    const juce::StringArray& FaultInjector::getCallNames()
    {
        static const juce::StringArray names {
            "AudioObjectGetPropertyDataSize",
            "AudioObjectGetPropertyData",
            "AudioObjectSetPropertyData",
            "AudioObjectAddPropertyListener",
            "AudioObjectRemovePropertyListener",
            "CFStringCreateWithCString",
            "CFNumberCreate",
            "CFDictionaryCreateMutable",
            "IOMasterPort",
            "mach_port_deallocate",
            "IOObjectRelease",
            "IOIteratorNext",
            "IOServiceMatching",
            "IONotificationPortCreate",
            "IOServiceAddMatchingNotification",
            "IORegistryEntryCreateCFProperties",
            "IOCreatePlugInInterfaceForService",
            "QueryInterface",
            "USBDeviceOpen",
            "USBDeviceClose",
            "GetDeviceVendor",
            "GetDeviceProduct",
            "GetDeviceReleaseNumber",
            "GetLocationID",
            "GetNumberOfConfigurations",
            "GetConfigurationDescriptorPtr",
            "GetConfiguration",
            "SetConfiguration",
            "DeviceRequest",
            "IORegisterForSystemPower",
            "IODeregisterForSystemPower",
            "IOAllowPowerChange",
            "IOServiceClose"
        };

        return names;
    }

    bool FaultInjector::isKnownCall (const juce::String& call)
    {
        return getCallNames().contains (call);
    }

    // The status suits the family of the call: an audio error for AudioObject names, a kernel one
    // for the port and release calls, and the general IOKit error for the rest.
    std::int32_t FaultInjector::getDefaultStatus (const juce::String& call)
    {
        if (call.startsWith ("AudioObject"))
            return kAudioHardwareUnspecifiedError;

        if (call == "QueryInterface")
            return E_NOINTERFACE;

        if (call == "mach_port_deallocate" || call == "IOObjectRelease" || call == "IOServiceClose")
            return KERN_INVALID_NAME;

        return kIOReturnError;
    }

    // An unknown name or a count of 0 is refused, and a negative count means without end. With
    // skip 1 and count 2, the first matching call passes, the second and third fail, and the
    // fourth passes again.
    bool FaultInjector::add (const juce::String& call,
                             std::int32_t status,
                             int count,
                             std::uint32_t object,
                             std::uint32_t selector,
                             int skip)
    {
        if (! isKnownCall (call) || count == 0)
            return false;

        const std::lock_guard<std::mutex> guard (lock);
        rules.push_back ({ call, status, count < 0 ? -1 : count, object, selector, juce::jmax (0, skip) });
        return true;
    }

    void FaultInjector::clearCall (const juce::String& call)
    {
        const std::lock_guard<std::mutex> guard (lock);
        rules.erase (std::remove_if (rules.begin(), rules.end(), [&] (const Rule& r)
                                     { return r.call == call; }),
                     rules.end());
    }

    void FaultInjector::clear()
    {
        const std::lock_guard<std::mutex> guard (lock);
        rules.clear();
    }

    // A rule's object or selector of 0 fits any value. The first fitting rule settles the call, so
    // it hides later ones until it is used up or cleared.
    std::optional<std::int32_t> FaultInjector::check (const char* call, std::uint32_t object, std::uint32_t selector)
    {
        const std::lock_guard<std::mutex> guard (lock);

        for (auto it = rules.begin(); it != rules.end(); ++it)
        {
            if (it->call != call
                || (it->object != 0 && it->object != object)
                || (it->selector != 0 && it->selector != selector))
                continue;

            // A skipped call ends the search too, so no later rule fires on it.
            if (it->skip > 0)
            {
                --it->skip;
                return {};
            }

            // Copied first, since erase makes the iterator invalid. An endless rule holds -1,
            // which is not counted down.
            const auto status = it->status;

            if (it->remaining > 0 && --it->remaining == 0)
                rules.erase (it);

            return status;
        }

        return {};
    }

} // namespace vtr4
