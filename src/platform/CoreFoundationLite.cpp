#include "platform/CoreFoundationLite.h"

CFTypeRef CFRetain (CFTypeRef object) { return object; }
void CFRelease (CFTypeRef) {}
CFIndex CFGetRetainCount (CFTypeRef) { return 0; }
CFTypeID CFGetTypeID (CFTypeRef) { return 0; }
Boolean CFEqual (CFTypeRef a, CFTypeRef b) { return a == b; }
CFTypeID CFStringGetTypeID() { return 1; }
CFStringRef CFStringCreateWithCString (CFAllocatorRef, const char*, CFStringEncoding) { return nullptr; }
CFIndex CFStringGetLength (CFStringRef) { return 0; }
Boolean CFStringGetCString (CFStringRef, char*, CFIndex, CFStringEncoding) { return 0; }
CFComparisonResult CFStringCompare (CFStringRef, CFStringRef, CFStringCompareFlags) { return kCFCompareLessThan; }
CFStringRef vtr4CFStringMakeConstant (const char*) { return nullptr; }
CFTypeID CFNumberGetTypeID() { return 2; }
CFNumberRef CFNumberCreate (CFAllocatorRef, CFNumberType, const void*) { return nullptr; }
Boolean CFNumberGetValue (CFNumberRef, CFNumberType, void*) { return 0; }
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks { 0 };
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks { 0 };
CFTypeID CFDictionaryGetTypeID() { return 3; }
CFMutableDictionaryRef CFDictionaryCreateMutable (CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks*, const CFDictionaryValueCallBacks*) { return nullptr; }
CFIndex CFDictionaryGetCount (CFDictionaryRef) { return 0; }
const void* CFDictionaryGetValue (CFDictionaryRef, const void*) { return nullptr; }
void CFDictionarySetValue (CFMutableDictionaryRef, const void*, const void*) {}
void CFDictionaryRemoveValue (CFMutableDictionaryRef, const void*) {}
CFTypeID CFUUIDGetTypeID() { return 4; }
CFUUIDBytes CFUUIDGetUUIDBytes (CFUUIDRef) { return {}; }
CFUUIDRef CFUUIDGetConstantUUIDWithBytes (CFAllocatorRef, UInt8, UInt8, UInt8, UInt8, UInt8, UInt8, UInt8, UInt8,
                                          UInt8, UInt8, UInt8, UInt8, UInt8, UInt8, UInt8, UInt8) { return nullptr; }
const CFRunLoopMode kCFRunLoopDefaultMode = nullptr;
const CFRunLoopMode kCFRunLoopCommonModes = nullptr;
CFRunLoopRef CFRunLoopGetCurrent() { return nullptr; }
CFRunLoopRef CFRunLoopGetMain() { return nullptr; }
void CFRunLoopAddSource (CFRunLoopRef, CFRunLoopSourceRef, CFRunLoopMode) {}
void CFRunLoopRemoveSource (CFRunLoopRef, CFRunLoopSourceRef, CFRunLoopMode) {}
