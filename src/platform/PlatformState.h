#pragma once

// The platform's runtime, shared by every backend: USB registry entries,
// handles, notification ports, matching notifications, power registrations
// and audio listeners. One lock guards it; callbacks into the caller's code
// are always made without it. Backends publish their USB devices and power
// messages through it.

#include "platform/HardwareBackend.h"
#include "platform/NotificationThread.h"
#include "platform/PowerServices.h"
#include "platform/PropertyListenerRegistry.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

/** What an IONotificationPortRef points to. The port's state lives in the
    platform's table under its id; this outlives it until destroyed. */
struct IONotificationPort
{
    int id;
    CFRunLoopSourceRef source;
};

namespace vtr4
{

    class PlatformState
    {
    public:
        using Clock = NotificationThread::Clock;

        static PlatformState& get();

        ~PlatformState();

        /** A USB device from its arrival to its removal, as the registry holds
        it; device is the publishing backend's key for it. */
        struct UsbEntry
        {
            UsbEntry (int d, const UsbIdentity& s);
            ~UsbEntry();

            const int device;
            const UsbIdentity spec;
            CFMutableDictionaryRef properties;
            bool terminated = false;
            const void* openedBy = nullptr;
            UInt8 configuration = 0;

            JUCE_DECLARE_NON_COPYABLE (UsbEntry)
        };

        enum class HandleKind
        {
            mainPort,
            service,
            iterator,
            powerConnection,
            powerNotifier
        };

        struct Handle
        {
            explicit Handle (HandleKind k, int ownerId = 0) : kind (k),
                                                              owner (ownerId) {}

            HandleKind kind;
            int refs = 1;
            std::shared_ptr<UsbEntry> service;
            int owner; // notification or power registration id
        };

        enum class MatchingType
        {
            firstMatch,
            matched,
            terminated
        };

        struct MatchingNotification
        {
            int port = 0;
            MatchingType type = MatchingType::matched;
            CFMutableDictionaryRef matching = nullptr;
            IOServiceMatchingCallback callback = nullptr;
            void* refCon = nullptr;
            io_iterator_t iterator = 0;
            std::deque<std::shared_ptr<UsbEntry>> pending;
            bool armed = false;
            bool messagePending = false;
        };

        struct Port
        {
            bool scheduled = false;
            std::vector<std::function<void()>> queued;
        };

        struct PowerRegistration
        {
            int port = 0;
            IOServiceInterestCallback callback = nullptr;
            void* refCon = nullptr;
            io_connect_t connection = 0;
            io_object_t notifier = 0;
        };

        //==============================================================================
        std::mutex lock;

        NotificationThread notificationThread;
        PropertyListenerRegistry listeners { notificationThread };

        /** The USB devices present, by their backend's key. */
        std::map<int, std::shared_ptr<UsbEntry>> usbEntries;
        std::map<io_object_t, Handle> handles;
        std::map<int, Port> ports;
        std::map<int, MatchingNotification> notifications;
        std::map<int, PowerRegistration> powerRegistrations;
        std::set<intptr_t> powerMessagesAwaitingAnswer;
        std::vector<PowerAllowance> powerAllowances;

        std::atomic<int> liveUsbInterfaces { 0 };

        //==============================================================================
        // All of these expect the lock held.
        /** Forgets every registration, entry and listener. */
        void resetLocked();

        /** A USB device arrived or went: matching notifications hear of it. */
        void addUsbEntryLocked (const std::shared_ptr<UsbEntry>& entry);
        void removeUsbEntryLocked (int deviceKey);

        /** The device is matched again (as after a driver reload). */
        bool rematchUsbEntryLocked (int deviceKey);

        io_object_t makeHandle (Handle handle);
        Handle* findHandle (io_object_t object, std::optional<HandleKind> kind = {});

        /** kern_return_t of releasing one reference. */
        kern_return_t releaseHandleLocked (io_object_t object);

        int makePort();
        void destroyPortLocked (int portId);

        /** Runs deliver on the message thread once the port is on the run loop. */
        void postToPortLocked (int portId, std::function<void()> deliver);
        void setPortScheduled (int portId, bool scheduled);

        bool entryMatches (const UsbEntry& entry, CFDictionaryRef matching) const;
        void offerToNotificationsLocked (const std::shared_ptr<UsbEntry>& entry, bool firstTime, bool terminatedNow);
        void deliverMatching (int notificationId);

        /** The message's id, which an answer to it carries. */
        intptr_t sendPowerMessageLocked (natural_t messageType);

        int nextId() { return nextSerial++; }

    private:
        PlatformState() = default;

        io_object_t nextHandle = 0x1003;
        int nextSerial = 1;
        intptr_t nextPowerMessage = 0x4000;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PlatformState)
    };

} // namespace vtr4
