#pragma once

// What the platform's own code needs of the CF objects: making them without
// fault injection, reading them back, and run-loop sources with a hook.

#include "platform/CoreFoundationLite.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>

namespace vtr4::cf
{

    /** Never null; the caller owns the reference. */
    CFStringRef makeString (const juce::String& text);
    CFNumberRef makeNumber (SInt64 value);
    CFMutableDictionaryRef makeDictionary();

    /** Empty for null or a non-string. */
    juce::String toString (CFTypeRef string);
    bool isString (CFTypeRef object);

    /** The number as an integer, if it is one and holds a whole value. */
    std::optional<SInt64> toInteger (CFTypeRef number);

    /** Calls visit for each entry, on a copy taken under the dictionary's lock. */
    void forEachEntry (CFDictionaryRef dictionary, const std::function<void (CFTypeRef key, CFTypeRef value)>& visit);

    /** hook(true) when the source is added to the run loop, hook(false) when removed. */
    CFRunLoopSourceRef makeRunLoopSource (std::function<void (bool added)> hook);

    /** Objects made and not yet freed (constants excluded). */
    int getLiveObjectCount();

} // namespace vtr4::cf
