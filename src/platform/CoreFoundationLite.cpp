/*
 * Implements a small set of Core Foundation calls on reference-counted C++ objects. A CF reference
 * points to an Object whose kind tag decides which calls accept it; typed lookups treat null and
 * other kinds alike, as no object. The make functions build objects directly, while the public
 * create calls for strings, numbers and dictionaries ask for an injected fault first. A new object
 * carries one reference for its creator and is deleted with its last release, unless it is
 * immortal. Each dictionary has its own lock, and one global lock guards the tables of constants.
 */
#include "platform/CoreFoundationLite.h"

#include "platform/CFInternals.h"
#include "platform/FaultSource.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

namespace vtr4::cf
{
    namespace
    {
        // Counts mortal objects only, so code that balances its creates, retains and releases
        // brings the number back to where it was.
        std::atomic<int> liveObjects { 0 };

        enum class Kind
        {
            // These values double as the CFTypeIDs. They start at 1 because CFGetTypeID answers 0
            // for null, which must not match a real type.
            string = 1,
            number,
            dictionary,
            uuid,
            runLoop,
            runLoopSource
        };

        // Common head of the CF objects. The destructor has to be virtual because CFRelease
        // deletes through this base.
        class Object
        {
        public:
            Object (Kind k, bool isImmortal) : kind (k),
                                               immortal (isImmortal)
            {
                if (! immortal)
                    ++liveObjects;
            }

            virtual ~Object()
            {
                if (! immortal)
                    --liveObjects;
            }

            const Kind kind;
            // Set for constants and the main run loop: CFRelease ignores them, so surplus releases
            // do no harm.
            const bool immortal;
            // Starts at 1 for the creator, which is why the make functions return without a
            // retain.
            std::atomic<CFIndex> refs { 1 };

            JUCE_DECLARE_NON_COPYABLE (Object)
        };

        class StringObject final : public Object
        {
        public:
            StringObject (juce::String t, bool isImmortal) : Object (Kind::string, isImmortal),
                                                             text (std::move (t)) {}
            const juce::String text;
        };

        // Holds either an integer or a real, with isFloat telling which one counts; the other is
        // 0. Keeping integers apart preserves 64-bit values that a double would round.
        class NumberObject final : public Object
        {
        public:
            NumberObject (CFNumberType t, SInt64 i, double d, bool f)
                : Object (Kind::number, false),
                  type (t),
                  integer (i),
                  real (d),
                  isFloat (f)
            {
            }

            const CFNumberType type;
            const SInt64 integer;
            const double real;
            const bool isFloat;
        };

        // An entry owns one reference to its key and one to its value.
        class DictionaryObject final : public Object
        {
        public:
            DictionaryObject() : Object (Kind::dictionary, false) {}

            // No lock is needed, since the last reference has gone. Releasing the entries may
            // destroy nested dictionaries in turn. A dictionary that contains itself does not get
            // here, as its own entry keeps it referenced.
            ~DictionaryObject() override
            {
                for (auto& entry : entries)
                {
                    CFRelease (entry.first);
                    CFRelease (entry.second);
                }
            }

            // Guards entries, for reading too. It is not recursive, so code holding it must not
            // call a dictionary function on the same object; CFEqual is fine because it takes no
            // lock.
            std::mutex lock;
            // Searched from the front with CFEqual, so lookups are linear and keys are unique by
            // value: the integer 1 and the float 1.0 share an entry.
            std::vector<std::pair<CFTypeRef, CFTypeRef>> entries;
        };

        // Always immortal, because UUIDs are only made as shared constants.
        class UuidObject final : public Object
        {
        public:
            explicit UuidObject (const CFUUIDBytes& b) : Object (Kind::uuid, true),
                                                         bytes (b) {}
            const CFUUIDBytes bytes;
        };

        class RunLoopObject final : public Object
        {
        public:
            RunLoopObject() : Object (Kind::runLoop, true) {}
        };

        // The hook stands in for real scheduling: it is called when the source is added to or
        // removed from a run loop.
        class RunLoopSourceObject final : public Object
        {
        public:
            explicit RunLoopSourceObject (std::function<void (bool)> h) : Object (Kind::runLoopSource, false),
                                                                          hook (std::move (h)) {}
            const std::function<void (bool)> hook;
        };

        const Object* asObject (CFTypeRef ref) { return static_cast<const Object*> (ref); }
        Object* asMutableObject (CFTypeRef ref) { return const_cast<Object*> (asObject (ref)); }

        // Checked downcast by kind tag. Null and a wrong kind both give null, so callers need one
        // test. Type and kind must belong together, since the static_cast relies on the tag alone.
        template <typename Type>
        const Type* as (CFTypeRef ref, Kind kind)
        {
            const auto* object = asObject (ref);
            return object != nullptr && object->kind == kind ? static_cast<const Type*> (object) : nullptr;
        }

        const StringObject* asString (CFTypeRef ref) { return as<StringObject> (ref, Kind::string); }
        const NumberObject* asNumber (CFTypeRef ref) { return as<NumberObject> (ref, Kind::number); }
        const UuidObject* asUuid (CFTypeRef ref) { return as<UuidObject> (ref, Kind::uuid); }

        // Drops const even for read-only references, because reading has to lock the object's
        // mutex.
        DictionaryObject* asDictionary (CFTypeRef ref)
        {
            return const_cast<DictionaryObject*> (as<DictionaryObject> (ref, Kind::dictionary));
        }

        // Taking an Object pointer makes derived objects convert to their base first. asObject
        // casts the untyped reference straight back to Object, so both ends must agree on that
        // address.
        template <typename Ref>
        Ref toRef (const Object* object)
        {
            return reinterpret_cast<Ref> (const_cast<Object*> (object));
        }

        bool isAscii (const char* text)
        {
            // The cast matters where char is signed: a byte such as 0xC3 would be negative there
            // and pass as ASCII.
            for (auto* p = text; *p != 0; ++p)
                if ((unsigned char) *p >= 0x80)
                    return false;

            return true;
        }

        // Shared by the string and UUID tables. A std::mutex is constant-initialised, so it is
        // ready even for constants made while other statics are being set up.
        std::mutex constantsLock;

        CFStringRef makeConstantString (const char* text)
        {
            // Constants live as long as the process, so the table is never
            // destroyed: a static destructor may still use one at exit, and
            // the leak checker sees them reachable.
            static auto* constants = new std::map<std::string, const StringObject*>();
            const std::lock_guard<std::mutex> guard (constantsLock);
            // A text seen for the first time gets a null slot, filled below while the lock is
            // held. Equal texts therefore share one object, and their references can be compared
            // by pointer.
            auto& slot = (*constants)[text];

            if (slot == nullptr)
                slot = new StringObject (juce::String (juce::CharPointer_UTF8 (text)), true);

            return toRef<CFStringRef> (slot);
        }

        // The value must point to a variable of exactly the named type, as that many bytes are
        // read. Integers are widened to 64 bits and floats to double. A type outside the listed
        // ones gives null.
        CFNumberRef makeNumberObject (CFNumberType type, const void* value)
        {
            switch (type)
            {
                case kCFNumberSInt8Type:
                    return toRef<CFNumberRef> (new NumberObject (type, *static_cast<const std::int8_t*> (value), 0.0, false));
                case kCFNumberSInt16Type:
                    return toRef<CFNumberRef> (new NumberObject (type, *static_cast<const std::int16_t*> (value), 0.0, false));
                case kCFNumberSInt32Type:
                case kCFNumberIntType:
                    return toRef<CFNumberRef> (new NumberObject (type, *static_cast<const std::int32_t*> (value), 0.0, false));
                case kCFNumberSInt64Type:
                case kCFNumberLongLongType:
                    return toRef<CFNumberRef> (new NumberObject (type, *static_cast<const std::int64_t*> (value), 0.0, false));
                case kCFNumberLongType:
                    return toRef<CFNumberRef> (new NumberObject (type, *static_cast<const long*> (value), 0.0, false));
                case kCFNumberFloat32Type:
                case kCFNumberFloatType:
                    return toRef<CFNumberRef> (new NumberObject (type, 0, (double) *static_cast<const float*> (value), true));
                case kCFNumberFloat64Type:
                case kCFNumberDoubleType:
                    return toRef<CFNumberRef> (new NumberObject (type, 0, *static_cast<const double*> (value), true));
            }

            return nullptr;
        }

        // Writes a result even when it is not exact, and returns whether it was. A real 3.5 read
        // as SInt32 stores 3 and returns false; an integer 300 read as SInt8 stores 44 and returns
        // false. A NaN or infinity stores 0.
        template <typename Int>
        bool storeInteger (const NumberObject& number, void* out)
        {
            if (number.isFloat)
            {
                const auto r = number.real;
                const auto inRange = std::isfinite (r)
                                     && r >= (double) std::numeric_limits<Int>::min()
                                     && r <= (double) std::numeric_limits<Int>::max();
                const auto converted = inRange ? (Int) r : Int {};
                // Copied bytewise, so the caller's buffer needs no particular alignment.
                std::memcpy (out, &converted, sizeof (Int));
                return inRange && (double) converted == r;
            }

            const auto converted = (Int) number.integer;
            std::memcpy (out, &converted, sizeof (Int));
            return (SInt64) converted == number.integer;
        }

        // Like storeInteger, stores the nearest value and returns whether it is exact: the integer
        // 16777217 becomes 16777216 as a 32-bit float and returns false. NaN needs its own test
        // because it never equals itself.
        template <typename Float>
        bool storeFloat (const NumberObject& number, void* out)
        {
            const auto converted = number.isFloat ? (Float) number.real : (Float) number.integer;
            std::memcpy (out, &converted, sizeof (Float));
            return number.isFloat ? (double) converted == number.real || std::isnan (number.real)
                                  : (SInt64) converted == number.integer;
        }
    } // namespace

    CFStringRef makeString (const juce::String& text)
    {
        return toRef<CFStringRef> (new StringObject (text, false));
    }

    CFNumberRef makeNumber (SInt64 value)
    {
        // The smaller type is chosen when the value fits: 5 is tagged SInt32, 3000000000 is tagged
        // SInt64. The stored integer is 64 bits wide either way.
        const auto type = value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max()
                              ? kCFNumberSInt32Type
                              : kCFNumberSInt64Type;
        return toRef<CFNumberRef> (new NumberObject (type, value, 0.0, false));
    }

    CFMutableDictionaryRef makeDictionary()
    {
        return toRef<CFMutableDictionaryRef> (new DictionaryObject());
    }

    juce::String toString (CFTypeRef string)
    {
        const auto* s = asString (string);
        return s != nullptr ? s->text : juce::String();
    }

    bool isString (CFTypeRef object)
    {
        return asString (object) != nullptr;
    }

    std::optional<SInt64> toInteger (CFTypeRef number)
    {
        const auto* n = asNumber (number);

        if (n == nullptr)
            return {};

        if (! n->isFloat)
            return n->integer;

        // 2.0 gives 2, while 2.5, NaN and infinities give nothing. The bound lies just below the
        // SInt64 limit of about 9.22e18, so the cast cannot overflow.
        if (std::isfinite (n->real) && std::floor (n->real) == n->real && std::abs (n->real) < 9.0e18)
            return (SInt64) n->real;

        return {};
    }

    // The visitor runs without the lock, so it may look up, change or release the dictionary.
    // Changes it makes are not seen by the running loop.
    void forEachEntry (CFDictionaryRef dictionary, const std::function<void (CFTypeRef, CFTypeRef)>& visit)
    {
        auto* d = asDictionary (dictionary);

        if (d == nullptr)
            return;

        std::vector<std::pair<CFTypeRef, CFTypeRef>> copy;

        {
            const std::lock_guard<std::mutex> guard (d->lock);
            copy = d->entries;

            for (auto& entry : copy)
            {
                // Retained while still locked; otherwise another thread could remove an entry and
                // free its objects before they are visited.
                CFRetain (entry.first);
                CFRetain (entry.second);
            }
        }

        for (auto& entry : copy)
        {
            visit (entry.first, entry.second);
            // Gives back the copy's references. The visitor must retain whatever it wants to keep
            // beyond its call.
            CFRelease (entry.first);
            CFRelease (entry.second);
        }
    }

    CFRunLoopSourceRef makeRunLoopSource (std::function<void (bool)> hook)
    {
        return toRef<CFRunLoopSourceRef> (new RunLoopSourceObject (std::move (hook)));
    }

    int getLiveObjectCount()
    {
        return liveObjects.load();
    }

} // namespace vtr4::cf

using namespace vtr4::cf;

//==============================================================================
CFTypeRef CFRetain (CFTypeRef object)
{
    // Relaxed order is enough, as the caller already holds a reference and nothing is published by
    // taking another.
    if (auto* o = asMutableObject (object))
        o->refs.fetch_add (1, std::memory_order_relaxed);

    return object;
}

void CFRelease (CFTypeRef object)
{
    auto* o = asMutableObject (object);

    if (o == nullptr || o->immortal)
        return;

    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    // The acquire-release order makes other threads' earlier use of the object complete before it
    // is deleted.
    if (o->refs.fetch_sub (1, std::memory_order_acq_rel) == 1)
        delete o;
}

CFIndex CFGetRetainCount (CFTypeRef object)
{
    const auto* o = asObject (object);
    return o != nullptr ? o->refs.load() : 0;
}

CFTypeID CFGetTypeID (CFTypeRef object)
{
    const auto* o = asObject (object);
    return o != nullptr ? (CFTypeID) o->kind : 0;
}

// Strings, numbers and UUIDs compare by value; other kinds, dictionaries included, are equal only
// if they are the same object. Two nulls are not equal.
Boolean CFEqual (CFTypeRef a, CFTypeRef b)
{
    if (a == b)
        return a != nullptr;

    if (const auto* sa = asString (a))
        if (const auto* sb = asString (b))
            return sa->text == sb->text;

    if (const auto* na = asNumber (a))
    {
        if (const auto* nb = asNumber (b))
        {
            // One real operand is enough to compare both as doubles, so 1 equals 1.0. Integers
            // above 2^53 may be rounded in this, which the pure integer comparison below avoids.
            if (na->isFloat || nb->isFloat)
                return (na->isFloat ? na->real : (double) na->integer) == (nb->isFloat ? nb->real : (double) nb->integer);

            return na->integer == nb->integer;
        }
    }

    if (const auto* ua = asUuid (a))
        if (const auto* ub = asUuid (b))
            return std::memcmp (&ua->bytes, &ub->bytes, sizeof (CFUUIDBytes)) == 0;

    return false;
}

//==============================================================================
CFTypeID CFStringGetTypeID() { return (CFTypeID) Kind::string; }

// Returns null for a null text, bytes that do not fit the encoding, or an encoding other than
// ASCII and UTF-8. The fault source is asked first, so it sees calls with a null text too.
CFStringRef CFStringCreateWithCString (CFAllocatorRef, const char* text, CFStringEncoding encoding)
{
    if (vtr4::injectedFault ("CFStringCreateWithCString") || text == nullptr)
        return nullptr;

    if (encoding == kCFStringEncodingASCII)
        return isAscii (text) ? makeString (juce::String (text)) : nullptr;

    if (encoding == kCFStringEncodingUTF8)
    {
        const auto length = (int) std::strlen (text);
        return juce::CharPointer_UTF8::isValidString (text, length) ? makeString (juce::String (juce::CharPointer_UTF8 (text)))
                                                                    : nullptr;
    }

    return nullptr;
}

CFIndex CFStringGetLength (CFStringRef string)
{
    const auto* s = asString (string);

    if (s == nullptr)
        return 0;

    // Length is in UTF-16 units, not characters or UTF-8 bytes: "é" counts 1, and a character
    // above U+FFFF counts 2 for its surrogate pair.
    return (CFIndex) (juce::CharPointer_UTF16::getBytesRequiredFor (s->text.getCharPointer()) / 2);
}

// All checks come before the copy, so on failure the buffer is left untouched; text is never cut
// short to fit.
Boolean CFStringGetCString (CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding)
{
    const auto* s = asString (string);

    if (s == nullptr || buffer == nullptr || bufferSize <= 0)
        return false;

    const auto* utf8 = s->text.toRawUTF8();
    const auto bytes = std::strlen (utf8);

    if (encoding == kCFStringEncodingASCII && ! isAscii (utf8))
        return false;

    if (encoding != kCFStringEncodingASCII && encoding != kCFStringEncodingUTF8)
        return false;

    // The terminator needs room as well: "abc" takes a buffer of 4.
    if ((CFIndex) bytes + 1 > bufferSize)
        return false;

    std::memcpy (buffer, utf8, bytes + 1);
    return true;
}

// Null or a non-string compares as an empty text, so two nulls come out equal here, unlike in
// CFEqual.
CFComparisonResult CFStringCompare (CFStringRef a, CFStringRef b, CFStringCompareFlags options)
{
    const auto textA = toString (a);
    const auto textB = toString (b);
    const auto result = (options & kCFCompareCaseInsensitive) != 0 ? textA.compareIgnoreCase (textB)
                                                                   : textA.compare (textB);

    return result < 0 ? kCFCompareLessThan : (result > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo);
}

// The result is shared and immortal: the caller need not release it, and may do so without effect.
CFStringRef vtr4CFStringMakeConstant (const char* text)
{
    return text != nullptr ? makeConstantString (text) : nullptr;
}

//==============================================================================
CFTypeID CFNumberGetTypeID() { return (CFTypeID) Kind::number; }

CFNumberRef CFNumberCreate (CFAllocatorRef, CFNumberType type, const void* value)
{
    if (vtr4::injectedFault ("CFNumberCreate") || value == nullptr)
        return nullptr;

    return makeNumberObject (type, value);
}

// False does not mean that nothing was written: after an inexact conversion the buffer holds the
// converted value. It is untouched only for a null argument, a non-number or an unlisted type.
Boolean CFNumberGetValue (CFNumberRef number, CFNumberType type, void* value)
{
    const auto* n = asNumber (number);

    if (n == nullptr || value == nullptr)
        return false;

    switch (type)
    {
        case kCFNumberSInt8Type:
            return storeInteger<std::int8_t> (*n, value);
        case kCFNumberSInt16Type:
            return storeInteger<std::int16_t> (*n, value);
        case kCFNumberSInt32Type:
        case kCFNumberIntType:
            return storeInteger<std::int32_t> (*n, value);
        case kCFNumberSInt64Type:
        case kCFNumberLongLongType:
            return storeInteger<std::int64_t> (*n, value);
        case kCFNumberLongType:
            return storeInteger<long> (*n, value);
        case kCFNumberFloat32Type:
        case kCFNumberFloatType:
            return storeFloat<float> (*n, value);
        case kCFNumberFloat64Type:
        case kCFNumberDoubleType:
            return storeFloat<double> (*n, value);
    }

    return false;
}

//==============================================================================
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks { 0 };
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks { 0 };

CFTypeID CFDictionaryGetTypeID() { return (CFTypeID) Kind::dictionary; }

// Capacity and callbacks are ignored: a dictionary retains its entries and compares keys with
// CFEqual whatever is passed here, so keys and values must be CF objects.
CFMutableDictionaryRef CFDictionaryCreateMutable (CFAllocatorRef,
                                                  CFIndex,
                                                  const CFDictionaryKeyCallBacks*,
                                                  const CFDictionaryValueCallBacks*)
{
    if (vtr4::injectedFault ("CFDictionaryCreateMutable"))
        return nullptr;

    return makeDictionary();
}

CFIndex CFDictionaryGetCount (CFDictionaryRef dictionary)
{
    auto* d = asDictionary (dictionary);

    if (d == nullptr)
        return 0;

    const std::lock_guard<std::mutex> guard (d->lock);
    return (CFIndex) d->entries.size();
}

// The value is returned without a retain. It stays valid only as long as the entry or another
// reference keeps it, so a caller sharing the dictionary with other threads must prevent its
// removal meanwhile.
const void* CFDictionaryGetValue (CFDictionaryRef dictionary, const void* key)
{
    auto* d = asDictionary (dictionary);

    if (d == nullptr || key == nullptr)
        return nullptr;

    const std::lock_guard<std::mutex> guard (d->lock);

    for (auto& entry : d->entries)
        if (CFEqual (entry.first, key))
            return entry.second;

    return nullptr;
}

void CFDictionarySetValue (CFMutableDictionaryRef dictionary, const void* key, const void* value)
{
    auto* d = asDictionary (dictionary);

    if (d == nullptr || key == nullptr || value == nullptr)
        return;

    // Taken before the old value is released, so that setting the value already stored cannot free
    // it in between.
    CFRetain (value);
    CFTypeRef oldValue = nullptr;

    {
        const std::lock_guard<std::mutex> guard (d->lock);
        auto found = std::find_if (d->entries.begin(), d->entries.end(), [key] (auto& e)
                                   { return CFEqual (e.first, key); });

        if (found != d->entries.end())
        {
            // On replacement the old key object stays and the new key is not retained; only the
            // value's reference changes hands.
            oldValue = found->second;
            found->second = value;
        }
        else
        {
            d->entries.emplace_back (CFRetain (key), value);
        }
    }

    // Released outside the lock, since this may run a destructor of any depth. For a new key
    // oldValue is null, which CFRelease ignores.
    CFRelease (oldValue);
}

void CFDictionaryRemoveValue (CFMutableDictionaryRef dictionary, const void* key)
{
    auto* d = asDictionary (dictionary);

    if (d == nullptr || key == nullptr)
        return;

    std::pair<CFTypeRef, CFTypeRef> removed { nullptr, nullptr };

    {
        const std::lock_guard<std::mutex> guard (d->lock);
        auto found = std::find_if (d->entries.begin(), d->entries.end(), [key] (auto& e)
                                   { return CFEqual (e.first, key); });

        if (found == d->entries.end())
            return;

        // The entry's two references move to this pair, so erasing needs no release of its own.
        // They are dropped below, once the lock is free.
        removed = *found;
        d->entries.erase (found);
    }

    CFRelease (removed.first);
    CFRelease (removed.second);
}

//==============================================================================
CFTypeID CFUUIDGetTypeID() { return (CFTypeID) Kind::uuid; }

// Null or another kind of object gives sixteen zero bytes, the same as a UUID made of zeros would.
CFUUIDBytes CFUUIDGetUUIDBytes (CFUUIDRef uuid)
{
    const auto* u = asUuid (uuid);
    return u != nullptr ? u->bytes : CFUUIDBytes {};
}

CFUUIDRef CFUUIDGetConstantUUIDWithBytes (CFAllocatorRef,
                                          UInt8 b0,
                                          UInt8 b1,
                                          UInt8 b2,
                                          UInt8 b3,
                                          UInt8 b4,
                                          UInt8 b5,
                                          UInt8 b6,
                                          UInt8 b7,
                                          UInt8 b8,
                                          UInt8 b9,
                                          UInt8 b10,
                                          UInt8 b11,
                                          UInt8 b12,
                                          UInt8 b13,
                                          UInt8 b14,
                                          UInt8 b15)
{
    static std::vector<const UuidObject*> constants;
    const CFUUIDBytes bytes { b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15 };
    const std::lock_guard<std::mutex> guard (constantsLock);

    // The same sixteen bytes give the same object, so its references can be compared by pointer.
    // The search and the insertion share one lock, which keeps two threads from adding a UUID
    // twice.
    for (auto* u : constants)
        if (std::memcmp (&u->bytes, &bytes, sizeof (bytes)) == 0)
            return toRef<CFUUIDRef> (u);

    constants.push_back (new UuidObject (bytes));
    return toRef<CFUUIDRef> (constants.back());
}

//==============================================================================
const CFRunLoopMode kCFRunLoopDefaultMode = vtr4CFStringMakeConstant ("kCFRunLoopDefaultMode");
const CFRunLoopMode kCFRunLoopCommonModes = vtr4CFStringMakeConstant ("kCFRunLoopCommonModes");

CFRunLoopRef CFRunLoopGetMain()
{
    // Lives in static storage, so it has to be immortal: a release must not try to delete it.
    static RunLoopObject mainRunLoop;
    return toRef<CFRunLoopRef> (&mainRunLoop);
}

// There is a single run loop object, so every thread gets the main one.
CFRunLoopRef CFRunLoopGetCurrent()
{
    return CFRunLoopGetMain();
}

// Calls the hook at once, on the caller's thread. The mode is ignored, and the source is neither
// retained nor remembered: the caller has to keep it alive, and adding it twice calls the hook
// twice.
void CFRunLoopAddSource (CFRunLoopRef runLoop, CFRunLoopSourceRef source, CFRunLoopMode)
{
    if (runLoop == nullptr)
        return;

    if (const auto* s = as<RunLoopSourceObject> (source, Kind::runLoopSource))
        if (s->hook)
            s->hook (true);
}

// Does not check that the source was added before, so the hook must cope with a removal that has
// no matching add.
void CFRunLoopRemoveSource (CFRunLoopRef runLoop, CFRunLoopSourceRef source, CFRunLoopMode)
{
    if (runLoop == nullptr)
        return;

    if (const auto* s = as<RunLoopSourceObject> (source, Kind::runLoopSource))
        if (s->hook)
            s->hook (false);
}
