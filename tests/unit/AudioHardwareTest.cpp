// The audio property calls on the virtual interface: sizes, refusals, what a
// failed get leaves behind, listener calls and their thread, formats and rates.

#include "PlatformTestSupport.h"

#include "platform/CoreFoundationLite.h"

#include <array>
#include <cstring>
#include <future>
#include <thread>

using namespace vtr4;
using namespace vtr4::test;

namespace
{
    // Short names keep the property tables below to one line a row.
    constexpr UInt32 glob = kAudioObjectPropertyScopeGlobal;
    constexpr UInt32 inpt = kAudioObjectPropertyScopeInput;
    constexpr UInt32 outp = kAudioObjectPropertyScopeOutput;
    constexpr UInt32 wild = kAudioObjectPropertyScopeWildcard;

    // The status a refused physical format must come back with. The cast is there because OSStatus
    // is signed and the character code is compared with it directly.
    constexpr OSStatus unsupportedFormat = (OSStatus) vtr4FourCC ("!dat");

    // Builds a consistent packed integer PCM format. A frame holds one sample per channel, so 4
    // channels of 24 bits make 4 * 24 / 8 = 12 bytes, and with one frame per packet the packet has
    // the same size. The tests spoil single fields of the result to get formats that must be
    // refused.
    AudioStreamBasicDescription makeFormat (double rate, UInt32 channels, UInt32 bits)
    {
        AudioStreamBasicDescription f {};
        f.mSampleRate = rate;
        f.mFormatID = kAudioFormatLinearPCM;
        f.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
        f.mBytesPerPacket = channels * bits / 8;
        f.mFramesPerPacket = 1;
        f.mBytesPerFrame = channels * bits / 8;
        f.mChannelsPerFrame = channels;
        f.mBitsPerChannel = bits;
        return f;
    }

    // Reads through the wildcard scope, so it works on an object of either direction. A failing
    // read is recorded as a test failure but does not stop the test.
    Float64 readRate (AudioObjectID object)
    {
        Float64 rate = 0;
        UInt32 size = sizeof (rate);
        const AudioObjectPropertyAddress address { kAudioDevicePropertyNominalSampleRate, wild, 0 };
        EXPECT_EQ (AudioObjectGetPropertyData (object, &address, 0, nullptr, &size, &rate), 0);
        return rate;
    }

    // Hands the status back unchecked, since the tests use it for formats that must be refused as
    // well as for those that must be taken.
    OSStatus writeFormat (AudioObjectID object, UInt32 scope, const AudioStreamBasicDescription& format)
    {
        const AudioObjectPropertyAddress address { kAudioStreamPropertyPhysicalFormat, scope, 0 };
        return AudioObjectSetPropertyData (object, &address, 0, nullptr, sizeof (format), &format);
    }

    // Does not check the status either; callers expect success or a particular refusal.
    OSStatus writeFloat (AudioObjectID object, const AudioObjectPropertyAddress& address, Float32 value)
    {
        return AudioObjectSetPropertyData (object, &address, 0, nullptr, sizeof (value), &value);
    }

    // Asks for the size first and then for the ids, as the number of devices changes when the
    // tests plug and unplug.
    std::vector<AudioObjectID> readDeviceList()
    {
        const AudioObjectPropertyAddress address { kAudioHardwarePropertyDevices, glob, 0 };
        UInt32 size = 0;

        if (AudioObjectGetPropertyDataSize (kAudioObjectSystemObject, &address, 0, nullptr, &size) != 0)
            return {};

        // With no devices there is nothing to fetch, and an empty vector may have no storage to
        // point at.
        if (size == 0)
            return {};

        std::vector<AudioObjectID> ids (size / sizeof (AudioObjectID));
        EXPECT_EQ (AudioObjectGetPropertyData (kAudioObjectSystemObject, &address, 0, nullptr, &size, ids.data()), 0);
        // The get sets size to the bytes it filled, so the list is cut to that if it came out
        // shorter than first reported.
        ids.resize (size / sizeof (AudioObjectID));
        return ids;
    }
} // namespace

//==============================================================================
// One row a property of the interface's single audio object.
struct PropertyCase
{
    // Also becomes the end of the test's name, so it may hold only letters, digits and
    // underscores, and must differ from row to row.
    const char* name;
    AudioObjectPropertyAddress address;
    // The exact size in bytes on a 64-bit platform, at least 1 and below 64: the tests subtract
    // one from it and look at the byte just after it in a 64-byte buffer.
    UInt32 size;
    bool settable;
};

// Lets GoogleTest print a row by its name instead of as raw bytes.
std::ostream& operator<< (std::ostream& out, const PropertyCase& c)
{
    return out << c.name;
}

// Runs each test once per row against a freshly looked-up audio object.
class AudioPropertyTest : public PlatformTest,
                          public ::testing::WithParamInterface<PropertyCase>
{
protected:
    // Looked up by the input side but used for the output rows too, since here both directions
    // belong to one object.
    AudioObjectID object = 0;

    void SetUp() override
    {
        PlatformTest::SetUp();
        object = hardware.getAudioObject (interfaceId, AudioSide::input);
        ASSERT_NE (object, 0u);
    }
};

TEST_P (AudioPropertyTest, SizeIsReportedAndAGetFillsExactlyThat)
{
    const auto& c = GetParam();
    UInt32 size = 0;
    ASSERT_EQ (AudioObjectGetPropertyDataSize (object, &c.address, 0, nullptr, &size), 0);
    EXPECT_EQ (size, c.size);

    std::array<unsigned char, 64> buffer;
    // The fill makes any write visible: after a 40-byte format, byte 40 must still be 0xAB.
    buffer.fill (0xAB);
    // In and out: the room offered on the way in, the bytes written on the way out. Offering all
    // 64 shows that the get reports the property's size and not the buffer's.
    UInt32 ioSize = (UInt32) buffer.size();
    ASSERT_EQ (AudioObjectGetPropertyData (object, &c.address, 0, nullptr, &ioSize, buffer.data()), 0);
    EXPECT_EQ (ioSize, c.size);
    EXPECT_EQ (buffer[c.size], 0xAB) << "wrote past the property's size";

    // For these three the eight bytes are a reference to a string object, not characters, so there
    // is a reference to check and give back.
    const auto isString = c.address.mSelector == kAudioDevicePropertyDeviceUID
                          || c.address.mSelector == kAudioObjectPropertyName
                          || c.address.mSelector == kAudioObjectPropertyManufacturer;

    if (isString)
    {
        CFStringRef text = nullptr;
        // Copied out rather than read through a cast pointer, as a byte array need not be aligned
        // for a reference.
        std::memcpy (&text, buffer.data(), sizeof (text));
        EXPECT_EQ (CFGetTypeID (text), CFStringGetTypeID());
        EXPECT_EQ (CFGetRetainCount (text), 1) << "strings come back owned by the caller";
        CFRelease (text);
    }
}

TEST_P (AudioPropertyTest, TooSmallABufferIsRefusedAndLeftUntouched)
{
    const auto& c = GetParam();
    std::array<unsigned char, 64> buffer;
    buffer.fill (0xAB);
    // One byte short is the tightest case: 7 for a string reference, 39 for a format. Neither the
    // size nor the buffer may change, so a partial value can never be taken for a whole one.
    UInt32 ioSize = c.size - 1;

    EXPECT_EQ (AudioObjectGetPropertyData (object, &c.address, 0, nullptr, &ioSize, buffer.data()), kAudioHardwareBadPropertySizeError);
    EXPECT_EQ (ioSize, c.size - 1);
    EXPECT_TRUE (std::all_of (buffer.begin(), buffer.end(), [] (unsigned char b)
                              { return b == 0xAB; }));
}

TEST_P (AudioPropertyTest, ASetOfTheWrongSizeOrOfAReadOnlyPropertyIsRefused)
{
    const auto& c = GetParam();
    std::array<unsigned char, 64> data {};

    if (! c.settable)
    {
        // The size is right here, so the refusal can only come from the property being read-only.
        EXPECT_EQ (AudioObjectSetPropertyData (object, &c.address, 0, nullptr, c.size, data.data()),
                   kAudioHardwareUnsupportedOperationError);
        return;
    }

    // One byte under, one over and none at all: 3, 5 and 0 for a volume. The size must match
    // exactly, so a larger buffer is not cut down to fit.
    for (auto wrongSize : { c.size - 1, c.size + 1, 0u })
    {
        EXPECT_EQ (AudioObjectSetPropertyData (object, &c.address, 0, nullptr, wrongSize, data.data()),
                   kAudioHardwareBadPropertySizeError)
            << "size " << wrongSize;
    }
}

// Element 0 is the device as a whole, 1 and 2 are the left and right channels. The 24 bytes of the
// stream configuration are a 4-byte count, 4 bytes of padding and one 16-byte buffer entry. The
// function at the end names each test after its row.
INSTANTIATE_TEST_SUITE_P (
    Interface,
    AudioPropertyTest,
    ::testing::Values (
        PropertyCase { "uid_input", { kAudioDevicePropertyDeviceUID, inpt, 0 }, 8, false },
        PropertyCase { "name_output", { kAudioObjectPropertyName, outp, 0 }, 8, false },
        PropertyCase { "manufacturer_input", { kAudioObjectPropertyManufacturer, inpt, 0 }, 8, false },
        PropertyCase { "streams_input", { kAudioDevicePropertyStreamConfiguration, inpt, 0 }, 24, false },
        PropertyCase { "volume_db_input_left", { kAudioDevicePropertyVolumeDecibels, inpt, 1 }, 4, true },
        PropertyCase { "volume_db_output_right", { kAudioDevicePropertyVolumeDecibels, outp, 2 }, 4, true },
        PropertyCase { "volume_scalar_output_left", { kAudioDevicePropertyVolumeScalar, outp, 1 }, 4, false },
        PropertyCase { "mute_input_right", { kAudioDevicePropertyMute, inpt, 2 }, 4, true },
        PropertyCase { "play_through_input", { kAudioDevicePropertyPlayThru, inpt, 0 }, 4, false },
        PropertyCase { "data_source_input", { kAudioDevicePropertyDataSource, inpt, 0 }, 4, false },
        PropertyCase { "nominal_rate", { kAudioDevicePropertyNominalSampleRate, wild, 0 }, 8, true },
        PropertyCase { "physical_format_input", { kAudioStreamPropertyPhysicalFormat, inpt, 0 }, 40, true },
        PropertyCase { "physical_format_any", { kAudioStreamPropertyPhysicalFormat, wild, 0 }, 40, true }),
    [] (const ::testing::TestParamInfo<PropertyCase>& paramInfo)
    { return std::string (paramInfo.param.name); });

//==============================================================================
class AudioHardwareTest : public PlatformTest
{
protected:
    // Looks the id up anew at each call, so a test that needs it after an unplug keeps it in a
    // local first. With a single object the output side gives the same id as the input side.
    AudioObjectID object() const { return hardware.getAudioObject (interfaceId, AudioSide::output); }
};

TEST_F (AudioHardwareTest, FailedGetsLeaveTheBufferUntouched)
{
    struct Case
    {
        const char* what;
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        OSStatus expected;
    };

    // Each row is wrong in one way. The order of the checks shows in the status: an unknown object
    // is a bad object, while a wrong selector, scope or element on a known object is an unknown
    // property.
    const Case cases[] = {
        { "unknown object", 999, { kAudioDevicePropertyVolumeDecibels, inpt, 1 }, kAudioHardwareBadObjectError },
        { "element 3", object(), { kAudioDevicePropertyVolumeDecibels, inpt, 3 }, kAudioHardwareUnknownPropertyError },
        { "master element", object(), { kAudioDevicePropertyMute, outp, 0 }, kAudioHardwareUnknownPropertyError },
        { "unknown selector", object(), { vtr4FourCC ("zzzz"), glob, 0 }, kAudioHardwareUnknownPropertyError },
        { "volume in global scope", object(), { kAudioDevicePropertyVolumeDecibels, glob, 1 }, kAudioHardwareUnknownPropertyError },
        { "device property of the system", kAudioObjectSystemObject, { kAudioObjectPropertyName, glob, 0 }, kAudioHardwareUnknownPropertyError },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // A value that no property here would give, in a buffer large enough for each property
        // asked for, so that size cannot be the reason for the refusal.
        Float64 buffer = 1234.5;
        UInt32 size = sizeof (buffer);
        EXPECT_EQ (AudioObjectGetPropertyData (c.object, &c.address, 0, nullptr, &size, &buffer), c.expected);
        EXPECT_EQ (buffer, 1234.5);
        EXPECT_EQ (size, sizeof (buffer));
    }

    // The last argument limits the fault to one call. The first read must fail and leave 7.0 in
    // place, and the same read straight after must succeed and bring the initial 0 dB.
    ASSERT_TRUE (hardware.failCall ("AudioObjectGetPropertyData", kAudioHardwareIllegalOperationError, 1));
    Float32 volume = 7.0f;
    UInt32 size = sizeof (volume);
    const AudioObjectPropertyAddress address { kAudioDevicePropertyVolumeDecibels, outp, 1 };
    EXPECT_EQ (AudioObjectGetPropertyData (object(), &address, 0, nullptr, &size, &volume), kAudioHardwareIllegalOperationError);
    EXPECT_EQ (volume, 7.0f);
    EXPECT_EQ (AudioObjectGetPropertyData (object(), &address, 0, nullptr, &size, &volume), 0) << "the fault was for one call";
    EXPECT_EQ (volume, 0.0f);
}

TEST_F (AudioHardwareTest, VolumesAnyFiniteValueAndMutesAreStoredPerChannel)
{
    const AudioObjectPropertyAddress left { kAudioDevicePropertyVolumeDecibels, outp, 1 };
    const AudioObjectPropertyAddress right { kAudioDevicePropertyVolumeDecibels, outp, 2 };

    // Compared without a tolerance: the value must be stored as given, neither rounded to a step
    // nor clamped to a fader's range.
    for (auto value : { -12.25f, -75.0f, 6.0f, -0.3f })
    {
        ASSERT_EQ (writeFloat (object(), left, value), 0);
        EXPECT_EQ (hardware.getVolumeDb (interfaceId, AudioSide::output, 1), value);
    }

    // Four writes to the left output must have left its neighbour and the other direction alone.
    EXPECT_EQ (hardware.getVolumeDb (interfaceId, AudioSide::output, 2), 0.0f);
    EXPECT_EQ (hardware.getVolumeDb (interfaceId, AudioSide::input, 1), 0.0f);
    // Not-a-number and infinity are refused with a status of their own, not as a wrong size.
    EXPECT_EQ (writeFloat (object(), right, std::numeric_limits<float>::quiet_NaN()), kAudioHardwareIllegalOperationError);
    EXPECT_EQ (writeFloat (object(), right, std::numeric_limits<float>::infinity()), kAudioHardwareIllegalOperationError);

    const AudioObjectPropertyAddress mute { kAudioDevicePropertyMute, inpt, 2 };
    // Any non-zero value means muted. The 7 must come back as 1, so readers can compare with 1.
    const UInt32 muted = 7;
    ASSERT_EQ (AudioObjectSetPropertyData (object(), &mute, 0, nullptr, 4, &muted), 0);
    UInt32 readBack = 0, size = 4;
    ASSERT_EQ (AudioObjectGetPropertyData (object(), &mute, 0, nullptr, &size, &readBack), 0);
    EXPECT_EQ (readBack, 1u);
    EXPECT_EQ (hardware.isMuted (interfaceId, AudioSide::input, 2), true);
    EXPECT_EQ (hardware.isMuted (interfaceId, AudioSide::input, 1), false);
}

TEST_F (AudioHardwareTest, ASetNotifiesEveryListenerOfTheObjectOnTheNotificationThread)
{
    // One change and the addresses a listener must be told of, in that order and within a single
    // call.
    struct Case
    {
        const char* what;
        AudioObjectPropertyAddress address;
        std::vector<unsigned char> data;
        std::vector<AudioObjectPropertyAddress> expected;
    };

    // Packs a value into raw bytes so that one table can hold floats, integers and whole formats.
    // The literal's type decides the size: -6.5f gives 4 bytes, 96000.0 gives 8.
    const auto bytes = [] (auto value)
    {
        std::vector<unsigned char> b (sizeof (value));
        std::memcpy (b.data(), &value, sizeof (value));
        return b;
    };

    // The rows build on each other, so their order matters. The rate row leaves 96000, so the
    // first 44100 format also moves the rate and reports two addresses; the next format finds
    // 44100 already set and reports only itself. A volume change always reports decibels and
    // scalar together.
    const Case cases[] = {
        { "volume", { kAudioDevicePropertyVolumeDecibels, inpt, 2 }, bytes (-6.5f), { { kAudioDevicePropertyVolumeDecibels, inpt, 2 }, { kAudioDevicePropertyVolumeScalar, inpt, 2 } } },
        { "mute", { kAudioDevicePropertyMute, outp, 1 }, bytes ((UInt32) 1), { { kAudioDevicePropertyMute, outp, 1 } } },
        { "rate", { kAudioDevicePropertyNominalSampleRate, wild, 0 }, bytes (96000.0), { { kAudioDevicePropertyNominalSampleRate, wild, 0 } } },
        { "format moving the rate", { kAudioStreamPropertyPhysicalFormat, outp, 0 }, bytes (makeFormat (44100.0, 4, 24)), { { kAudioStreamPropertyPhysicalFormat, outp, 0 }, { kAudioDevicePropertyNominalSampleRate, glob, 0 } } },
        { "format at the same rate", { kAudioStreamPropertyPhysicalFormat, inpt, 0 }, bytes (makeFormat (44100.0, 4, 24)), { { kAudioStreamPropertyPhysicalFormat, inpt, 0 } } },
    };

    ListenerRecorder first, second;
    ASSERT_EQ (AudioObjectAddPropertyListener (object(), &wildcardAddress, &ListenerRecorder::callback, &first), 0);
    ASSERT_EQ (AudioObjectAddPropertyListener (object(), &wildcardAddress, &ListenerRecorder::callback, &second), 0);

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Calls from the row before would otherwise be counted again.
        first.clear();
        second.clear();
        ASSERT_EQ (AudioObjectSetPropertyData (object(), &c.address, 0, nullptr, (UInt32) c.data.size(), c.data.data()), 0);

        for (auto* recorder : { &first, &second })
        {
            // Waiting for the first call alone would miss a late second one; waiting for the
            // notifications as well makes the count below final.
            ASSERT_TRUE (recorder->waitForCalls (1));
            ASSERT_TRUE (hardware.waitForNotifications (5000));
            const auto calls = recorder->getCalls();
            ASSERT_EQ (calls.size(), 1u) << "one call per change";
            EXPECT_EQ (calls[0].object, object());
            EXPECT_EQ (calls[0].addresses, c.expected);
            // Listeners are called on the platform's own thread, so a listener in the program may
            // not touch what belongs to the message thread without handing over.
            EXPECT_TRUE (calls[0].onNotificationThread);
            EXPECT_FALSE (calls[0].onMessageThread);
        }
    }
}

TEST_F (AudioHardwareTest, AListenerHearsOnlyTheAddressesItAskedFor)
{
    ListenerRecorder muteOnly, sameTwice;
    // Only scope and element are open here; the selector is fixed, so a mute on any channel
    // matches and a volume does not.
    const AudioObjectPropertyAddress anyMute { kAudioDevicePropertyMute, wild, kAudioObjectPropertyElementWildcard };
    ASSERT_EQ (AudioObjectAddPropertyListener (object(), &anyMute, &ListenerRecorder::callback, &muteOnly), 0);

    // Registering the same listener twice must not double its calls.
    ASSERT_EQ (AudioObjectAddPropertyListener (object(), &wildcardAddress, &ListenerRecorder::callback, &sameTwice), 0);
    // Succeeds like the first time, although it adds nothing.
    ASSERT_EQ (AudioObjectAddPropertyListener (object(), &wildcardAddress, &ListenerRecorder::callback, &sameTwice), 0);

    ASSERT_EQ (writeFloat (object(), { kAudioDevicePropertyVolumeDecibels, outp, 1 }, -3.0f), 0);
    const UInt32 muted = 1;
    const AudioObjectPropertyAddress mute { kAudioDevicePropertyMute, outp, 2 };
    ASSERT_EQ (AudioObjectSetPropertyData (object(), &mute, 0, nullptr, 4, &muted), 0);

    ASSERT_TRUE (hardware.waitForNotifications (5000));
    // Two changes were made, a volume and a mute. The narrow listener hears one of them, the
    // wildcard listener both; a doubled registration would have made four calls.
    ASSERT_EQ (muteOnly.getCalls().size(), 1u);
    EXPECT_EQ (muteOnly.getCalls()[0].addresses, std::vector<AudioObjectPropertyAddress> { mute });
    EXPECT_EQ (sameTwice.getCalls().size(), 2u);
}

TEST_F (AudioHardwareTest, ASupportedPhysicalFormatMovesTheNominalRateAndOthersAreRefused)
{
    // Each pass checks the side effect as well as the status: the format is set for the input
    // scope, and the rate of the whole object must follow.
    for (auto rate : VirtualHardware::getSupportedRates())
    {
        SCOPED_TRACE (rate);
        EXPECT_EQ (writeFormat (object(), inpt, makeFormat (rate, 4, 24)), 0);
        EXPECT_EQ (readRate (object()), rate);
    }

    // Two channels of 16 bits are accepted too, and through the wildcard scope. This also leaves
    // the rate at 32000, which none of the refused formats below carries, so one that was applied
    // in part would show.
    EXPECT_EQ (writeFormat (object(), wild, makeFormat (32000.0, 2, 16)), 0);
    EXPECT_EQ (readRate (object()), 32000.0);

    auto floatFormat = makeFormat (48000.0, 4, 32);
    floatFormat.mFormatFlags = 0x9;
    auto badFrameSize = makeFormat (48000.0, 4, 24);
    // Four channels of 24 bits need 12 bytes a frame. With 16 here and 12 still in the packet
    // size, the fields contradict each other.
    badFrameSize.mBytesPerFrame = 16;
    auto notPcm = makeFormat (48000.0, 4, 24);
    notPcm.mFormatID = vtr4FourCC ("aac ");

    const std::pair<const char*, AudioStreamBasicDescription> refused[] = {
        { "unsupported rate", makeFormat (22050.0, 4, 24) },
        { "rate 0", makeFormat (0.0, 4, 24) },
        { "three channels", makeFormat (48000.0, 3, 24) },
        { "float samples", floatFormat },
        { "inconsistent frame size", badFrameSize },
        { "not PCM", notPcm },
    };

    for (auto& [what, format] : refused)
    {
        SCOPED_TRACE (what);
        EXPECT_EQ (writeFormat (object(), outp, format), unsupportedFormat);
        // A refusal must come before anything is changed, so the rate set above has to survive
        // each row.
        EXPECT_EQ (readRate (object()), 32000.0);
    }
}

TEST_F (AudioHardwareTest, TheStreamConfigurationCountsBuffersPerDirection)
{
    hardware.addDevice (VirtualDeviceSpec::outputOnlyDevice());
    AudioObjectID outputOnly = 0;

    // Finds the new device the way a program would, by walking the list and comparing unique ids.
    for (auto id : readDeviceList())
    {
        CFStringRef uid = nullptr;
        UInt32 size = sizeof (uid);
        const AudioObjectPropertyAddress address { kAudioDevicePropertyDeviceUID, outp, 0 };
        ASSERT_EQ (AudioObjectGetPropertyData (id, &address, 0, nullptr, &size, &uid), 0);
        // The text is copied before the reference is released; the get handed over ownership, so
        // each pass has to release its own.
        char text[64] = {};
        CFStringGetCString (uid, text, sizeof (text), kCFStringEncodingUTF8);
        CFRelease (uid);

        if (std::string (text) == "OutputOnly:0")
            outputOnly = id;
    }

    ASSERT_NE (outputOnly, 0u);

    // Counts the buffers of one direction. The count is the first field of the buffer list, so the
    // first four bytes are enough, and the size must cover them even when no buffer follows.
    const auto bufferCount = [] (AudioObjectID id, UInt32 scope)
    {
        const AudioObjectPropertyAddress address { kAudioDevicePropertyStreamConfiguration, scope, 0 };
        UInt32 size = 0;
        EXPECT_EQ (AudioObjectGetPropertyDataSize (id, &address, 0, nullptr, &size), 0);
        std::vector<unsigned char> data (size);
        EXPECT_EQ (AudioObjectGetPropertyData (id, &address, 0, nullptr, &size, data.data()), 0);
        UInt32 count = 99;
        std::memcpy (&count, data.data(), sizeof (count));
        return count;
    };

    // A direction without streams answers with a count of 0, not with an error.
    EXPECT_EQ (bufferCount (outputOnly, inpt), 0u);
    EXPECT_EQ (bufferCount (outputOnly, outp), 1u);
    EXPECT_EQ (bufferCount (object(), inpt), 1u);
}

TEST_F (AudioHardwareTest, SeparateObjectsHaveTheirOwnRatesAndScopes)
{
    // Switches the interface to one audio object per direction. The id is read again afterwards
    // because the lookups below depend on it.
    hardware.reset (true, true);
    interfaceId = hardware.getInterfaceId();
    const auto in = hardware.getAudioObject (interfaceId, AudioSide::input);
    const auto out = hardware.getAudioObject (interfaceId, AudioSide::output);
    ASSERT_NE (in, out);
    // The input object is listed before the output object.
    EXPECT_EQ (readDeviceList(), (std::vector<AudioObjectID> { in, out }));

    EXPECT_EQ (writeFormat (in, inpt, makeFormat (96000.0, 4, 24)), 0);
    EXPECT_EQ (readRate (in), 96000.0);
    // The input went to 96000 while the output stays at its initial 48000: separate objects do not
    // share a rate.
    EXPECT_EQ (readRate (out), 48000.0);
    // The wildcard scope fits either object, so the output takes it as well.
    EXPECT_EQ (writeFormat (out, wild, makeFormat (44100.0, 4, 24)), 0);
    EXPECT_EQ (readRate (out), 44100.0);
    // An object that serves one direction does not know the other's scope. That makes it an
    // unknown property, even though the format itself would be accepted.
    EXPECT_EQ (writeFormat (in, outp, makeFormat (44100.0, 4, 24)), kAudioHardwareUnknownPropertyError);
    EXPECT_EQ (writeFloat (in, { kAudioDevicePropertyVolumeDecibels, outp, 1 }, -1.0f), kAudioHardwareUnknownPropertyError);
    EXPECT_EQ (writeFloat (out, { kAudioDevicePropertyVolumeDecibels, outp, 1 }, -1.0f), 0);

    // Another program moving one side leaves the other where it was.
    ASSERT_TRUE (hardware.setNominalRate (interfaceId, AudioSide::output, 22050.0));
    // 22050 is a rate that a format set refuses, yet the hardware can be moved there from outside.
    // Code that reads the rate must therefore cope with values it could not have set.
    EXPECT_EQ (readRate (out), 22050.0);
    EXPECT_EQ (readRate (in), 96000.0);
}

TEST_F (AudioHardwareTest, WithOneObjectBothSidesShareOneRate)
{
    // Set through the input side and read through the output side, as both lead to the same object
    // here.
    ASSERT_TRUE (hardware.setNominalRate (interfaceId, AudioSide::input, 88200.0));
    EXPECT_EQ (hardware.getNominalRate (interfaceId, AudioSide::output), 88200.0);
    // A negative rate and not-a-number are turned down by the return value.
    EXPECT_FALSE (hardware.setNominalRate (interfaceId, AudioSide::input, -1.0));
    EXPECT_FALSE (hardware.setNominalRate (interfaceId, AudioSide::input, std::numeric_limits<double>::quiet_NaN()));
}

TEST_F (AudioHardwareTest, TheDeviceListFollowsPluggingAndFillsOnlyWhatFits)
{
    const auto builtIn = hardware.addDevice (VirtualDeviceSpec::builtInSoundCard());
    const auto builtInObject = hardware.getAudioObject (builtIn, AudioSide::output);
    EXPECT_EQ (readDeviceList(), (std::vector<AudioObjectID> { object(), builtInObject }));

    // Room for one id while two devices are listed. Unlike the fixed-size properties, the list
    // does not refuse a short buffer: it fills in the first id and succeeds, so a caller has to
    // ask for the size to know it has them all.
    AudioObjectID one[1] = { 0 };
    UInt32 size = sizeof (one);
    const AudioObjectPropertyAddress list { kAudioHardwarePropertyDevices, glob, 0 };
    ASSERT_EQ (AudioObjectGetPropertyData (kAudioObjectSystemObject, &list, 0, nullptr, &size, one), 0);
    EXPECT_EQ (size, sizeof (one));
    EXPECT_EQ (one[0], object());

    // Kept from before the unplug, to ask a vanished object and to compare with the id after the
    // re-plug.
    const auto gone = object();
    ASSERT_TRUE (hardware.unplug (interfaceId));
    EXPECT_EQ (readDeviceList(), std::vector<AudioObjectID> { builtInObject });
    UInt32 volumeSize = 0;
    const AudioObjectPropertyAddress volume { kAudioDevicePropertyVolumeDecibels, outp, 1 };
    // The property is a valid one, so the status has to say that the object is gone.
    EXPECT_EQ (AudioObjectGetPropertyDataSize (gone, &volume, 0, nullptr, &volumeSize), kAudioHardwareBadObjectError);

    ASSERT_TRUE (hardware.plug (interfaceId));
    EXPECT_EQ (readDeviceList(), (std::vector<AudioObjectID> { gone, builtInObject })) << "ids are kept across a re-plug";
}

TEST_F (AudioHardwareTest, DelayedAudioObjectsAppearOnTheirOwnWithoutTheMessageThread)
{
    ASSERT_TRUE (hardware.unplug (interfaceId));
    ListenerRecorder system;
    const AudioObjectPropertyAddress list { kAudioHardwarePropertyDevices, glob, 0 };
    ASSERT_EQ (AudioObjectAddPropertyListener (kAudioObjectSystemObject, &list, &ListenerRecorder::callback, &system), 0);
    // The unplug above may still have a notification under way. It is waited out and cleared, as
    // it would otherwise end the wait below before the device is back.
    ASSERT_TRUE (hardware.waitForNotifications (5000));
    system.clear();

    // The plug succeeds at once but the audio object follows only after the delay, 300 ms here, so
    // the list is still empty on the next line.
    ASSERT_TRUE (hardware.plug (interfaceId, 300));
    EXPECT_TRUE (readDeviceList().empty()) << "not before its time";

    // Nobody runs the message loop here, and nobody asks: the platform's clock brings it.
    ASSERT_TRUE (system.waitForCalls (1));
    EXPECT_EQ (system.getCalls()[0].addresses, std::vector<AudioObjectPropertyAddress> { list });
    EXPECT_EQ (readDeviceList(), std::vector<AudioObjectID> { hardware.getAudioObject (interfaceId, AudioSide::input) });
}

TEST_F (AudioHardwareTest, AnUnplugBeforeTheDelayCancelsTheAppearance)
{
    ASSERT_TRUE (hardware.unplug (interfaceId));
    ASSERT_TRUE (hardware.plug (interfaceId, 100));
    ASSERT_TRUE (hardware.unplug (interfaceId));
    // Three times the plug's delay, so an appearance that had not been cancelled would have
    // happened by now.
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    EXPECT_TRUE (readDeviceList().empty());
    EXPECT_FALSE (hardware.isAudioPresent (interfaceId));
}

TEST_F (AudioHardwareTest, InjectedFaultsCanBeNarrowedDelayedAndCleared)
{
    const AudioObjectPropertyAddress rate { kAudioDevicePropertyNominalSampleRate, wild, 0 };
    const AudioObjectPropertyAddress volume { kAudioDevicePropertyVolumeDecibels, outp, 1 };
    Float64 value = 0;
    UInt32 size = 8;
    Float32 volumeValue = 0;
    UInt32 volumeSize = 4;

    // Arms a fault with no limit on its calls (-1), for one selector, that lets the first matching
    // call through (the last 1). The three rate reads therefore give 0, 0x1234 and 0x1234, and the
    // volume read, made by the same function, is not affected.
    ASSERT_TRUE (hardware.failCall ("AudioObjectGetPropertyData", 0x1234, -1, { 0, kAudioDevicePropertyNominalSampleRate }, 1));
    EXPECT_EQ (AudioObjectGetPropertyData (object(), &rate, 0, nullptr, &size, &value), 0) << "skipped";
    EXPECT_EQ (AudioObjectGetPropertyData (object(), &rate, 0, nullptr, &size, &value), 0x1234);
    EXPECT_EQ (AudioObjectGetPropertyData (object(), &rate, 0, nullptr, &size, &value), 0x1234);
    EXPECT_EQ (AudioObjectGetPropertyData (object(), &volume, 0, nullptr, &volumeSize, &volumeValue), 0) << "other selectors pass";

    // Without this the unlimited fault would stay in force for later reads.
    ASSERT_TRUE (hardware.failCall ("AudioObjectGetPropertyData", 0));
    EXPECT_EQ (AudioObjectGetPropertyData (object(), &rate, 0, nullptr, &size, &value), 0) << "status 0 clears";

    // Without a status the fault gives kAudioHardwareUnspecifiedError. The call fails before it
    // takes effect, so the volume keeps its initial 0 dB.
    ASSERT_TRUE (hardware.failCall ("AudioObjectSetPropertyData"));
    EXPECT_EQ (writeFloat (object(), volume, -9.0f), kAudioHardwareUnspecifiedError);
    EXPECT_EQ (hardware.getVolumeDb (interfaceId, AudioSide::output, 1), 0.0f) << "a failed set changes nothing";

    ASSERT_TRUE (hardware.failCall ("AudioObjectAddPropertyListener", kAudioHardwareIllegalOperationError, 1));
    ListenerRecorder recorder;
    EXPECT_EQ (AudioObjectAddPropertyListener (object(), &wildcardAddress, &ListenerRecorder::callback, &recorder),
               kAudioHardwareIllegalOperationError);

    // A fault that cannot be armed must say so, or a test would go on believing it had one: the
    // first names no known call, the second asks for zero failures.
    EXPECT_FALSE (hardware.failCall ("NoSuchCall"));
    EXPECT_FALSE (hardware.failCall ("DeviceRequest", {}, 0));
}

//==============================================================================
// Removing a listener at teardown must wait for its call in flight.
class ListenerRemovalTest : public AudioHardwareTest,
                            public ::testing::WithParamInterface<bool>
{
};

// Runs once with the object present and once with it unplugged while the callback is still
// running. The promises fix the order: the callback reports that it has entered, then stays inside
// until the test releases it.
TEST_P (ListenerRemovalTest, RemovalWaitsForTheCallInFlight)
{
    const auto unplugFirst = GetParam();
    // Taken before the unplug, since the removal has to name the object by its old id.
    const auto target = object();
    std::promise<void> entered, release;
    auto releaseSignal = release.get_future().share();
    std::atomic<bool> finished { false };
    ListenerRecorder recorder;

    recorder.onCall = [&] (const ListenerRecorder::Call&)
    {
        entered.set_value();
        // The limit keeps the notification thread from being held for good if the test ends early.
        // Setting finished comes last, so it is true only once the callback's work is done.
        releaseSignal.wait_for (std::chrono::seconds (10));
        finished = true;
    };

    ASSERT_EQ (AudioObjectAddPropertyListener (target, &wildcardAddress, &ListenerRecorder::callback, &recorder), 0);
    ASSERT_EQ (writeFloat (target, { kAudioDevicePropertyVolumeDecibels, outp, 1 }, -1.0f), 0);
    // The removal may start only when the callback is known to be running; earlier, there would be
    // no call in flight to wait for.
    ASSERT_EQ (entered.get_future().wait_for (std::chrono::seconds (5)), std::future_status::ready);

    if (unplugFirst)
    {
        ASSERT_TRUE (hardware.unplug (interfaceId));
    }

    // Runs on a thread of its own because the removal blocks, and this thread has to release the
    // callback. The flag is read as soon as the removal returns, which shows whether the callback
    // had finished by then.
    auto removal = std::async (std::launch::async, [&]
                               {
        const auto status = AudioObjectRemovePropertyListener (target, &wildcardAddress, &ListenerRecorder::callback, &recorder);
        return std::make_pair (status, finished.load()); });

    // Here the timeout is the success: after 100 ms the removal must still be waiting for the
    // callback.
    EXPECT_EQ (removal.wait_for (std::chrono::milliseconds (100)), std::future_status::timeout) << "returned while the call ran";
    release.set_value();
    ASSERT_EQ (removal.wait_for (std::chrono::seconds (5)), std::future_status::ready);
    const auto [status, listenerHadFinished] = removal.get();
    EXPECT_TRUE (listenerHadFinished);
    // For an unplugged object the removal reports a bad object, but it must have waited all the
    // same: the caller may destroy the listener next, whatever the status.
    EXPECT_EQ (status, unplugFirst ? kAudioHardwareBadObjectError : 0);

    // The callback sets a promise, which can be done only once, so a further call through it would
    // throw. Without it the recorder still counts calls.
    recorder.onCall = nullptr;

    if (! unplugFirst)
    {
        ASSERT_EQ (writeFloat (target, { kAudioDevicePropertyVolumeDecibels, outp, 1 }, -2.0f), 0);
        ASSERT_TRUE (hardware.waitForNotifications (5000));
        EXPECT_EQ (recorder.getCalls().size(), 1u) << "no calls after removal";
    }
}

INSTANTIATE_TEST_SUITE_P (ObjectPresentOrGone, ListenerRemovalTest, ::testing::Bool());

// The exception to the waiting above: a removal made from inside the callback must not wait for
// that callback, as it would be waiting for itself.
TEST_F (AudioHardwareTest, AListenerMayRemoveItselfFromItsOwnCall)
{
    const auto target = object();
    ListenerRecorder recorder;
    // Starts at -1 so that a 0 at the end proves the removal ran and succeeded.
    std::atomic<OSStatus> removalStatus { -1 };

    recorder.onCall = [&] (const ListenerRecorder::Call&)
    {
        removalStatus = AudioObjectRemovePropertyListener (target, &wildcardAddress, &ListenerRecorder::callback, &recorder);
    };

    ASSERT_EQ (AudioObjectAddPropertyListener (target, &wildcardAddress, &ListenerRecorder::callback, &recorder), 0);
    ASSERT_EQ (writeFloat (target, { kAudioDevicePropertyVolumeDecibels, inpt, 1 }, -1.0f), 0);
    ASSERT_TRUE (recorder.waitForCalls (1));
    ASSERT_TRUE (hardware.waitForNotifications (5000));
    EXPECT_EQ (removalStatus.load(), 0);

    // A further change has to go unheard, so the count stays at the one call that did the removal.
    ASSERT_EQ (writeFloat (target, { kAudioDevicePropertyVolumeDecibels, inpt, 1 }, -2.0f), 0);
    ASSERT_TRUE (hardware.waitForNotifications (5000));
    EXPECT_EQ (recorder.getCalls().size(), 1u);
    // The listener is already gone while the object is still there, so removing it again is an
    // unknown property and not a bad object.
    EXPECT_EQ (AudioObjectRemovePropertyListener (target, &wildcardAddress, &ListenerRecorder::callback, &recorder),
               kAudioHardwareUnknownPropertyError);
}
