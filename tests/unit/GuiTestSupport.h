#pragma once

// Helpers for GUI tests: mouse and keyboard input delivered through a window's
// peer, so hit-testing, modal blocking and focus are those a user meets; and
// readable failure output for JUCE's geometry and colour types.

#include <juce_gui_basics/juce_gui_basics.h>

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
