#pragma once

// Messages for the person at the panel from below the panel, where nothing
// knows about windows: each goes to standard error at once and, once the
// application has said where its user looks, there as well.

#include <juce_core/juce_core.h>

#include <functional>

namespace vtr4
{

    using UserNoticeHandler = std::function<void (const juce::String& title, const juce::String& text)>;

    /** Where notices are shown besides standard error, called on the message
    thread; an empty handler shows them nowhere else. */
    void setUserNoticeHandler (UserNoticeHandler handler);

    /** Prints the text on standard error and hands it to the handler on the
    message thread; said before any handler was set, it is handed to the
    first one set. Callable from any thread; never waits for the user. */
    void tellUser (const juce::String& title, const juce::String& text);

} // namespace vtr4
