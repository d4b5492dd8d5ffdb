#pragma once

// What the device-layer tests share: a fresh virtual hardware and device
// context per test, an owner that records every event it is given, and
// pumping the message loop until something has happened.

#include "backends/virtual/VirtualHardware.h"
#include "device/DeviceCallbacks.h"
#include "support/MessagePump.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <functional>
#include <mutex>
#include <vector>

namespace vtr4::test
{

    inline VirtualHardware& hardware()
    {
        return VirtualHardware::getInstance();
    }

    /** Dispatches messages until done() holds or timeoutMs has passed. */
    inline bool pumpUntil (const std::function<bool()>& done, int timeoutMs = 5000)
    {
        return dispatchUntil (done, timeoutMs);
    }

    inline void pumpFor (int milliseconds)
    {
        pumpUntil ([]
                   { return false; },
                   milliseconds);
    }

    /** The owner the tests install in mydeviceStruct. Like the panel, it takes
        the message-manager lock for the whole call. */
    class RecordingOwner
    {
    public:
        struct Record
        {
            OLVA_CallbackEvent event;
            bool onMessageThread;
            bool lockedOnEntry;
        };

        static void callback (void* owner, void* data, OLVA_CallbackEvent event)
        {
            const auto lockedOnEntry = juce::MessageManager::existsAndIsLockedByCurrentThread();
            const juce::MessageManagerLock mmLock;
            auto& self = *static_cast<RecordingOwner*> (owner);
            const std::lock_guard<std::mutex> lock (self.mutex);
            self.records.push_back ({ event, juce::MessageManager::existsAndIsCurrentThread(), lockedOnEntry });
            self.dataWasNull = self.dataWasNull && data == nullptr;
        }

        std::vector<OLVA_CallbackEvent> events() const
        {
            const std::lock_guard<std::mutex> lock (mutex);
            std::vector<OLVA_CallbackEvent> result;

            for (const auto& record : records)
                result.push_back (record.event);

            return result;
        }

        std::vector<Record> all() const
        {
            const std::lock_guard<std::mutex> lock (mutex);
            return records;
        }

        size_t count() const
        {
            const std::lock_guard<std::mutex> lock (mutex);
            return records.size();
        }

        bool allDataNull() const
        {
            const std::lock_guard<std::mutex> lock (mutex);
            return dataWasNull;
        }

        void clear()
        {
            const std::lock_guard<std::mutex> lock (mutex);
            records.clear();
        }

    private:
        mutable std::mutex mutex;
        std::vector<Record> records;
        bool dataWasNull = true;
    };

    /** A fresh virtual hardware (the interface as one object, plugged in unless
        the test says otherwise), no audio objects known and the recording owner
        in mydeviceStruct, filled as the panel fills it. */
    class DeviceLayerTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            hardware().reset (startPlugged, separateObjects);
            gInAudioObjectID = 0;
            gOutAudioObjectID = 0;

            mydeviceStruct = {};
            mydeviceStruct.owner = &owner;
            mydeviceStruct.vendorID = 0x17C8;
            mydeviceStruct.productID = 0x700F;
            mydeviceStruct.productIDAlt1 = 0;
            mydeviceStruct.productIDAlt2 = 0;
            mydeviceStruct.usbProductName = "Vantrel R4";
            mydeviceStruct.audioDeviceName = "Vantrel R4";
            mydeviceStruct.vendorName = "Vantrel";
            mydeviceStruct.callback = RecordingOwner::callback;
            AcceptDeviceOwner();
        }

        void TearDown() override
        {
            UnregisterDeviceOwner();
            hardware().waitForNotifications (2000);
        }

        VirtualDeviceId interface() const { return hardware().getInterfaceId(); }

        AudioObjectID objectOf (VirtualDeviceId device, AudioSide side) const
        {
            return hardware().getAudioObject (device, side);
        }

        /** Waits for the platform's pending notifications, then lets the events
            they sent through the message-manager lock reach the owner. */
        void settle()
        {
            pumpUntil ([]
                       { return hardware().waitForNotifications (0); });
            pumpFor (50);
        }

        bool startPlugged = true;
        bool separateObjects = false;

        juce::ScopedJuceInitialiser_GUI juceInitialiser;
        RecordingOwner owner;
    };

    inline VirtualDeviceSpec audioOnlyDevice (const juce::String& name, const juce::String& manufacturer)
    {
        VirtualDeviceSpec spec;
        spec.audio = VirtualAudioSpec { "uid-" + name + "-" + manufacturer, name, manufacturer };
        return spec;
    }

    inline CFStringRef makeString (const char* text)
    {
        return CFStringCreateWithCString (kCFAllocatorDefault, text, kCFStringEncodingASCII);
    }

    /** Runs the discovery for "Vantrel R4" by "Vantrel" with mydeviceStruct. */
    inline void discoverInterface()
    {
        auto name = makeString ("Vantrel R4");
        auto manufacturer = makeString ("Vantrel");
        CreateInputDeviceArray (name, manufacturer, &mydeviceStruct);
        CFRelease (name);
        CFRelease (manufacturer);
    }

} // namespace vtr4::test
