// The cost of one level-meter tick as the panel's meters would pay it every
// 60 ms: the level update and a repaint of a 20 x 288 meter from its pictures.

#include "widgets/LevelMeter2.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
    void meterTick (benchmark::State& state)
    {
        juce::ScopedJuceInitialiser_GUI gui;

        LevelMeter2 meter;
        meter.stopTimer();
        meter.sourceImageOff = juce::Image (juce::Image::RGB, 20, 288, true);
        meter.sourceImageOn = juce::Image (juce::Image::RGB, 20, 288, true);
        meter.sourceImageOn.clear (meter.sourceImageOn.getBounds(), juce::Colours::green);
        meter.setSize (20, 288);
        meter.levelSource = new juce::int8 (0);

        juce::Image target (juce::Image::ARGB, 20, 288, true);
        juce::int8 reading = 0;

        for (auto _ : state)
        {
            // A reading that sweeps up and falls back exercises both branches.
            reading = static_cast<juce::int8> ((reading + 7) & 0x7f);
            *meter.levelSource = reading;
            meter.timerCallback();

            juce::Graphics g (target);
            meter.paintEntireComponent (g, false);
            benchmark::DoNotOptimize (target.getPixelData());
        }
    }
} // namespace

BENCHMARK (meterTick);
