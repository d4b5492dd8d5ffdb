#include "panel/MainComponent.h"

MainComponent::MainComponent()
{
    menuBar = std::make_unique<juce::MenuBarComponent> (this);
    appProperties.setStorageParameters (PanelSettings::makeOptions());
    PanelSettings::preserveUnreadableFile (*appProperties.getUserSettings());
    settingsMonitor = std::make_unique<SettingsSaveMonitor> (*appProperties.getUserSettings());

    addAndMakeVisible (*menuBar);
    menuBarHeight = getLookAndFeel().getDefaultMenuBarHeight();
    setSize (452, 580 + menuBarHeight);
}

MainComponent::~MainComponent()
{
    menuBar.reset();
    settingsMonitor->flush();
    settingsMonitor.reset();
}

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::darkslategrey);
}

void MainComponent::resized()
{
    menuBar->setBounds (0, 0, getWidth(), juce::jmin (getHeight(), menuBarHeight));
}

juce::StringArray MainComponent::getMenuBarNames() { return { "File", "Config", "Loopback", "Help" }; }
juce::PopupMenu MainComponent::getMenuForIndex (int, const juce::String&) { return {}; }
void MainComponent::menuItemSelected (int, int) {}

void MainComponent::enabledButtons (bool) {}

void MainComponent::savedWindowPosition (juce::String state)
{
    appProperties.getUserSettings()->setValue (PanelSettings::windowPositionKey, state);
}

void MainComponent::setFactoryDefaults()
{
    if (auto* parent = getParentComponent())
    {
        const auto pictureHeight = getHeight() - menuBarHeight;
        const auto h = (int) (316.0 / ((double) getWidth() / (double) pictureHeight));
        parent->centreWithSize (316, h + menuBarHeight);
    }
}
