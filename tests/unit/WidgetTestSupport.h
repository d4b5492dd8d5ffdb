#pragma once

// Shared helpers of the widget tests: a GUI fixture, plain-colour pictures,
// hand-built mouse events and the faders as the panel sets them up.

#include "widgets/OlvaSliderLookAndFeel2.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <dlfcn.h>

namespace widget_test
{
    /** The framework's X11 windows use a few window-manager atoms (WM_PROTOCOLS,
    WM_STATE...) looked up only if they already exist: on a bare X server with
    no window manager they do not, and the server ends the process with BadAtom. Interning it on a connection
    kept open for the process's life (a server forgets its atoms when its last
    client leaves) lets the window tests run with or without a window manager. */
    inline void internWindowManagerAtoms()
    {
        static void* const display = []() -> void*
        {
            auto* x11 = dlopen ("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);

            if (x11 == nullptr)
                return nullptr;

            using OpenDisplay = void* (*) (const char*);
            using InternAtom = unsigned long (*) (void*, const char*, int);
            const auto openDisplay = reinterpret_cast<OpenDisplay> (dlsym (x11, "XOpenDisplay"));
            const auto internAtom = reinterpret_cast<InternAtom> (dlsym (x11, "XInternAtom"));

            if (openDisplay == nullptr || internAtom == nullptr)
                return nullptr;

            auto* connection = openDisplay (nullptr);

            if (connection != nullptr)
                for (const auto* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN" })
                    internAtom (connection, name, 0);

            return connection;
        }();

        juce::ignoreUnused (display);
    }

    class GuiTest : public ::testing::Test
    {
    protected:
        struct WindowManagerAtoms
        {
            WindowManagerAtoms() { internWindowManagerAtoms(); }
        };

        WindowManagerAtoms atoms;
        juce::ScopedJuceInitialiser_GUI gui;
    };

    inline void pumpMessages (int milliseconds = 20)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }

    inline juce::Image solidImage (int width, int height, juce::Colour colour)
    {
        juce::Image image (juce::Image::RGB, width, height, false);
        image.clear (image.getBounds(), colour);
        return image;
    }

    /** Rescaling with high quality may move a plain colour by a step or two. */
    inline bool isNear (juce::Colour actual, juce::Colour expected, int tolerance = 4)
    {
        return std::abs ((int) actual.getRed() - (int) expected.getRed()) <= tolerance
               && std::abs ((int) actual.getGreen() - (int) expected.getGreen()) <= tolerance
               && std::abs ((int) actual.getBlue() - (int) expected.getBlue()) <= tolerance
               && std::abs ((int) actual.getAlpha() - (int) expected.getAlpha()) <= tolerance;
    }

    inline juce::Image snapshotOf (juce::Component& component)
    {
        return component.createComponentSnapshot (component.getLocalBounds(), true, 1.0f);
    }

    /** An event as the framework hands it to `component`, with a position
    relative to that component. */
    inline juce::MouseEvent mouseEventOn (juce::Component& component,
                                          juce::Point<float> position,
                                          juce::Point<float> downPosition,
                                          juce::ModifierKeys modifiers,
                                          juce::int64 eventTimeMs)
    {
        const auto time = juce::Time (eventTimeMs);

        return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(),
                                 position,
                                 modifiers,
                                 juce::MouseInputSource::defaultPressure,
                                 juce::MouseInputSource::defaultOrientation,
                                 juce::MouseInputSource::defaultRotation,
                                 juce::MouseInputSource::defaultTiltX,
                                 juce::MouseInputSource::defaultTiltY,
                                 &component,
                                 &component,
                                 time,
                                 downPosition,
                                 time,
                                 1,
                                 position != downPosition);
    }

    inline juce::MouseWheelDetails wheelStep (float deltaY)
    {
        juce::MouseWheelDetails wheel;
        wheel.deltaX = 0.0f;
        wheel.deltaY = deltaY;
        wheel.isReversed = false;
        wheel.isSmooth = false;
        wheel.isInertial = false;
        return wheel;
    }

    inline const juce::Colour currentFaceColour { 0xff204080 };
    inline const juce::Colour normalFaceColour { 0xffc0c0c0 };
    inline const juce::Colour highlightFaceColour { 0xff0000ff };

    /** Fills the nine knob sources with plain 24 x 35 faces, one colour a row,
    in the order the panel fills them, then sizes the faces as it does. */
    inline void fillKnobSources (OlvaSliderLookAndFeel2& lookAndFeel)
    {
        const auto current = solidImage (24, 35, currentFaceColour);
        const auto normal = solidImage (24, 35, normalFaceColour);
        const auto highlight = solidImage (24, 35, highlightFaceColour);

        for (auto sizeClass = 0; sizeClass < 3; ++sizeClass)
        {
            lookAndFeel.knobSourceImages[(size_t) sizeClass] = current;
            lookAndFeel.knobSourceImages[(size_t) (3 + sizeClass)] = normal;
            lookAndFeel.knobSourceImages[(size_t) (6 + sizeClass)] = highlight;
        }

        lookAndFeel.resizeKnobImages (22.0, 33.0);
    }

    /** A fader as the panel sets it up: vertical, no text box, -60..0 dB in
    0.5 dB steps, relative drag, wheel on. */
    inline void setUpFader (juce::Slider& fader, OlvaSliderLookAndFeel2& lookAndFeel)
    {
        fader.setSliderStyle (juce::Slider::LinearVertical);
        fader.setTextBoxStyle (juce::Slider::NoTextBox, true, 0, 0);
        fader.setRange (-60.0, 0.0, 0.5);
        fader.setEnabled (true);
        fader.setLookAndFeel (&lookAndFeel);
        fader.setScrollWheelEnabled (true);
        fader.setSliderSnapsToMousePosition (false);
    }

    /** A desktop window for tests that need the pointer to go through the
    framework's own dispatch (hover state, listeners). */
    class TestWindow : public juce::Component
    {
    public:
        explicit TestWindow (juce::Rectangle<int> bounds)
        {
            setOpaque (true);
            setBounds (bounds);
            setVisible (true);
            addToDesktop (0);
        }

        void paint (juce::Graphics& g) override
        {
            g.fillAll (juce::Colours::black);
        }

        void pointer (juce::Point<float> position, juce::ModifierKeys buttons)
        {
            time += 10;
            getPeer()->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse,
                                         position,
                                         buttons,
                                         juce::MouseInputSource::defaultPressure,
                                         juce::MouseInputSource::defaultOrientation,
                                         time);
        }

        void move (juce::Point<float> position) { pointer (position, {}); }
        void press (juce::Point<float> position) { pointer (position, juce::ModifierKeys::leftButtonModifier); }
        void drag (juce::Point<float> position) { pointer (position, juce::ModifierKeys::leftButtonModifier); }
        void release (juce::Point<float> position) { pointer (position, {}); }

        void wheel (juce::Point<float> position, float deltaY)
        {
            time += 10;
            getPeer()->handleMouseWheel (juce::MouseInputSource::InputSourceType::mouse, position, time, wheelStep (deltaY));
        }

    private:
        juce::int64 time = juce::Time::currentTimeMillis();
    };
} // namespace widget_test
