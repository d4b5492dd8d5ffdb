#pragma once

// Helpers for GUI tests: the application's X error handling, mouse and keyboard
// input delivered through a window's peer (so hit-testing, modal blocking and
// focus are those a user meets), and readable output for JUCE's value types.

#include <juce_gui_basics/juce_gui_basics.h>

#include <dlfcn.h>
#include <ostream>

namespace juce
{
    template <typename T>
    void PrintTo (const Point<T>& p, std::ostream* os)
    {
        *os << "(" << p.toString() << ")";
    }

    template <typename T>
    void PrintTo (const Rectangle<T>& r, std::ostream* os)
    {
        *os << "(" << r.toString() << ")";
    }

    inline void PrintTo (const Colour& c, std::ostream* os) { *os << c.toDisplayString (true); }
} // namespace juce

namespace GuiTestSupport
{
    /** JUCE installs its forgiving X error handlers only in a JUCEApplication.
        In a test process Xlib's default handler would exit on the BadWindow
        errors that other clients' vanishing windows cause (JUCE asks about
        the focused window, which may belong to a test running beside this
        one), so the tests get the handling the application has. */
    inline void ignoreXErrorsAsTheApplicationDoes()
    {
        // Xlib's int (*) (Display*, XErrorEvent*), without Xlib's macros.
        using ErrorHandler = int (*) (struct _XDisplay*, void*);
        using SetErrorHandler = ErrorHandler (*) (ErrorHandler);

        // Kept open: the handler must outlive JUCE's own load of the library.
        static auto* library = dlopen ("libX11.so.6", RTLD_LAZY);

        if (library == nullptr)
            return;

        if (auto set = reinterpret_cast<SetErrorHandler> (dlsym (library, "XSetErrorHandler")))
            set ([] (struct _XDisplay*, void*)
                 { return 0; });
    }

    /** Declare before the juce::ScopedJuceInitialiser_GUI of a fixture. */
    struct ForgivingXErrors
    {
        ForgivingXErrors() { ignoreXErrorsAsTheApplicationDoes(); }
    };
} // namespace GuiTestSupport

namespace UserInput
{
    inline juce::Point<float> peerPosition (juce::Component& target, juce::Point<int> local)
    {
        auto* peer = target.getPeer();
        jassert (peer != nullptr);
        return peer->getComponent().getLocalPoint (&target, local).toFloat();
    }

    /** A left click at a point given in target's coordinates; target must be on a peer. */
    inline void clickAt (juce::Component& target, juce::Point<int> local)
    {
        auto* peer = target.getPeer();

        if (peer == nullptr)
            return;

        const auto pos = peerPosition (target, local);
        const auto mouse = juce::MouseInputSource::InputSourceType::mouse;
        const auto pressure = juce::MouseInputSource::defaultPressure;
        const auto orientation = juce::MouseInputSource::defaultOrientation;
        const auto left = juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier);
        const auto none = juce::ModifierKeys();
        auto time = juce::Time::currentTimeMillis();

        peer->handleMouseEvent (mouse, pos, none, pressure, orientation, time);
        peer->handleMouseEvent (mouse, pos, left, pressure, orientation, ++time);
        peer->handleMouseEvent (mouse, pos, none, pressure, orientation, ++time);
    }

    /** A key press delivered to target's window, as the window system would. */
    inline bool pressKey (juce::Component& target, const juce::KeyPress& key)
    {
        if (auto* peer = target.getPeer())
            return peer->handleKeyPress (key);

        return false;
    }

    inline void pumpMessages (int milliseconds = 50)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }
} // namespace UserInput
