#pragma once

// The hardware of a Linux machine behind the platform calls. udev tells which
// sound cards and USB devices exist and when they come and go; each sound card
// that is ready becomes an audio object, named after its USB device where it
// has one, with its mixer controls opened through ALSA. One thread sleeps in
// poll on the udev monitor and the cards' control handles and turns what it
// hears into the platform's notifications. Control requests reach a USB
// device through its usbfs node. The sample rate comes from what the kernel
// says of the cards' streams and from the audio server, whose graph rate is
// what can be chosen. One class, in a file for each concern: LinuxBackend.cpp
// (start, stop and the poll loop), LinuxBackendDevices.cpp (hot-plug and the
// USB devices), LinuxBackendProperties.cpp (what a card answers),
// LinuxBackendRate.cpp (the rate) and LinuxBackendPower.cpp (sleep and wake).

#include "backends/linux/AlsaCardControls.h"
#include "backends/linux/CardStreams.h"
#include "backends/linux/LogindSleep.h"
#include "backends/linux/PipeWireClock.h"
#include "backends/linux/PipeWireLevels.h"
#include "backends/linux/UsbControlPipe.h"
#include "platform/HardwareBackend.h"
#include "platform/PropertyDecoder.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct udev;
struct udev_device;
struct udev_monitor;

namespace vtr4
{

    class LinuxBackend final : public HardwareBackend
    {
    public:
        static LinuxBackend& get();
        ~LinuxBackend() override;

        /** Looks at the cards and USB devices present and starts listening for
        changes. False with a reason when udev cannot be reached. */
        bool start (juce::String& error);

        /** Stops listening and forgets every card and device. */
        void stop();

        //==============================================================================
        std::vector<AudioObjectID> getAudioObjects() override;
        bool hasAudioObject (AudioObjectID object) override;
        OSStatus getPropertyDataSize (AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32& size) override;
        OSStatus getPropertyData (AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32& ioSize, void* data) override;
        OSStatus setPropertyData (AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 size, const void* data) override;
        IOReturn sendUsbRequest (int deviceKey, IOUSBDevRequest& request, const std::vector<UInt8>& data) override;
        void powerChangeAllowed (intptr_t notificationID) override;

    private:
        LinuxBackend() = default;

        struct Card
        {
            AudioObjectID id = 0;
            int number = -1;
            juce::String uid, name, manufacturer;
            int channels[2] = { 0, 0 }; // input, output
            std::unique_ptr<AlsaCardControls> controls;
        };

        // The loop that sleeps in poll (LinuxBackend.cpp).
        void run();
        void wake();

        // Cards and USB devices coming and going (LinuxBackendDevices.cpp).
        void handleDevice (udev_device* device, const char* action);
        void offerCard (udev_device* device, std::unique_ptr<AlsaCardControls> opened = {});
        void withdrawCard (const std::string& syspath);
        void watchRefusedCard (const std::string& syspath, int number);
        void readAttributeChanges();
        void retryRefusedCard (const std::string& syspath);
        void setUsbDeviceAnnounced (const std::string& cardSyspath, bool announced);
        void holdUsbDevice (udev_device* device);
        void publishHeldUsbDevices (const std::string& cardSyspath, bool expiredToo);
        int msUntilHeldUsbDeviceExpires() const;
        void publishUsbDevice (udev_device* device);
        void withdrawUsbDevice (const std::string& syspath);
        void settleAfterSends();

        // The cards' properties and their control events
        // (LinuxBackendProperties.cpp). The first two expect the lock held.
        PropertyKind resolve (const Card& card, const AudioObjectPropertyAddress& address) const;

        /** The registry location of the USB device a card belongs to, 0 for a
        card not on USB. With the lock held. */
        UInt32 usbLocationOf (const Card& card) const;
        Card* findCard (AudioObjectID object);
        void readCardEvents (AudioObjectID object, std::vector<pollfd>& descriptors);

        // logind's sleep and wake; the answer the suspend waits for (LinuxBackendPower.cpp).
        void prepareForSleep (bool goingToSleep);
        LogindSleep sleep;
        std::atomic<intptr_t> willSleepMessage { 0 };

        // The sample rate, in LinuxBackendRate.cpp. The reads expect the lock
        // held; the set takes it itself, and never holds it while it asks the
        // audio server (whose thread takes it to notify).
        void startAudioServer();
        OSStatus getRateDataSize (const Card& card, const AudioObjectPropertyAddress& address, UInt32& size);
        OSStatus getRateData (const Card& card, const AudioObjectPropertyAddress& address, UInt32& ioSize, void* data);
        OSStatus setRate (AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 size, const void* data);
        void notifyRateChange (AudioObjectID written, const AudioObjectPropertyAddress& address);
        void rateChangedElsewhere();

        std::mutex lock; // the cards and their control handles
        std::map<std::string, Card> cards; // by sysfs path
        struct UsbDevice
        {
            int key = 0; // in the platform's registry
            UsbIdentity identity;

            // Out of the registry while its sound card is away (as when a send
            // takes interface 0 from the audio driver): whoever uses it
            // through the card hears it leave, and arrive again with the card.
            bool announced = true;

            // Its card went while a send of ours had interface 0: it leaves
            // once the send has given the interface back, not in the middle
            // of the send's requests.
            bool cardLeftDuringSend = false;
            UsbControlPipe::Location location;
            std::shared_ptr<UsbControlPipe> pipe; // made at the first request
        };

        std::map<std::string, UsbDevice> usbDevices; // by sysfs path

        /** The USB device whose sysfs folder holds the card: the nearest, not
            a hub above it. usbDevices.end() for none; expects the lock held. */
        std::map<std::string, UsbDevice>::const_iterator usbDeviceHolding (const std::string& cardSyspath) const;
        // Cards whose control device could not be opened, by the watch on
        // their node's attributes (-1 where the node could not be watched).
        // The worker's alone.
        int attributeWatch = -1;
        std::map<std::string, int> refusedCards; // watch by sysfs path

        // A USB device that came while running is published once its sound
        // card is ready, so that whoever hears of it finds the card at once;
        // one that has no card, after a short wait. The worker's alone.
        struct HeldUsbDevice
        {
            udev_device* device = nullptr;
            std::chrono::steady_clock::time_point until;
        };

        std::map<std::string, HeldUsbDevice> heldUsbDevices; // by sysfs path
        static constexpr std::chrono::seconds cardWait { 3 };
        AudioObjectID nextObject = 0x200;
        int nextUsbKey = 1;

        juce::File runtimeFolder; // for the detached-driver markers; none when empty
        udev* context = nullptr;
        udev_monitor* monitor = nullptr;
        int wakeFd = -1;
        std::atomic<bool> stopping { false };
        std::atomic<bool> sendEnded { false }; // said by a pipe, seen to by the worker
        std::thread worker;

        PipeWireClock audioServer { [this]
                                    { rateChangedElsewhere(); } };

        // The cards' levels through the audio server (LinuxBackendProperties.cpp).
        // Never asked with the lock held: its thread takes the lock to notify.
        PipeWireLevels::Card meteringIdentityOf (const Card& card) const;
        void levelRose (int cardNumber, int side, int channel);
        PipeWireLevels levels { [this] (int card, int side, int channel)
                                { levelRose (card, side, channel); } };
        std::atomic<bool> rateNoticeGiven { false };

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LinuxBackend)
    };

} // namespace vtr4
