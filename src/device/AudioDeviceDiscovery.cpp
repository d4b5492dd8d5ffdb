// Finds the interface's audio objects among the platform's audio devices by
// the USB device they belong to, name and manufacturer, and keeps track of the
// property listeners it adds so that they can be taken away when the owner
// goes.

#include "device/DeviceCallbacks.h"

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

// Fetches the platform's device list once and filters it in two passes, input then output, each
// writing the matching object's ID to its own global. A device must pass every check in a pass:
// readable strings, streams in that direction, name, manufacturer and USB location. A match is
// recorded only once a listener reports its changes, and each added listener goes into a list that
// the teardown later empties. The arrival search calls in again while either ID is still 0, so a
// repeated run over the same devices has to be harmless.
std::atomic<AudioObjectID> gInAudioObjectID { 0 };
// 0 stands for not found. A pass without a match leaves the old value alone; clearing it is left
// to the removal handling.
std::atomic<AudioObjectID> gOutAudioObjectID { 0 };

namespace
{
    // One registration with wildcards covers every property of an object. Removal has to pass the
    // same address, procedure and context, so both use this constant.
    constexpr AudioObjectPropertyAddress anyPropertyAddress { kAudioObjectPropertySelectorWildcard,
                                                              kAudioObjectPropertyScopeWildcard,
                                                              kAudioObjectPropertyElementWildcard };

    // Every successful registration, once per add: the platform may count
    // repeated adds of the same listener, so each one is removed on its own.
    // Touched on the message thread only.
    std::vector<std::pair<AudioObjectID, void*>> registeredListeners;

    // The blocks come from malloc because their size is known only at run time, so they must go
    // back through free and not delete.
    struct FreeDeleter
    {
        void operator() (void* block) const { std::free (block); }
    };

    template <typename Type>
    using MallocBlock = std::unique_ptr<Type, FreeDeleter>;

    // Owns a string reference read from the platform.
    struct PlatformString
    {
        // Copying is ruled out because two owners would release the same reference twice.
        PlatformString() = default;
        ~PlatformString()
        {
            if (ref != nullptr)
                CFRelease (ref);
        }

        // Stays null until a read fills it through its address, and the destructor then has
        // nothing to release.
        CFStringRef ref = nullptr;

        JUCE_DECLARE_NON_COPYABLE (PlatformString)
    };

    void logStatus (const char* prefix, OSStatus status)
    {
        // DBG expands to nothing in release builds, which would leave both parameters unused.
        juce::ignoreUnused (prefix, status);
        DBG (juce::String (prefix) + juce::String (status));
    }

    juce::String toJuceString (CFStringRef string)
    {
        if (string == nullptr)
            return {};

        // At most three UTF-8 bytes per UTF-16 unit.
        const auto bufferSize = CFStringGetLength (string) * 3 + 1;
        // A string of 10 units gets 10 * 3 + 1 = 31 bytes, the last one for the terminating zero.
        juce::HeapBlock<char> buffer ((size_t) bufferSize, true);

        if (! CFStringGetCString (string, buffer.get(), bufferSize, kCFStringEncodingUTF8))
            return {};

        return juce::String::fromUTF8 (buffer.get());
    }

    // Pass a fresh result each time: the read overwrites ref without releasing what it held. The
    // status goes out separately so that the caller can log it.
    bool readString (AudioObjectID device, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope, PlatformString& result, OSStatus& status)
    {
        const AudioObjectPropertyAddress address { selector, scope, kAudioObjectPropertyElementMain };
        UInt32 size = sizeof (CFStringRef);
        status = AudioObjectGetPropertyData (device, &address, 0, nullptr, &size, &result.ref);

        // A success without a string is as good as a failure: nothing to compare.
        return status == kAudioHardwareNoError && result.ref != nullptr;
    }

    enum class StreamCheck
    {
        hasStreams,
        skipDevice,
        // Returned only when memory runs out. It ends the current pass, while the other direction
        // still gets its own.
        endPass
    };

    // Tells whether the device has streams in this direction. A playback-only device reports no
    // input buffers, so the input pass skips it.
    StreamCheck checkStreams (AudioObjectID device, AudioObjectPropertyScope scope)
    {
        const AudioObjectPropertyAddress address { kAudioDevicePropertyStreamConfiguration, scope, kAudioObjectPropertyElementMain };
        UInt32 size = 0;
        auto status = AudioObjectGetPropertyDataSize (device, &address, 0, nullptr, &size);

        if (status != kAudioHardwareNoError)
        {
            logStatus ("AudioObjectGetPropertyDataSize (kAudioDevicePropertyStreamConfiguration) failed: ", status);
            return StreamCheck::skipDevice;
        }

        // Too small to hold even the buffer count: nothing to read it from.
        if (size < sizeof (UInt32))
            return StreamCheck::skipDevice;

        MallocBlock<AudioBufferList> configuration (static_cast<AudioBufferList*> (std::malloc (size)));

        if (configuration == nullptr)
            return StreamCheck::endPass;

        status = AudioObjectGetPropertyData (device, &address, 0, nullptr, &size, configuration.get());

        if (status != kAudioHardwareNoError)
        {
            logStatus ("AudioObjectGetPropertyData (kAudioDevicePropertyStreamConfiguration) failed: ", status);
            return StreamCheck::skipDevice;
        }

        // The second call rewrites size with what it delivered, which may be less than first
        // announced, so it is checked again before the count is read.
        if (size < sizeof (UInt32) || configuration->mNumberBuffers == 0)
            return StreamCheck::skipDevice;

        return StreamCheck::hasStreams;
    }

    // The full comparison ignores case, the leading-part one does not: for "Studio Box Audio", a
    // device named "Studio Box" matches but "studio box" does not.
    bool nameMatches (CFStringRef searchedName, CFStringRef deviceName)
    {
        if (CFStringCompare (searchedName, deviceName, kCFCompareCaseInsensitive) == kCFCompareEqualTo)
            return true;

        // The driver may publish a shortened name; accept any leading part.
        return toJuceString (searchedName).startsWith (toJuceString (deviceName));
    }

    // Another USB device may carry the interface's names: only the audio
    // objects of the USB device that arrived are the interface's.
    bool belongsToUsbDevice (AudioObjectID device, AudioObjectPropertyScope scope, UInt32 usbLocation)
    {
        // Location 0 means the caller knows none, so names alone decide.
        if (usbLocation == 0)
            return true;

        const AudioObjectPropertyAddress address { kAudioDevicePropertyUSBLocationID, scope, kAudioObjectPropertyElementMain };
        UInt32 location = 0;
        UInt32 size = sizeof (location);

        // A device that cannot tell its location counts as a foreign one.
        return AudioObjectGetPropertyData (device, &address, 0, nullptr, &size, &location) == kAudioHardwareNoError
               && size == sizeof (location) && location == usbLocation;
    }

    bool addListener (AudioObjectID device, void* context)
    {
        if (AudioObjectAddPropertyListener (device, &anyPropertyAddress, myAudioObjectPropertyListenerProc, context) != kAudioHardwareNoError)
            return false;

        // Recorded only after success, so the teardown never removes a listener that was not
        // added.
        registeredListeners.emplace_back (device, context);
        return true;
    }

    struct Pass
    {
        AudioObjectPropertyScope scope;
        const char* label;
        // References let one function serve both directions: the output pass simply swaps the two
        // globals.
        std::atomic<AudioObjectID>& recorded;
        std::atomic<AudioObjectID>& otherDirection;
    };

    // Does not stop at the first match. If several devices pass the checks, each gets a listener
    // and the last one's ID stays recorded.
    void runPass (const Pass& pass, const AudioObjectID* devices, size_t numDevices, CFStringRef searchedName, CFStringRef searchedManufacturer, UInt32 usbLocation, void* context)
    {
        for (size_t i = 0; i < numDevices; ++i)
        {
            const auto device = devices[i];
            OSStatus status = kAudioHardwareNoError;

            // Declared inside the loop so that every continue releases this device's strings.
            PlatformString uid, name, manufacturer;

            // The UID is not compared with anything; a device that cannot supply one is just
            // passed over.
            if (! readString (device, kAudioDevicePropertyDeviceUID, pass.scope, uid, status))
            {
                logStatus ("AudioObjectGetPropertyData (kAudioDevicePropertyDeviceUID) failed: ", status);
                continue;
            }

            if (! readString (device, kAudioObjectPropertyName, pass.scope, name, status)
                || ! readString (device, kAudioObjectPropertyManufacturer, pass.scope, manufacturer, status))
                continue;

            const auto streams = checkStreams (device, pass.scope);

            if (streams == StreamCheck::endPass)
                return;

            if (streams == StreamCheck::skipDevice)
                continue;

            if (! nameMatches (searchedName, name.ref))
                continue;

            if (CFStringCompare (searchedManufacturer, manufacturer.ref, kCFCompareCaseInsensitive) != kCFCompareEqualTo)
                continue;

            if (! belongsToUsbDevice (device, pass.scope, usbLocation))
                continue;

            DBG (juce::String (pass.label) + " --ID: " + juce::String (device));

            // Without its listener an object would never report changes, unless
            // it already reports them for the other direction.
            if (addListener (device, context) || pass.otherDirection == device)
                pass.recorded = device;
        }
    }
} // namespace

//==============================================================================
void CreateInputDeviceArray (CFStringRef deviceName, CFStringRef manufacturer, void* context, UInt32 usbLocation)
{
    // The arrival search creates these strings just before the call, and creation can fail.
    // Returning here leaves the IDs unchanged, and that try counts as used.
    if (deviceName == nullptr || manufacturer == nullptr)
        return;

    const AudioObjectPropertyAddress devicesAddress { kAudioHardwarePropertyDevices,
                                                      kAudioObjectPropertyScopeGlobal,
                                                      kAudioObjectPropertyElementMain };
    UInt32 size = 0;
    auto status = AudioObjectGetPropertyDataSize (kAudioObjectSystemObject, &devicesAddress, 0, nullptr, &size);

    if (status != kAudioHardwareNoError)
    {
        logStatus ("AudioObjectGetPropertyDataSize (kAudioHardwarePropertyDevices) failed: ", status);
        return;
    }

    if (size < sizeof (AudioObjectID))
        return;

    MallocBlock<AudioObjectID> devices (static_cast<AudioObjectID*> (std::malloc (size)));

    if (devices == nullptr)
        return;

    status = AudioObjectGetPropertyData (kAudioObjectSystemObject, &devicesAddress, 0, nullptr, &size, devices.get());

    if (status != kAudioHardwareNoError)
    {
        logStatus ("AudioObjectGetPropertyData (kAudioHardwarePropertyDevices) failed: ", status);
        return;
    }

    // Counted from the size the second call wrote back, not the first estimate: 12 bytes delivered
    // means 3 devices.
    const auto numDevices = size / sizeof (AudioObjectID);

    runPass ({ kAudioObjectPropertyScopeInput, "IN", gInAudioObjectID, gOutAudioObjectID },
             devices.get(),
             numDevices,
             deviceName,
             manufacturer,
             usbLocation,
             context);
    // Runs after the input pass and relies on its result. If object 42 was recorded as input and a
    // second add for it is refused, it still counts as output because its listener already exists.
    runPass ({ kAudioObjectPropertyScopeOutput, "OUT", gOutAudioObjectID, gInAudioObjectID },
             devices.get(),
             numDevices,
             deviceName,
             manufacturer,
             usbLocation,
             context);
}

// Cut the owner off with ReleaseDeviceOwner before calling this. Otherwise a listener call waiting
// for the message thread would block the removal that waits for it.
void RemoveAudioPropertyListeners()
{
    // The list may hold objects of a device unplugged since, so the result of each removal is
    // ignored.
    for (const auto& [device, context] : registeredListeners)
        AudioObjectRemovePropertyListener (device, &anyPropertyAddress, myAudioObjectPropertyListenerProc, context);

    // Emptied so that a second teardown does not remove the same listeners again.
    registeredListeners.clear();
}
