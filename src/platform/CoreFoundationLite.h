#pragma once

// The few reference-counted object types the device layer passes around the
// USB and audio calls: strings, numbers, mutable dictionaries, UUIDs and the
// run-loop stand-ins. Reference counts are atomic, so objects may be retained
// and released from any thread; a mutable dictionary guards its own contents.
//
// Ownership follows the usual rule: a call with Create or Copy in its name
// hands the caller a reference it must CFRelease; a Get call does not.

#include <cstddef>
#include <cstdint>

using Boolean = unsigned char;
using UInt8 = std::uint8_t;
using UInt16 = std::uint16_t;
using UInt32 = std::uint32_t;
using SInt32 = std::int32_t;
using SInt64 = std::int64_t;
using CFIndex = long;
using CFTypeID = unsigned long;
using CFOptionFlags = unsigned long;

struct OpaqueCFAllocator;
struct OpaqueCFString;
struct OpaqueCFNumber;
struct OpaqueCFDictionary;
struct OpaqueCFUUID;
struct OpaqueCFRunLoop;
struct OpaqueCFRunLoopSource;

using CFTypeRef = const void*;
using CFAllocatorRef = const OpaqueCFAllocator*;
using CFStringRef = const OpaqueCFString*;
using CFMutableStringRef = OpaqueCFString*;
using CFNumberRef = const OpaqueCFNumber*;
using CFDictionaryRef = const OpaqueCFDictionary*;
using CFMutableDictionaryRef = OpaqueCFDictionary*;
using CFUUIDRef = const OpaqueCFUUID*;
using CFRunLoopRef = OpaqueCFRunLoop*;
using CFRunLoopSourceRef = OpaqueCFRunLoopSource*;
using CFRunLoopMode = CFStringRef;

/** Only the default allocator exists; every call accepts null for it. */
constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

//==============================================================================
// Any object.
CFTypeRef CFRetain (CFTypeRef object);
void CFRelease (CFTypeRef object);
CFIndex CFGetRetainCount (CFTypeRef object);
CFTypeID CFGetTypeID (CFTypeRef object);

/** Strings compare by text, numbers by value, anything else by identity. */
Boolean CFEqual (CFTypeRef a, CFTypeRef b);

//==============================================================================
// Strings.
using CFStringEncoding = UInt32;
constexpr CFStringEncoding kCFStringEncodingASCII = 0x0600;
constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

using CFStringCompareFlags = CFOptionFlags;
constexpr CFStringCompareFlags kCFCompareCaseInsensitive = 1;

enum CFComparisonResult : CFIndex
{
    kCFCompareLessThan = -1,
    kCFCompareEqualTo = 0,
    kCFCompareGreaterThan = 1
};

CFTypeID CFStringGetTypeID();

/** Null when text is null, or when it is not valid in the encoding (ASCII
    takes only bytes below 0x80). */
CFStringRef CFStringCreateWithCString (CFAllocatorRef allocator, const char* text, CFStringEncoding encoding);

/** Length in UTF-16 code units. */
CFIndex CFStringGetLength (CFStringRef string);

/** Copies the text with its terminating zero. False, and the buffer left as
    it was, when the text does not fit or cannot be expressed in the encoding. */
Boolean CFStringGetCString (CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);

/** Letter case is folded for ASCII letters only with kCFCompareCaseInsensitive. */
CFComparisonResult CFStringCompare (CFStringRef a, CFStringRef b, CFStringCompareFlags options);

/** Makes a string that lives forever (for constants); release is harmless. */
#define CFSTR(text) vtr4CFStringMakeConstant ("" text "")
CFStringRef vtr4CFStringMakeConstant (const char* text);

//==============================================================================
// Numbers. Stored as the type given; read back with conversion between types.
enum CFNumberType : CFIndex
{
    kCFNumberSInt8Type = 1,
    kCFNumberSInt16Type = 2,
    kCFNumberSInt32Type = 3,
    kCFNumberSInt64Type = 4,
    kCFNumberFloat32Type = 5,
    kCFNumberFloat64Type = 6,
    kCFNumberIntType = 9,
    kCFNumberLongType = 10,
    kCFNumberLongLongType = 11,
    kCFNumberFloatType = 12,
    kCFNumberDoubleType = 13
};

CFTypeID CFNumberGetTypeID();

/** Null when value is null or the type is not one of the above. */
CFNumberRef CFNumberCreate (CFAllocatorRef allocator, CFNumberType type, const void* value);

/** False when the value had to be truncated or rounded to fit the type asked
    for (the converted value is still written), or on bad arguments. */
Boolean CFNumberGetValue (CFNumberRef number, CFNumberType type, void* value);

//==============================================================================
// Dictionaries. Keys and values are retained; keys are matched with CFEqual.
struct CFDictionaryKeyCallBacks
{
    CFIndex version;
};

struct CFDictionaryValueCallBacks
{
    CFIndex version;
};

/** Only these callbacks are supported: keys and values are CF objects. */
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

CFTypeID CFDictionaryGetTypeID();

CFMutableDictionaryRef CFDictionaryCreateMutable (CFAllocatorRef allocator,
                                                  CFIndex capacity,
                                                  const CFDictionaryKeyCallBacks* keyCallBacks,
                                                  const CFDictionaryValueCallBacks* valueCallBacks);
CFIndex CFDictionaryGetCount (CFDictionaryRef dictionary);

/** Not retained for the caller; valid while the dictionary holds it. */
const void* CFDictionaryGetValue (CFDictionaryRef dictionary, const void* key);

/** Adds or replaces. Null keys or values are ignored. */
void CFDictionarySetValue (CFMutableDictionaryRef dictionary, const void* key, const void* value);
void CFDictionaryRemoveValue (CFMutableDictionaryRef dictionary, const void* key);

//==============================================================================
// UUIDs, as the USB plug-in calls name their interfaces.
struct CFUUIDBytes
{
    UInt8 byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
    UInt8 byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
};

CFTypeID CFUUIDGetTypeID();
CFUUIDBytes CFUUIDGetUUIDBytes (CFUUIDRef uuid);

/** The same bytes always give the same (immortal) object. */
CFUUIDRef CFUUIDGetConstantUUIDWithBytes (CFAllocatorRef allocator,
                                          UInt8 byte0,
                                          UInt8 byte1,
                                          UInt8 byte2,
                                          UInt8 byte3,
                                          UInt8 byte4,
                                          UInt8 byte5,
                                          UInt8 byte6,
                                          UInt8 byte7,
                                          UInt8 byte8,
                                          UInt8 byte9,
                                          UInt8 byte10,
                                          UInt8 byte11,
                                          UInt8 byte12,
                                          UInt8 byte13,
                                          UInt8 byte14,
                                          UInt8 byte15);

//==============================================================================
// Run loops. There is one: the JUCE message thread. Adding a notification
// port's source to it is what lets that port's notifications be delivered
// (as messages posted to the message thread); the mode is accepted and ignored.
extern const CFRunLoopMode kCFRunLoopDefaultMode;
extern const CFRunLoopMode kCFRunLoopCommonModes;

CFRunLoopRef CFRunLoopGetCurrent();
CFRunLoopRef CFRunLoopGetMain();
void CFRunLoopAddSource (CFRunLoopRef runLoop, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopRemoveSource (CFRunLoopRef runLoop, CFRunLoopSourceRef source, CFRunLoopMode mode);
