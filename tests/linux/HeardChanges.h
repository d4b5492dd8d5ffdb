#pragma once

// What a property listener of the platform heard, in the Linux backend's
// tests, faked or on the kernel's own driver (the VM test).

#include "platform/AudioHardware.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vtr4::test
{
    /** Every property change a listener heard, for a test to wait on. */
    struct Heard
    {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::pair<AudioObjectID, AudioObjectPropertyAddress>> addresses;

        static OSStatus listener (AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* changes, void* data)
        {
            auto* heard = static_cast<Heard*> (data);
            const std::lock_guard<std::mutex> guard (heard->lock);

            for (UInt32 i = 0; i < count; ++i)
                heard->addresses.push_back ({ object, changes[i] });

            heard->changed.notify_all();
            return 0;
        }

        /** Waits up to 10 s for a change that matches. */
        bool waitFor (std::function<bool (AudioObjectID, const AudioObjectPropertyAddress&)> matches)
        {
            std::unique_lock<std::mutex> guard (lock);
            return changed.wait_for (guard, std::chrono::seconds (10), [&]
                                     { return std::any_of (addresses.begin(), addresses.end(), [&] (auto& a)
                                                           { return matches (a.first, a.second); }); });
        }

        /** The elements heard for this object, selector and scope. */
        std::vector<UInt32> elements (AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope)
        {
            const std::lock_guard<std::mutex> guard (lock);
            std::vector<UInt32> found;

            for (auto& [o, a] : addresses)
                if (o == object && a.mSelector == selector && a.mScope == scope
                    && std::find (found.begin(), found.end(), a.mElement) == found.end())
                    found.push_back (a.mElement);

            std::sort (found.begin(), found.end());
            return found;
        }

        void clear()
        {
            const std::lock_guard<std::mutex> guard (lock);
            addresses.clear();
        }

        /** What was heard, for a failure's message. */
        std::string describe()
        {
            const auto fourCC = [] (UInt32 code)
            {
                std::string text;

                for (int shift = 24; shift >= 0; shift -= 8)
                    text += (char) ((code >> shift) & 0xff);

                return text;
            };

            const std::lock_guard<std::mutex> guard (lock);
            std::string result;

            for (auto& [o, a] : addresses)
                result += std::to_string (o) + ":" + fourCC (a.mSelector) + "/"
                          + fourCC (a.mScope) + "/" + std::to_string (a.mElement) + " ";

            return result;
        }
    };
} // namespace vtr4::test
