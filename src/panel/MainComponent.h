#pragma once

// The main panel: a picture with live controls over it, the owner of every
// control, dialog and look-and-feel, of the settings, and of the device glue.

#include "panel/PanelSettings.h"

#include <juce_gui_basics/juce_gui_basics.h>

class MainComponent : public juce::Component,
                      public juce::MenuBarModel
{
public:
    MainComponent();
    ~MainComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    juce::StringArray getMenuBarNames() override;
    juce::PopupMenu getMenuForIndex (int topLevelMenuIndex, const juce::String& menuName) override;
    void menuItemSelected (int menuItemID, int topLevelMenuIndex) override;

    void enabledButtons (bool enabled);
    void savedWindowPosition (juce::String state);
    void setFactoryDefaults();

    juce::ApplicationProperties appProperties;
    int menuBarHeight = 0;

private:
    std::unique_ptr<juce::MenuBarComponent> menuBar;
    std::unique_ptr<SettingsSaveMonitor> settingsMonitor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
