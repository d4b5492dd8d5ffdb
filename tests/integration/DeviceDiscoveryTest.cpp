// Finding the interface's audio objects by name and manufacturer.

#include "DeviceTestSupport.h"

using namespace vtr4;
using namespace vtr4::test;

namespace
{
    // Put into the globals before a search, so that "not written" can be told apart from "set to
    // 0".
    constexpr AudioObjectID untouched = 4711;

    class DeviceDiscoveryTest : public DeviceLayerTest
    {
    protected:
        // Without the interface: only the devices a test adds are listed.
        DeviceDiscoveryTest() { startPlugged = false; }
    };

    // One device offered to the search, and whether it should be recorded.
    struct NameCase
    {
        // Becomes part of the test's name, so it must be unique in the table and, once spaces are
        // replaced, hold only letters, digits and underscores.
        const char* label;
        const char* name;
        const char* manufacturer;
        bool matches;
    };

    class DeviceNameMatchTest : public DeviceDiscoveryTest,
                                public ::testing::WithParamInterface<NameCase>
    {
    };

    // Together the cases pin down the rule: the name matches when it equals the searched one in
    // any letter case, or is a leading part of it in the exact case. So "Vantrel" matches "Vantrel
    // R4" but "vantrel" does not, and an empty name counts as a leading part. The manufacturer
    // must match in full, in any letter case.
    const NameCase nameCases[] = {
        { "exact", "Vantrel R4", "Vantrel", true },
        { "other letter case", "vANTREL r4", "VANTREL", true },
        { "leading part of the searched name", "Vantrel", "Vantrel", true },
        { "empty name", "", "Vantrel", true },
        { "searched name with more words", "Vantrel R4 Pro", "Vantrel", false },
        { "leading part in other letter case", "vantrel", "Vantrel", false },
        { "other manufacturer", "Vantrel R4", "Vantrel Inc", false },
        { "other device", "Built-in Audio", "Generic", false },
    };
} // namespace

TEST_P (DeviceNameMatchTest, RecordsTheDeviceOnlyWhenNameAndManufacturerMatch)
{
    const auto& param = GetParam();
    const auto device = hardware().addDevice (audioOnlyDevice (param.name, param.manufacturer));
    const auto object = objectOf (device, AudioSide::input);
    // With an object of 0, a recorded device would look the same as a rejected one.
    ASSERT_NE (object, 0u);

    discoverInterface();

    // The one object serves input and output, so both globals are expected to hold it, or both to
    // stay 0.
    const AudioObjectID expected = param.matches ? object : 0;
    EXPECT_EQ (gInAudioObjectID, expected);
    EXPECT_EQ (gOutAudioObjectID, expected);
}

// GoogleTest does not accept spaces in test names: "empty name" becomes "empty_name".
INSTANTIATE_TEST_SUITE_P (Names, DeviceNameMatchTest, ::testing::ValuesIn (nameCases), [] (const auto& testInfo)
                          { return juce::String (testInfo.param.label).replace (" ", "_").toStdString(); });

TEST_F (DeviceDiscoveryTest, OutputOnlyDeviceIsRecordedOnlyForTheOutput)
{
    const auto device = hardware().addDevice (VirtualDeviceSpec::outputOnlyDevice());

    discoverInterface();

    EXPECT_EQ (gInAudioObjectID, 0u);
    EXPECT_EQ (gOutAudioObjectID, objectOf (device, AudioSide::output));
}

TEST_F (DeviceDiscoveryTest, SeparateInputAndOutputObjectsAreBothRecorded)
{
    const auto device = hardware().addDevice (VirtualDeviceSpec::vantrelR4 (true));
    const auto input = objectOf (device, AudioSide::input);
    const auto output = objectOf (device, AudioSide::output);
    // If both directions shared one object, swapped globals would go unnoticed below.
    ASSERT_NE (input, output);

    discoverInterface();

    EXPECT_EQ (gInAudioObjectID, input);
    EXPECT_EQ (gOutAudioObjectID, output);
}

TEST_F (DeviceDiscoveryTest, WithoutAnyDeviceOrMatchTheGlobalsKeepTheirValues)
{
    // Two different values, so that a write, a swap or a copy from one to the other shows up.
    gInAudioObjectID = untouched;
    gOutAudioObjectID = untouched + 1;

    discoverInterface();
    EXPECT_EQ (gInAudioObjectID, untouched);
    EXPECT_EQ (gOutAudioObjectID, untouched + 1);

    // The second round has a device to look at, but one that does not match; it must leave the
    // globals alone just as an empty list does.
    hardware().addDevice (VirtualDeviceSpec::builtInSoundCard());
    discoverInterface();
    EXPECT_EQ (gInAudioObjectID, untouched);
    EXPECT_EQ (gOutAudioObjectID, untouched + 1);
}

TEST_F (DeviceDiscoveryTest, TheLastMatchingDeviceWins)
{
    const auto first = hardware().addDevice (audioOnlyDevice ("Vantrel R4", "Vantrel"));
    hardware().addDevice (VirtualDeviceSpec::builtInSoundCard());
    // Matches by the looser rules, a leading part of the name and another letter case, while the
    // first device matches exactly. Being last still decides; a closer match earns no preference.
    const auto last = hardware().addDevice (audioOnlyDevice ("Vantrel", "vantrel"));
    ASSERT_NE (objectOf (first, AudioSide::input), objectOf (last, AudioSide::input));

    discoverInterface();

    EXPECT_EQ (gInAudioObjectID, objectOf (last, AudioSide::input));
    EXPECT_EQ (gOutAudioObjectID, objectOf (last, AudioSide::output));
}

//==============================================================================
// A property of the last of two matching devices cannot be read: it is
// skipped, so the first one stays recorded.
struct UnreadableCase
{
    // The system call that is made to fail; the selector narrows the fault to one property.
    const char* call;
    AudioObjectPropertySelector selector;
};

class UnreadablePropertyTest : public DeviceDiscoveryTest,
                               public ::testing::WithParamInterface<UnreadableCase>
{
};

TEST_P (UnreadablePropertyTest, SkipsTheDevice)
{
    const auto first = hardware().addDevice (audioOnlyDevice ("Vantrel R4", "Vantrel"));
    const auto last = hardware().addDevice (audioOnlyDevice ("Vantrel R4", "Vantrel"));
    const auto lastObject = objectOf (last, AudioSide::input);

    // The filter names the last device's object, so the first device stays readable. A count of -1
    // does not limit the fault to a single call.
    ASSERT_TRUE (hardware().failCall (GetParam().call, kAudioHardwareUnspecifiedError, -1, FaultFilter { lastObject, GetParam().selector }));

    discoverInterface();

    EXPECT_EQ (gInAudioObjectID, objectOf (first, AudioSide::input));
    EXPECT_EQ (gOutAudioObjectID, objectOf (first, AudioSide::output));
}

// The stream configuration appears twice because its size and its data are fetched by separate
// calls, and either can fail.
INSTANTIATE_TEST_SUITE_P (Properties, UnreadablePropertyTest, ::testing::Values (UnreadableCase { "AudioObjectGetPropertyData", kAudioDevicePropertyDeviceUID }, UnreadableCase { "AudioObjectGetPropertyData", kAudioObjectPropertyName }, UnreadableCase { "AudioObjectGetPropertyData", kAudioObjectPropertyManufacturer }, UnreadableCase { "AudioObjectGetPropertyDataSize", kAudioDevicePropertyStreamConfiguration }, UnreadableCase { "AudioObjectGetPropertyData", kAudioDevicePropertyStreamConfiguration }));

TEST_F (DeviceDiscoveryTest, AnUnreadableDeviceListEndsTheSearch)
{
    hardware().addDevice (audioOnlyDevice ("Vantrel R4", "Vantrel"));

    for (auto* call : { "AudioObjectGetPropertyDataSize", "AudioObjectGetPropertyData" })
    {
        SCOPED_TRACE (call);
        // Reset in each round, so that a write in the first round cannot affect the second.
        gInAudioObjectID = untouched;
        gOutAudioObjectID = untouched;
        // Removes the previous round's fault; otherwise the data round would still fail at the
        // size call and never test the data call.
        hardware().clearFaults();
        ASSERT_TRUE (hardware().failCall (call, kAudioHardwareUnspecifiedError, -1, FaultFilter { kAudioObjectSystemObject, kAudioHardwarePropertyDevices }));

        discoverInterface();

        EXPECT_EQ (gInAudioObjectID, untouched);
        EXPECT_EQ (gOutAudioObjectID, untouched);
    }
}

//==============================================================================
// The interface is one object serving both directions, so the listener is
// added to it twice: once in the input pass, once in the output pass.
struct ListenerFailureCase
{
    const char* label;
    // How many registrations succeed before the fault begins; count is how many then fail, with -1
    // for no limit.
    int skip;
    int count;
    bool inputRecorded;
    bool outputRecorded;
};

class FailedListenerTest : public DeviceDiscoveryTest,
                           public ::testing::WithParamInterface<ListenerFailureCase>
{
};

// A failed registration does not by itself clear an object: what counts is whether the other
// direction has it registered.
TEST_P (FailedListenerTest, RecordsTheObjectOnlyWhenItServesTheOtherDirection)
{
    const auto& param = GetParam();
    const auto device = hardware().addDevice (audioOnlyDevice ("Vantrel R4", "Vantrel"));
    const auto object = objectOf (device, AudioSide::input);

    ASSERT_TRUE (hardware().failCall ("AudioObjectAddPropertyListener", kAudioHardwareUnspecifiedError, param.count, {}, param.skip));

    discoverInterface();

    EXPECT_EQ (gInAudioObjectID, param.inputRecorded ? object : 0u);
    EXPECT_EQ (gOutAudioObjectID, param.outputRecorded ? object : 0u);
}

// With "input" the first registration fails and the second succeeds, so only the output is
// recorded. With "output" the first succeeds and the second fails, yet both are recorded, since
// the object is already in use for the input. With "both" neither succeeds and both globals stay
// 0.
INSTANTIATE_TEST_SUITE_P (Registrations, FailedListenerTest, ::testing::Values (ListenerFailureCase { "both", 0, -1, false, false }, ListenerFailureCase { "input", 0, 1, false, true }, ListenerFailureCase { "output", 1, 1, true, true }), [] (const auto& testInfo)
                          { return std::string (testInfo.param.label); });

TEST_F (DeviceDiscoveryTest, RecordedObjectReportsItsChangesToTheContextOwner)
{
    const auto device = hardware().addDevice (audioOnlyDevice ("Vantrel R4", "Vantrel"));
    discoverInterface();
    // Without a recorded object the wait below could only time out, so the test stops here.
    ASSERT_NE (gInAudioObjectID, 0u);

    hardware().setMuted (device, AudioSide::input, 1, true);

    // Waits for the event to reach the owner, since it need not have arrived when setMuted()
    // returns.
    EXPECT_TRUE (pumpUntil ([this]
                            { return owner.count() > 0; }));
    EXPECT_EQ (owner.events().front(), DevicePropertyChanged);
}
