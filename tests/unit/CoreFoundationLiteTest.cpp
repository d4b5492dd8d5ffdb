// The reference-counted strings, numbers and dictionaries around the USB calls.

#include "platform/CoreFoundationLite.h"
#include "backends/virtual/VirtualHardware.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
    // Lets a unique_ptr give back the one reference that a Create call hands to its caller. The
    // pointer skips its deleter when it is null, so a failed creation can be put in an Owned as
    // well.
    struct Released
    {
        void operator() (CFTypeRef object) const { CFRelease (object); }
    };

    using Owned = std::unique_ptr<const void, Released>;

    // The caller owns the returned reference and must release it, usually by wrapping it in Owned.
    CFStringRef str (const char* text)
    {
        return CFStringCreateWithCString (kCFAllocatorDefault, text, kCFStringEncodingUTF8);
    }
} // namespace

TEST (CoreFoundationLite, StringsAreCreatedOnlyFromValidTextInTheirEncoding)
{
    struct Case
    {
        const char* text;
        CFStringEncoding encoding;
        bool created;
    };

    // The two bytes C3 A9 are one letter in UTF-8 and are not ASCII; a lone C3 at the end is a
    // sequence cut short. In the 0x1234 row the text is plain, so it is the encoding that gets
    // refused.
    const Case cases[] = {
        { "Vantrel R4", kCFStringEncodingASCII, true },
        { "", kCFStringEncodingASCII, true },
        { "Caf\xC3\xA9", kCFStringEncodingASCII, false },
        { "Caf\xC3\xA9", kCFStringEncodingUTF8, true },
        { "bad \xC3", kCFStringEncodingUTF8, false },
        { "text", 0x1234, false },
        { nullptr, kCFStringEncodingUTF8, false },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.text != nullptr ? c.text : "(null)");
        Owned s (CFStringCreateWithCString (nullptr, c.text, c.encoding));
        EXPECT_EQ (s != nullptr, c.created);
    }

    Owned cafe (str ("Caf\xC3\xA9"));
    // The length counts characters, not bytes: the text takes 5 bytes in UTF-8 but has 4
    // characters.
    EXPECT_EQ (CFStringGetLength (static_cast<CFStringRef> (cafe.get())), 4);
    char buffer[8];
    // A known filling makes it visible whether a failed copy wrote anything.
    std::memset (buffer, 'x', sizeof (buffer));
    EXPECT_FALSE (CFStringGetCString (static_cast<CFStringRef> (cafe.get()), buffer, sizeof (buffer), kCFStringEncodingASCII));
    EXPECT_FALSE (CFStringGetCString (static_cast<CFStringRef> (cafe.get()), buffer, 5, kCFStringEncodingUTF8)) << "no room for the zero";
    EXPECT_EQ (buffer[0], 'x') << "a failed copy leaves the buffer alone";
    // Six is the smallest size that works: 5 bytes of text and the closing zero.
    ASSERT_TRUE (CFStringGetCString (static_cast<CFStringRef> (cafe.get()), buffer, 6, kCFStringEncodingUTF8));
    EXPECT_STREQ (buffer, "Caf\xC3\xA9");
}

TEST (CoreFoundationLite, CompareFoldsCaseOnlyWhenAsked)
{
    struct Case
    {
        const char* a;
        const char* b;
        CFStringCompareFlags flags;
        CFComparisonResult expected;
    };

    const Case cases[] = {
        { "Vantrel R4", "vantrel r4", kCFCompareCaseInsensitive, kCFCompareEqualTo },
        { "Vantrel R4", "vantrel r4", 0, kCFCompareLessThan },
        { "Vantrel", "Vantrel R4", kCFCompareCaseInsensitive, kCFCompareLessThan },
        { "b", "A", kCFCompareCaseInsensitive, kCFCompareGreaterThan },
        { "", "", 0, kCFCompareEqualTo },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.a) + " / " + c.b);
        Owned a (str (c.a)), b (str (c.b));
        EXPECT_EQ (CFStringCompare (static_cast<CFStringRef> (a.get()), static_cast<CFStringRef> (b.get()), c.flags), c.expected);
    }
}

TEST (CoreFoundationLite, NumbersConvertAndSayWhenTheyCouldNot)
{
    const SInt32 vendor = 6088;
    Owned number (CFNumberCreate (nullptr, kCFNumberSInt32Type, &vendor));
    auto n = static_cast<CFNumberRef> (number.get());

    SInt32 asInt = 0;
    EXPECT_TRUE (CFNumberGetValue (n, kCFNumberSInt32Type, &asInt));
    EXPECT_EQ (asInt, 6088);
    double asDouble = 0;
    EXPECT_TRUE (CFNumberGetValue (n, kCFNumberFloat64Type, &asDouble));
    EXPECT_EQ (asDouble, 6088.0);
    std::int8_t small = 0;
    // 6088 does not fit in 8 bits, where the largest value is 127, so the conversion reports
    // failure.
    EXPECT_FALSE (CFNumberGetValue (n, kCFNumberSInt8Type, &small));

    const double half = 2.5;
    Owned fraction (CFNumberCreate (nullptr, kCFNumberFloat64Type, &half));
    EXPECT_FALSE (CFNumberGetValue (static_cast<CFNumberRef> (fraction.get()), kCFNumberSInt32Type, &asInt));
    // A lossy conversion returns false but still stores the truncated value: 2.5 becomes 2,
    // replacing the 6088 left in asInt by the earlier call.
    EXPECT_EQ (asInt, 2);

    EXPECT_EQ (CFNumberCreate (nullptr, kCFNumberSInt32Type, nullptr), nullptr);
    const auto other = 6088.0;
    Owned same (CFNumberCreate (nullptr, kCFNumberDoubleType, &other));
    // Equality goes by value, not by stored type: the 32-bit integer 6088 equals the double
    // 6088.0.
    EXPECT_TRUE (CFEqual (number.get(), same.get()));
}

TEST (CoreFoundationLite, DictionariesRetainWhatTheyHoldAndMatchKeysByText)
{
    // The count covers all live objects, so the test compares it with its own starting value
    // instead of zero. The block below must end before the second reading, because its Owned
    // variables release their references there.
    const auto before = vtr4::VirtualHardware::getLiveCFObjectCount();

    {
        Owned dictionary (CFDictionaryCreateMutable (nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
        // Owned stores a pointer to const, which has to be cast away before the dictionary can be
        // changed.
        auto d = static_cast<CFMutableDictionaryRef> (const_cast<void*> (dictionary.get()));
        const SInt32 one = 1, two = 2;

        {
            Owned key (str ("idVendor"));
            Owned value (CFNumberCreate (nullptr, kCFNumberSInt32Type, &one));
            CFDictionarySetValue (d, key.get(), value.get());
            // One reference belongs to the local variable and one to the dictionary. When this
            // block ends, only the dictionary keeps the key and value alive.
            EXPECT_EQ (CFGetRetainCount (value.get()), 2);
        }

        // A different key object with the same text must find the existing entry, so setting it
        // replaces the value and the count stays at 1.
        Owned otherKey (str ("idVendor"));
        Owned replacement (CFNumberCreate (nullptr, kCFNumberSInt32Type, &two));
        CFDictionarySetValue (d, otherKey.get(), replacement.get());
        EXPECT_EQ (CFDictionaryGetCount (d), 1);

        SInt32 value = 0;
        // A Get call hands out no reference of its own, so its result is not wrapped in Owned;
        // releasing it here would take away one that belongs to someone else.
        ASSERT_TRUE (CFNumberGetValue (static_cast<CFNumberRef> (CFDictionaryGetValue (d, otherKey.get())), kCFNumberSInt32Type, &value));
        EXPECT_EQ (value, 2);

        Owned missing (str ("idProduct"));
        EXPECT_EQ (CFDictionaryGetValue (d, missing.get()), nullptr);

        CFDictionaryRemoveValue (d, otherKey.get());
        EXPECT_EQ (CFDictionaryGetCount (d), 0);
        // Puts an entry back so that the dictionary is not empty when it is destroyed. It was
        // declared first and so goes last, which leaves it to free the key and value itself.
        CFDictionarySetValue (d, otherKey.get(), replacement.get());
    }

    EXPECT_EQ (vtr4::VirtualHardware::getLiveCFObjectCount(), before) << "everything freed with its last reference";
}

TEST (CoreFoundationLite, ReferenceCountsHoldUpAcrossThreads)
{
    const auto before = vtr4::VirtualHardware::getLiveCFObjectCount();
    // Held as a plain pointer and released by hand at the end. This one reference keeps the string
    // alive while the threads run, since the lambda copies only the pointer.
    auto s = str ("shared");
    std::vector<std::thread> threads;

    for (int t = 0; t < 4; ++t)
        threads.emplace_back ([s]
                              {
            // Each pass is balanced, so with four threads the count moves between 1 and 5. An
            // update lost between threads would leave a wrong count or free the string early.
            for (int i = 0; i < 10000; ++i)
            {
                CFRetain (s);
                CFRelease (s);
            } });

    for (auto& t : threads)
        t.join();

    EXPECT_EQ (CFGetRetainCount (s), 1);
    CFRelease (s);
    EXPECT_EQ (vtr4::VirtualHardware::getLiveCFObjectCount(), before);
}

TEST (CoreFoundationLite, CreationCallsCanBeMadeToFail)
{
    auto& hardware = vtr4::VirtualHardware::getInstance();

    // Arms one failure for each creation call. The last string creation below succeeds again,
    // which shows that the failure does not last.
    for (auto call : { "CFStringCreateWithCString", "CFNumberCreate", "CFDictionaryCreateMutable" })
        ASSERT_TRUE (hardware.failCall (call, {}, 1));

    const SInt32 value = 1;
    EXPECT_EQ (str ("x"), nullptr);
    EXPECT_EQ (CFNumberCreate (nullptr, kCFNumberSInt32Type, &value), nullptr);
    EXPECT_EQ (CFDictionaryCreateMutable (nullptr, 0, nullptr, nullptr), nullptr);

    Owned again (str ("x"));
    EXPECT_NE (again, nullptr);
}
