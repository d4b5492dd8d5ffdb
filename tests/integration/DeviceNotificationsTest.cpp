// Arrival, removal and power: the interface recognised among USB devices by
// its identity, its audio objects found with retries, and the power messages.

#include "DeviceTestSupport.h"

#include <atomic>
#include <thread>

using namespace vtr4;
using namespace vtr4::test;

namespace
{
    using Events = std::vector<OLVA_CallbackEvent>;

    class DeviceNotificationsTest : public DeviceLayerTest
    {
    };

    class UnpluggedAtStartTest : public DeviceLayerTest
    {
    protected:
        UnpluggedAtStartTest() { startPlugged = false; }

        // Only the tries are allowed to list the audio devices; one list more
        // than allowed and the interface's objects stay unknown.
        void allowDeviceListQueries (int allowed)
        {
            ASSERT_TRUE (hardware().failCall ("AudioObjectGetPropertyDataSize", kAudioHardwareUnspecifiedError, -1, FaultFilter { kAudioObjectSystemObject, kAudioHardwarePropertyDevices }, allowed));
        }
    };
} // namespace

//==============================================================================
TEST_F (DeviceNotificationsTest, InterfacePresentAtStartIsReportedDuringRegistration)
{
    RegisterDeviceNotifications();

    EXPECT_EQ (owner.events(), Events { DeviceArrived });
    EXPECT_TRUE (owner.all().front().onMessageThread);
    EXPECT_TRUE (owner.allDataNull());
    EXPECT_EQ (gInAudioObjectID, objectOf (interface(), AudioSide::input));
    EXPECT_EQ (gOutAudioObjectID, objectOf (interface(), AudioSide::output));
}

TEST_F (DeviceNotificationsTest, RemovalIsReportedAndForgetsTheAudioObjects)
{
    RegisterDeviceNotifications();
    owner.clear();

    ASSERT_TRUE (hardware().unplug (interface()));

    EXPECT_TRUE (pumpUntil ([this]
                            { return owner.count() > 0; }));
    EXPECT_EQ (owner.events(), Events { DeviceRemoved });
    EXPECT_EQ (gInAudioObjectID, 0u);
    EXPECT_EQ (gOutAudioObjectID, 0u);
}

TEST_F (UnpluggedAtStartTest, AudioObjectsAppearingLateAreFoundOnTheFourthTry)
{
    RegisterDeviceNotifications();
    EXPECT_EQ (owner.count(), 0u);

    allowDeviceListQueries (4);
    ASSERT_TRUE (hardware().plug (interface(), 2500));

    EXPECT_TRUE (pumpUntil ([this]
                            { return owner.count() > 0; },
                            10000));
    EXPECT_EQ (owner.events(), Events { DeviceArrived });
    EXPECT_NE (gInAudioObjectID, 0u);
    EXPECT_NE (gOutAudioObjectID, 0u);
}

TEST_F (UnpluggedAtStartTest, AudioObjectsThatNeverAppearGiveNoEventAfterFiveTries)
{
    RegisterDeviceNotifications();
    ASSERT_TRUE (hardware().plug (interface(), 600000));
    ASSERT_TRUE (pumpUntil ([]
                            { return IsSearchingForAudioObjects(); }));

    // The tries leave the message thread free: a message posted after the
    // plug runs while they go on.
    std::atomic<bool> markerRan { false };
    juce::MessageManager::callAsync ([&markerRan]
                                     { markerRan = true; });
    ASSERT_TRUE (pumpUntil ([&markerRan]
                            { return markerRan.load(); }));
    EXPECT_TRUE (IsSearchingForAudioObjects());

    ASSERT_TRUE (pumpUntil ([]
                            { return ! IsSearchingForAudioObjects(); },
                            15000));
    pumpFor (100);

    EXPECT_EQ (owner.count(), 0u);
    EXPECT_EQ (gInAudioObjectID, 0u);
    EXPECT_EQ (gOutAudioObjectID, 0u);
}

TEST_F (UnpluggedAtStartTest, ARemovalDuringTheTriesEndsThem)
{
    RegisterDeviceNotifications();
    ASSERT_TRUE (hardware().plug (interface(), 600000));
    ASSERT_TRUE (pumpUntil ([]
                            { return IsSearchingForAudioObjects(); }));

    ASSERT_TRUE (hardware().unplug (interface()));
    ASSERT_TRUE (pumpUntil ([this]
                            { return owner.count() > 0; }));

    EXPECT_EQ (owner.events(), Events { DeviceRemoved });
    EXPECT_FALSE (IsSearchingForAudioObjects());
}

//==============================================================================
// Quick re-plugs: the hardware side acts on its own thread, as the user's
// hand does, whatever the message thread is busy with. Once it has stopped,
// what the owner heard last must be the device as it is.
struct ReplugStep
{
    int afterMs; // since the step before
    bool plug; // otherwise unplug
    int audioDelayMs;
};

struct ReplugCase
{
    const char* label;
    bool startPlugged;
    std::vector<ReplugStep> steps;
};

void PrintTo (const ReplugCase& c, std::ostream* os) { *os << c.label; }

class QuickReplugTest : public DeviceLayerTest,
                        public ::testing::WithParamInterface<ReplugCase>
{
protected:
    QuickReplugTest() { startPlugged = GetParam().startPlugged; }
};

TEST_P (QuickReplugTest, TheLastEventIsTheDeviceAsItIs)
{
    RegisterDeviceNotifications();

    std::atomic<bool> done { false };
    std::thread hand ([this, &done]
                      {
                          for (const auto& step : GetParam().steps)
                          {
                              juce::Thread::sleep (step.afterMs);

                              if (step.plug)
                                  hardware().plug (interface(), step.audioDelayMs);
                              else
                                  hardware().unplug (interface());
                          }

                          done = true; });

    const auto arrivedLast = [this]
    {
        const auto events = owner.events();
        return ! events.empty() && events.back() == DeviceArrived && gInAudioObjectID != 0 && gOutAudioObjectID != 0;
    };

    // The audio objects of the last plug come within the tries, so an
    // arrival is due; anything still queued behind it is let through too.
    const auto reported = pumpUntil ([&]
                                     { return done && hardware().waitForNotifications (0) && arrivedLast(); },
                                     15000);
    hand.join();
    pumpFor (1200);

    ASSERT_TRUE (hardware().isPlugged (interface()));
    EXPECT_TRUE (reported);
    EXPECT_TRUE (arrivedLast()) << "events: " << ::testing::PrintToString (owner.events());
    EXPECT_EQ (gInAudioObjectID, objectOf (interface(), AudioSide::input));
    EXPECT_EQ (gOutAudioObjectID, objectOf (interface(), AudioSide::output));
}

INSTANTIATE_TEST_SUITE_P (
    Timelines,
    QuickReplugTest,
    ::testing::Values (
        // Three unplug, plug cycles half a second apart, the audio objects a
        // moment after each USB arrival.
        ReplugCase { "three_half_second_cycles", true, { { 300, false, 0 }, { 500, true, 50 }, { 500, false, 0 }, { 500, true, 50 }, { 500, false, 0 }, { 500, true, 50 } } },
        // Pulled out while its first arrival still waits for the audio
        // objects, plugged in again with them at once.
        ReplugCase { "out_and_in_during_the_tries", false, { { 0, true, 800 }, { 300, false, 0 }, { 300, true, 0 } } },
        // The same with the audio objects late each time.
        ReplugCase { "late_audio_each_time", false, { { 0, true, 1500 }, { 300, false, 0 }, { 300, true, 1500 }, { 300, false, 0 }, { 300, true, 1500 } } }),
    [] (const auto& testInfo)
    { return std::string (testInfo.param.label); });

//==============================================================================
// USB devices arriving and leaving while the interface's audio objects are
// present: another device leads to no event. Neither does a second device
// with the interface's identity (product id 0 counts, as the device context's
// unused alternatives are 0): the panel stays with the interface it drives.
struct IdentityCase
{
    const char* label;
    VirtualDeviceSpec (*spec)();
    bool isTheInterface;
};

class UsbIdentityTest : public DeviceLayerTest,
                        public ::testing::WithParamInterface<IdentityCase>
{
};

TEST_P (UsbIdentityTest, OnlyTheInterfaceIsReported)
{
    const auto& param = GetParam();
    RegisterDeviceNotifications();
    ASSERT_EQ (owner.events(), Events { DeviceArrived });

    const auto inputObject = gInAudioObjectID.load();
    owner.clear();

    setenv ("VTR4_DEBUG", "1", 1);
    testing::internal::CaptureStderr();
    const auto device = hardware().addDevice (param.spec());
    pumpFor (300);
    const auto said = testing::internal::GetCapturedStderr();
    unsetenv ("VTR4_DEBUG");

    EXPECT_EQ (owner.events(), Events {});
    EXPECT_EQ (gInAudioObjectID, inputObject);
    EXPECT_EQ (said.find ("Another interface is plugged in") != std::string::npos, param.isTheInterface) << said;

    ASSERT_TRUE (hardware().unplug (device));
    pumpFor (300);

    EXPECT_EQ (owner.events(), Events {});
    EXPECT_EQ (gInAudioObjectID, inputObject);
}

INSTANTIATE_TEST_SUITE_P (Devices, UsbIdentityTest, ::testing::Values (IdentityCase { "keyboard", VirtualDeviceSpec::usbKeyboard, false }, IdentityCase { "same_ids_other_names", VirtualDeviceSpec::otherNamesDevice, false }, IdentityCase { "product_id_zero", VirtualDeviceSpec::productIdZeroDevice, true }), [] (const auto& testInfo)
                          { return std::string (testInfo.param.label); });

//==============================================================================
struct PowerCase
{
    const char* label;
    natural_t message;
    Events events;
    bool allowed;
};

class PowerMessageTest : public DeviceLayerTest,
                         public ::testing::WithParamInterface<PowerCase>
{
protected:
    PowerMessageTest() { startPlugged = false; }
};

TEST_P (PowerMessageTest, ReportsAndAllowsAsTheMessageRequires)
{
    const auto& param = GetParam();
    RegisterDeviceNotifications();

    hardware().sendPowerMessage (param.message);
    pumpFor (200);

    EXPECT_EQ (owner.events(), param.events);

    const auto allowances = hardware().getPowerAllowances();
    ASSERT_EQ (allowances.size(), param.allowed ? 1u : 0u);

    if (param.allowed)
    {
        EXPECT_TRUE (allowances.front().matched);
    }
}

INSTANTIATE_TEST_SUITE_P (Messages, PowerMessageTest, ::testing::Values (PowerCase { "can_sleep", kIOMessageCanSystemSleep, {}, true }, PowerCase { "will_sleep", kIOMessageSystemWillSleep, { SystemWillSleep }, true }, PowerCase { "will_power_on", kIOMessageSystemWillPowerOn, { SystemWillPowerOn }, false }, PowerCase { "has_powered_on", kIOMessageSystemHasPoweredOn, { SystemHasPoweredOn }, false }, PowerCase { "will_not_sleep", kIOMessageSystemWillNotSleep, {}, false }), [] (const auto& testInfo)
                          { return std::string (testInfo.param.label); });

TEST_F (DeviceNotificationsTest, SleepAndWakeLeaveTheDeviceAlone)
{
    RegisterDeviceNotifications();
    owner.clear();

    hardware().sendSleep();
    hardware().sendWake();
    pumpFor (200);

    EXPECT_EQ (owner.events(), (Events { SystemWillSleep, SystemWillPowerOn, SystemHasPoweredOn }));
    EXPECT_EQ (hardware().getPowerAllowedCount(), 2);
    EXPECT_NE (gInAudioObjectID, 0u);
}

//==============================================================================
// The right device: the interface is told apart by its USB device, whatever
// the names other devices carry; of two interfaces one is driven at a time.
namespace
{
    VirtualDeviceSpec interfaceWithRelease (int releaseNumber)
    {
        auto spec = VirtualDeviceSpec::vantrelR4();
        spec.usb->releaseNumber = releaseNumber;
        return spec;
    }

    // Another USB audio device whose card carries the interface's names.
    VirtualDeviceSpec impostor (int vendorId, int productId)
    {
        auto spec = VirtualDeviceSpec::vantrelR4();
        spec.audio->uid = "impostor";
        spec.usb->vendorId = vendorId;
        spec.usb->productId = productId;
        spec.usb->loopbackFirmware = false;
        return spec;
    }

    bool drives (VirtualDeviceId device)
    {
        const auto input = hardware().getAudioObject (device, AudioSide::input);
        return input != 0 && gInAudioObjectID == input && gOutAudioObjectID == hardware().getAudioObject (device, AudioSide::output);
    }
} // namespace

namespace
{
    struct ImpostorCase
    {
        const char* label;
        int vendorId, productId;
        bool listedFirst; // before the interface in the platform's list
    };

    const ImpostorCase impostorCases[] = {
        { "other_ids_listed_after", 0x1234, 0x5678, false },
        { "other_ids_listed_first", 0x1234, 0x5678, true },
        { "same_vendor_other_product", 0x17C8, 0x7010, false },
    };

    class ImpostorTest : public DeviceLayerTest,
                         public ::testing::WithParamInterface<ImpostorCase>
    {
    protected:
        ImpostorTest() { startPlugged = ! GetParam().listedFirst; }
    };
} // namespace

TEST_P (ImpostorTest, AnotherUsbDeviceWithTheInterfacesNamesIsNeverTaken)
{
    const auto other = hardware().addDevice (impostor (GetParam().vendorId, GetParam().productId));

    if (GetParam().listedFirst)
    {
        ASSERT_TRUE (hardware().plug (interface()));
    }

    RegisterDeviceNotifications();
    settle();

    EXPECT_TRUE (drives (interface()));
    EXPECT_EQ (owner.events(), Events { DeviceArrived });

    // The other device going is not the interface going.
    owner.clear();
    ASSERT_TRUE (hardware().unplug (other));
    settle();
    EXPECT_TRUE (owner.events().empty());
    EXPECT_TRUE (drives (interface()));
}

INSTANTIATE_TEST_SUITE_P (Impostors, ImpostorTest, ::testing::ValuesIn (impostorCases), [] (const auto& testInfo)
                          { return std::string (testInfo.param.label); });

TEST_F (DeviceNotificationsTest, OfTwoInterfacesOneIsDrivenAndTheOtherTakesOverWhenItGoes)
{
    const auto second = hardware().addDevice (interfaceWithRelease (0x0200));
    setenv ("VTR4_DEBUG", "1", 1);
    testing::internal::CaptureStderr();
    RegisterDeviceNotifications();
    settle();
    const auto said = testing::internal::GetCapturedStderr();
    unsetenv ("VTR4_DEBUG");

    ASSERT_EQ (owner.events(), Events { DeviceArrived });
    const auto first = drives (interface()) ? interface() : second;
    const auto other = first == interface() ? second : interface();
    ASSERT_TRUE (drives (first));
    EXPECT_NE (said.find ("Using the interface at USB location"), std::string::npos) << said;
    EXPECT_NE (said.find ("Another interface is plugged in"), std::string::npos) << said;

    // The one not driven going changes nothing.
    owner.clear();
    ASSERT_TRUE (hardware().unplug (other));
    settle();
    EXPECT_TRUE (owner.events().empty());
    EXPECT_TRUE (drives (first));

    // Back again, it still waits; the driven one going hands over to it.
    ASSERT_TRUE (hardware().plug (other));
    settle();
    EXPECT_TRUE (owner.events().empty());

    ASSERT_TRUE (hardware().unplug (first));
    ASSERT_TRUE (pumpUntil ([this]
                            { return owner.count() >= 2; }));
    EXPECT_EQ (owner.events(), (Events { DeviceRemoved, DeviceArrived }));
    EXPECT_TRUE (drives (other));

    // Its changes are heard: the listener is on the new one.
    owner.clear();
    ASSERT_TRUE (hardware().setVolumeDb (other, AudioSide::output, 1, -12.0f));
    EXPECT_TRUE (pumpUntil ([this]
                            { return owner.count() > 0; }));
    EXPECT_EQ (owner.events().front(), DevicePropertyChanged);
}
