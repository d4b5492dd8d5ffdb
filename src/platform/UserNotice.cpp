#include "platform/UserNotice.h"

#include <juce_events/juce_events.h>

#include <iostream>
#include <mutex>
#include <vector>

namespace vtr4
{

    namespace
    {
        std::mutex handlerLock;

        UserNoticeHandler& currentHandler()
        {
            static UserNoticeHandler handler;
            return handler;
        }

        struct Notice
        {
            juce::String title, text;
        };

        // What was said before the application showed where its user looks
        // (as the backend's start, before the window exists): shown there
        // once it does. A few at most.
        std::vector<Notice>& pendingNotices()
        {
            static std::vector<Notice> pending;
            return pending;
        }

        constexpr size_t maxPendingNotices = 8;

        void show (const UserNoticeHandler& handler, const juce::String& title, const juce::String& text)
        {
            // Without a message loop (a test, or on the way out) the call is dropped.
            juce::MessageManager::callAsync ([handler, title, text]
                                             { handler (title, text); });
        }
    } // namespace

    void setUserNoticeHandler (UserNoticeHandler handler)
    {
        std::vector<Notice> pending;

        {
            const std::lock_guard<std::mutex> guard (handlerLock);
            currentHandler() = handler;

            if (handler)
                pending.swap (pendingNotices());
        }

        for (auto& notice : pending)
            show (handler, notice.title, notice.text);
    }

    void tellUser (const juce::String& title, const juce::String& text)
    {
        std::cerr << "vtr4-panel: " << text << std::endl;

        UserNoticeHandler handler;

        {
            const std::lock_guard<std::mutex> guard (handlerLock);
            handler = currentHandler();

            if (! handler && pendingNotices().size() < maxPendingNotices)
                pendingNotices().push_back ({ title, text });
        }

        if (handler)
            show (handler, title, text);
    }

} // namespace vtr4
