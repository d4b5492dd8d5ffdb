#pragma once

// The panel's settings file: where it lives, how it is read, and the care
// taken so that a damaged or unwritable file never costs the user a setting.

#include <juce_data_structures/juce_data_structures.h>

namespace PanelSettings
{
    constexpr const char* loopbackKey = "loopback";
    constexpr const char* windowPositionKey = "WindowPosition";
    constexpr const char* levelMetersKey = "levelMeters";

    juce::PropertiesFile::Options makeOptions();

    /** A file that exists but cannot be read would be overwritten by the next
        save; copy it aside first. Returns the copy, or an empty File. */
    juce::File preserveUnreadableFile (const juce::PropertiesFile& settings);

    /** The stored loopback mode, 0 or 1. Anything else (out of range, not a
        number) reads as 0 and is written back as 0. */
    int readLoopbackMode (juce::PropertiesFile& settings);

    /** Saves pending changes; a failure is reported on stderr. */
    bool saveReportingFailure (juce::PropertiesFile& settings);
} // namespace PanelSettings

/** Watches the settings file and reports on stderr when the delayed save
    could not write it (the framework's own save ignores failures). */
class SettingsSaveMonitor : private juce::ChangeListener,
                            private juce::Timer
{
public:
    explicit SettingsSaveMonitor (juce::PropertiesFile& settings);
    ~SettingsSaveMonitor() override;

    /** Writes what is pending now, reporting a failure. */
    bool flush();

private:
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void timerCallback() override;

    juce::PropertiesFile& settings;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SettingsSaveMonitor)
};
