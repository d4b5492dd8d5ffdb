#include "platform/UserNotice.h"

#include <juce_events/juce_events.h>

#include <iostream>
#include <mutex>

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
    } // namespace

    void setUserNoticeHandler (UserNoticeHandler handler)
    {
        const std::lock_guard<std::mutex> guard (handlerLock);
        currentHandler() = std::move (handler);
    }

    void tellUser (const juce::String& title, const juce::String& text)
    {
        std::cerr << "vtr4-panel: " << text << std::endl;

        UserNoticeHandler handler;

        {
            const std::lock_guard<std::mutex> guard (handlerLock);
            handler = currentHandler();
        }

        // Without a message loop (a test, or on the way out) the call is dropped.
        if (handler)
            juce::MessageManager::callAsync ([handler, title, text]
                                             { handler (title, text); });
    }

} // namespace vtr4
