// What a user of the main panel feels: a resize while the window corner is
// dragged, a fader move (the write, the device event it causes and the
// read-back that follows it), and a resize of the loopback dialog.

#include "../tests/unit/GuiTestSupport.h"
#include "backends/virtual/VirtualHardware.h"
#include "dialogs/PatchwayLoopbackDialog.h"
#include "panel/MainComponent.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace
{
    /** Settings in a throw-away home, and the panel's diagnostics (a "gross"
        line a resize, the USB channel's lines) kept off the report. */
    class QuietPanelEnvironment
    {
    public:
        QuietPanelEnvironment()
        {
            char pattern[] = "/tmp/vtr4-bench-XXXXXX";

            if (::mkdtemp (pattern) != nullptr)
                home = pattern;

            for (const auto* name : { "HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME" })
                if (const auto* value = ::getenv (name))
                    savedEnvironment.emplace_back (name, value);

            ::setenv ("HOME", home.c_str(), 1);
            ::setenv ("XDG_RUNTIME_DIR", home.c_str(), 1);
            ::unsetenv ("XDG_CONFIG_HOME");

            for (const auto fd : { STDOUT_FILENO, STDERR_FILENO })
                silence (fd);
        }

        ~QuietPanelEnvironment()
        {
            std::cout.flush();
            std::cerr.flush();
            std::fflush (nullptr);

            for (const auto& [fd, saved] : savedStreams)
            {
                ::dup2 (saved, fd);
                ::close (saved);
            }

            ::unsetenv ("XDG_CONFIG_HOME");

            for (const auto& [name, value] : savedEnvironment)
                ::setenv (name.c_str(), value.c_str(), 1);

            if (! home.empty())
                juce::File (home).deleteRecursively();
        }

    private:
        void silence (int fd)
        {
            std::fflush (nullptr);
            savedStreams.emplace_back (fd, ::dup (fd));
            const auto devNull = ::open ("/dev/null", O_WRONLY);
            ::dup2 (devNull, fd);
            ::close (devNull);
        }

        std::string home;
        std::vector<std::pair<std::string, std::string>> savedEnvironment;
        std::vector<std::pair<int, int>> savedStreams;
    };

    /** The panel on the virtual hardware, the interface plugged in, with the
        device events of its own start-up delivered. */
    struct PanelOnVirtualHardware
    {
        PanelOnVirtualHardware()
        {
            vtr4::VirtualHardware::getInstance().reset (true, false);
            panel = std::make_unique<MainComponent>();
            drainDeviceEvents();
        }

        ~PanelOnVirtualHardware()
        {
            panel.reset();
            vtr4::VirtualHardware::getInstance().waitForNotifications (2000);
        }

        /** Lets the notifications of the panel's writes reach it. */
        void drainDeviceEvents()
        {
            auto& hardware = vtr4::VirtualHardware::getInstance();

            while (! hardware.waitForNotifications (0))
                juce::MessageManager::getInstance()->runDispatchLoopUntil (0);

            juce::MessageManager::getInstance()->runDispatchLoopUntil (0);
        }

        QuietPanelEnvironment environment;
        GuiTestSupport::ForgivingXErrors forgivingXErrors;
        juce::ScopedJuceInitialiser_GUI gui;
        std::unique_ptr<MainComponent> panel;
    };

    //==============================================================================
    // Arguments: the picture area's width and height; the menu strip is added.
    void panelResized (benchmark::State& state)
    {
        PanelOnVirtualHardware fixture;
        auto& panel = *fixture.panel;
        panel.setSize ((int) state.range (0), (int) state.range (1) + panel.menuBarHeight);

        for (auto _ : state)
        {
            panel.resized();
            benchmark::DoNotOptimize (panel.panelOnImage.getPixelData());
        }
    }

    // A corner drag: every step is a new size, one pixel apart. At a display
    // scale above 1 every step rescales the pictures to the physical pixels.
    // A benchmark is no application, for which the framework reports every
    // display at scale 1, so the scale comes from a transform on the panel,
    // which counts the same.
    void cornerDragSteps (benchmark::State& state, float scale)
    {
        PanelOnVirtualHardware fixture;
        auto& panel = *fixture.panel;

        if (scale != 1.0f)
            panel.setTransform (juce::AffineTransform::scale (scale));

        const auto width = (int) state.range (0);
        const auto height = (int) state.range (1) + panel.menuBarHeight;
        auto step = 0;

        for (auto _ : state)
        {
            step = 1 - step;
            panel.setSize (width - step, height - step);
            benchmark::DoNotOptimize (panel.panelOnImage.getPixelData());
        }

        if (scale != 1.0f)
            state.counters["pictureWidth"] = panel.panelOffImage.getWidth();
    }

    void panelCornerDrag (benchmark::State& state) { cornerDragSteps (state, 1.0f); }

    // The same at a display scale (the third argument, in hundredths).
    void panelCornerDragScaled (benchmark::State& state) { cornerDragSteps (state, (float) state.range (2) / 100.0f); }

    //==============================================================================
    // The user's side of a fader move: the value set, 'vold' written, the
    // read-out updated. The device's notification is delivered between
    // iterations, untimed.
    void faderWrite (benchmark::State& state)
    {
        PanelOnVirtualHardware fixture;
        auto& fader = *fixture.panel->outLeftSlider;
        auto value = -10.0;

        for (auto _ : state)
        {
            value = value == -10.0 ? -10.5 : -10.0;
            fader.setValue (value, juce::sendNotificationSync);

            state.PauseTiming();
            fixture.drainDeviceEvents();
            fixture.panel->stopTimer (MainComponent::readBackTimer);
            state.ResumeTiming();
        }
    }

    // The device event the write causes, as it reaches the panel: the
    // read-back is (re)scheduled.
    void devicePropertyChanged (benchmark::State& state)
    {
        PanelOnVirtualHardware fixture;

        for (auto _ : state)
            MainComponent::OnApiCallback (fixture.panel.get(), nullptr, DevicePropertyChanged);

        fixture.panel->stopTimer (MainComponent::readBackTimer);
    }

    // The read-back 50 ms later: four volumes and four mutes read, read-outs,
    // faders and mute buttons set.
    void readBack (benchmark::State& state)
    {
        PanelOnVirtualHardware fixture;
        auto& hardware = vtr4::VirtualHardware::getInstance();
        auto value = -10.0f;

        for (auto _ : state)
        {
            // A new value each time, as after a real move.
            state.PauseTiming();
            value = value == -10.0f ? -10.5f : -10.0f;
            hardware.setVolumeDb (hardware.getInterfaceId(), vtr4::AudioSide::output, 1, value);
            fixture.drainDeviceEvents();
            state.ResumeTiming();

            fixture.panel->timerCallback (MainComponent::readBackTimer);
        }
    }

    //==============================================================================
    void loopbackDialogResized (benchmark::State& state)
    {
        juce::ScopedJuceInitialiser_GUI gui;
        PatchwayLoopbackDialog dialog;
        dialog.setSize ((int) state.range (0), (int) state.range (1));

        for (auto _ : state)
        {
            dialog.resized();
            benchmark::DoNotOptimize (&dialog);
        }
    }
} // namespace

BENCHMARK (panelResized)->Args ({ 452, 580 })->Args ({ 316, 405 })->Args ({ 226, 290 })->Unit (benchmark::kMillisecond);
BENCHMARK (panelCornerDrag)->Args ({ 452, 580 })->Args ({ 316, 405 })->Unit (benchmark::kMillisecond);
BENCHMARK (panelCornerDragScaled)->Args ({ 452, 580, 200 })->Args ({ 316, 405, 200 })->Args ({ 452, 580, 150 })->Unit (benchmark::kMillisecond);
BENCHMARK (faderWrite)->Iterations (2000)->Unit (benchmark::kMicrosecond);
BENCHMARK (devicePropertyChanged)->Unit (benchmark::kMicrosecond);
BENCHMARK (readBack)->Iterations (2000)->Unit (benchmark::kMicrosecond);
BENCHMARK (loopbackDialogResized)->Args ({ 314, 322 })->Args ({ 214, 229 })->Unit (benchmark::kMicrosecond);
