// The panel's menus and window commands.

#include "device/Diagnostics.h"
#include "panel/AudioSettingsLauncher.h"
#include "panel/MainComponent.h"
#include "platform/InterfaceSampleRates.h"

#include <iostream>

namespace
{
    // The rate menu offers every rate the interface runs at with its four
    // channels (32 kHz needs a format of two), as items 0x2100 onwards.
    template <typename Function>
    void forEachMenuSampleRate (Function&& function)
    {
        // The id advances only for a rate that is offered, so ids run without gaps: the third
        // offered rate is 0x2102. Building the menu and handling a choice both walk the list
        // through here, which is what makes an id mean the same rate in both.
        auto id = 0x2100;

        for (auto rate : vtr4::interfaceSampleRates)
            if (rate != vtr4::twoChannelOnlySampleRate)
                function (id++, rate);
    }

    // "44100  Hz", "176400 Hz": the numbers' ends line up.
    juce::String sampleRateText (double rate)
    {
        return juce::String ((int) rate).paddedRight (' ', 6) + " Hz";
    }
} // namespace

// The order matters: getMenuForIndex() picks its branch by a name's position in this list.
juce::StringArray MainComponent::getMenuBarNames()
{
    // On Linux the about box is offered from a fourth menu.
    return { "File", "Config", "Loopback", "Help" };
}

// Each call builds the menu afresh from the current state, so ticks and enabled items are as of
// that call. An index outside 0 to 3 gives an empty menu.
juce::PopupMenu MainComponent::getMenuForIndex (int topLevelMenuIndex, const juce::String&)
{
    juce::PopupMenu menu;

    if (topLevelMenuIndex == 0)
    {
        auto* window = getParentComponent();
        menu.addItem (alwaysOnTopItem, "Always on top", true, window != nullptr && window->isAlwaysOnTop());
        menu.addSeparator();
        menu.addItem (audioSettingsItem, "Audio Settings", true, false);
        menu.addSeparator();
        // Ctrl+Q quits, as on every desktop; the panel takes the key.
        juce::PopupMenu::Item close ("Close");
        close.itemID = closeItem;
        close.shortcutKeyDescription = "Ctrl+Q";
        menu.addItem (std::move (close));
    }
    else if (topLevelMenuIndex == 1)
    {
        menu.addItem (factoryDefaultsItem, "Factory Defaults", true, false);
        menu.addSeparator();

        // The device is asked again at each build. The tick needs an exact match, so a rate that
        // is not on offer leaves every item unticked.
        menuSampleRate = hw_getSampleRate();

        juce::PopupMenu rates;

        forEachMenuSampleRate ([&] (int id, double rate)
                               { rates.addItem (id, sampleRateText (rate), true, menuSampleRate == rate); });

        menu.addSubMenu ("Sample rate", rates, true);
        menu.addSeparator();
        menu.addItem (levelMetersItem, "Level meters", true, levelMetersOn);
    }
    else if (topLevelMenuIndex == 2)
    {
        // Only state 1 clears the tick; any other state, or having no dialog, shows it.
        const auto ticked = loopbackDialog == nullptr || loopbackDialog->getLoopbackState() != 1;
        menu.addItem (loopbackItem, "Loopback", isEnabled(), ticked);
        menu.addItem (loopbackResetItem, "Reset", isEnabled(), false);
    }
    else if (topLevelMenuIndex == 3)
    {
        menu.addItem (aboutItem, "About", true, false);
    }

    menuLookAndFeel->setColour (juce::PopupMenu::textColourId, menuTextColour);
    menuLookAndFeel->setColour (juce::PopupMenu::backgroundColourId, menuBackgroundColour);
    // The menu only refers to the look and feel, which this component keeps and which must outlive
    // the menu.
    menu.setLookAndFeel (menuLookAndFeel.get());
    return menu;
}

void MainComponent::menuBarActivated (bool) {}

void MainComponent::menuItemSelected (int menuItemID, int)
{
    switch (menuItemID)
    {
        case alwaysOnTopItem:
            if (auto* window = getParentComponent())
                window->setAlwaysOnTop (! window->isAlwaysOnTop());
            break;

        case audioSettingsItem:
            launchAudioSettings();
            break;

        case closeItem:
            // The application is asked to quit rather than ended here, so its own quit handling
            // runs.
            if (auto* app = juce::JUCEApplication::getInstance())
                app->systemRequestedQuit();
            break;

        case factoryDefaultsItem:
            setFactoryDefaults();
            break;

        case loopbackItem:
            showLoopbackDialog();
            break;

        case loopbackResetItem:
            if (loopbackDialog != nullptr)
            {
                // The button's listeners run before this returns, but only if the state changes:
                // with the upper button already on, just the repaint is left.
                loopbackDialog->upperButton.setToggleState (true, juce::sendNotificationSync);
                loopbackDialog->repaint();
            }
            break;

        case aboutItem:
            runAboutWindow();
            break;

        case levelMetersItem:
            // The flag is flipped first because the stored setting, the metering update and the
            // menu's tick all read the new value.
            levelMetersOn = ! levelMetersOn;
            appProperties.getUserSettings()->setValue (PanelSettings::levelMetersKey, levelMetersOn ? "1" : "0");
            updateLevelMetering();
            break;

        default:
            // Any id without a case of its own is looked up among the rates; one that matches none
            // changes no rate.
            forEachMenuSampleRate ([menuItemID] (int id, double rate)
                                   {
                                       if (id == menuItemID)
                                           hw_setSampleRateEx (rate); });
            break;
    }

    menuItemsChanged();
}

//==============================================================================
void MainComponent::launchAudioSettings()
{
    const auto launched = AudioSettingsLauncher::launch();

    if (vtr4::diagnosticsEnabled())
    {
        std::cerr << "Call Audio MIDI Setup: " << (launched ? "OK" : "not OK") << "\n";
        std::cerr.flush();
    }
}

// Picks the side of the panel with more room, the left on a tie. With a panel 452 wide, a dialog
// 300 wide and a monitor 1920 wide, a panel at 100 has 1368 right and -200 left, so the dialog
// goes to 552; at 1400 it has 68 and 1100, so it goes to 1100.
int MainComponent::loopbackDialogX (int panelScreenX, int panelWidth, int dialogWidth, int monitorWidth)
{
    auto rightRoom = monitorWidth - (panelScreenX + panelWidth);
    auto leftRoom = panelScreenX - dialogWidth;

    // A panel reaching past the monitor's width is taken to be on a second monitor of equal width
    // to the right. At 2000, the rooms -532 and 1700 become 1388 and -220, and the dialog goes to
    // 2452.
    if (rightRoom < 0)
    {
        rightRoom += monitorWidth;
        leftRoom -= monitorWidth;
    }

    return leftRoom < rightRoom ? panelScreenX + panelWidth : panelScreenX - dialogWidth;
}

void MainComponent::showLoopbackDialog()
{
    if (loopbackDialog == nullptr)
        return;

    // While a send is in flight the dialog shows the mode being sent.
    if (! IsLoopbackSendInFlight())
    {
        // Mode 0 is the lower button and mode 1 the upper; any other value leaves the buttons as
        // they are.
        if (loopbackMode == 0)
            loopbackDialog->lowerButton.setToggleState (true, juce::sendNotificationSync);
        else if (loopbackMode == 1)
            loopbackDialog->upperButton.setToggleState (true, juce::sendNotificationSync);
    }

    loopbackDialog->repaint();

    loopbackDialogWindow->setVisible (true);
    // The flag is saved before it is forced on, so that the window's own setting can be put back
    // once it is placed.
    const auto wasOnTop = loopbackDialogWindow->isAlwaysOnTop();
    loopbackDialogWindow->setAlwaysOnTop (true);

    const auto screen = getScreenPosition();
    const auto monitor = getParentMonitorArea();
    const auto x = loopbackDialogX (screen.x, getWidth(), loopbackDialogWindow->getWidth(), monitor.getWidth());
    loopbackDialogWindow->setBounds (x, screen.y, loopbackDialogWindow->getWidth(), loopbackDialogWindow->getHeight());

    loopbackDialogWindow->setAlwaysOnTop (wasOnTop);
}

void MainComponent::runAboutWindow()
{
    const auto bounds = getScreenBounds();
    aboutDialogWindow->setBounds (bounds.getX(), bounds.getY() + 50, aboutDialogWindow->getWidth(), aboutDialogWindow->getHeight());

    // The window was made without resizing. Asking again would make the
    // framework build a new native window on X11, which grows it by the frame.
    if (aboutDialogWindow->isResizable())
        aboutDialogWindow->setResizable (false, false);
    // This blocks until the window is dismissed, while messages, and so timers and repaints, are
    // still handled. The window is then hidden, not deleted, so it can be shown again.
    aboutDialogWindow->runModalLoop();
    aboutDialogWindow->setVisible (false);
}
