#pragma once

// The main panel: a picture with live controls over it. It owns every
// control, both dialogs and their windows, the look-and-feels and the
// settings, and keeps the controls and the device in step.

#include "device/DeviceLayer.h"
#include "dialogs/AboutWindow.h"
#include "dialogs/BorderBoundsConstrainer.h"
#include "dialogs/FrameBorderTracker.h"
#include "dialogs/OnDemandDialogWindow.h"
#include "dialogs/PatchwayLoopbackDialog.h"
#include "panel/LevelMeterFeed.h"
#include "panel/PanelSettings.h"
#include "widgets/KeyboardFocusMark.h"
#include "widgets/LevelMeter2.h"
#include "widgets/OlvaSliderLookAndFeel2.h"
#include "widgets/OlvadBLabelLookAndFeel.h"
#include "widgets/PopupMenuLookandFeel.h"
#include "widgets/SliderStereoGroup2.h"

#include <juce_gui_basics/juce_gui_basics.h>

class MainComponent : public juce::Component,
                      public juce::Button::Listener,
                      public juce::MenuBarModel,
                      public juce::ChangeBroadcaster,
                      private juce::ActionListener,
                      public juce::MultiTimer,
                      public juce::Slider::Listener
{
public:
    MainComponent();
    ~MainComponent() override;

    void visibilityChanged() override {}
    void paint (juce::Graphics& g) override;
    void resized() override;

    /** Tab into the controls, F10 and Alt with a title's letter for the
        menus, and the shortcuts shown in them. */
    bool keyPressed (const juce::KeyPress& key) override;

    void buttonClicked (juce::Button* button) override;
    void timerCallback (int timerID) override;
    juce::StringArray getMenuBarNames() override;
    juce::PopupMenu getMenuForIndex (int topLevelMenuIndex, const juce::String& menuName) override;
    void menuBarActivated (bool isActive) override;
    void sliderValueChanged (juce::Slider* slider) override;
    void menuItemSelected (int menuItemID, int topLevelMenuIndex) override;

    void enabledButtons (bool enabled);

    /** Hides, as for an absent device, the faders of a side whose volume has
        no decibel scale (the device says it has no dB volume there). */
    void hideFadersWithoutDecibels();
    void savedWindowPosition (juce::String state);
    void setFactoryDefaults();

    /** Measures the levels while the meters are on, the interface is there
        and the window is on the screen (shown, not minimised); else nothing
        is captured. */
    void updateLevelMetering();
    bool areLevelMetersOn() const { return levelMetersOn; }
    const LevelMeterFeed& getLevelMeterFeed() const { return *meterFeed; }

    /** The device layer's event function; owner is the panel. */
    static void OnApiCallback (void* owner, void* data, OLVA_CallbackEvent event);

    /** Where the loopback dialog goes beside the panel: on the side with
        more room, the left one when the room is equal. */
    static int loopbackDialogX (int panelScreenX, int panelWidth, int dialogWidth, int monitorWidth);

    enum TimerIds
    {
        muteSettleTimer = 4096,
        readBackTimer = 4100,
        pictureSourcesTimer = 4101
    };

    enum MenuItemIds
    {
        alwaysOnTopItem = 0x2000,
        audioSettingsItem = 0x2001,
        closeItem = 0x2002,
        factoryDefaultsItem = 0x2003,
        loopbackItem = 0x2005,
        aboutItem = 0x2006,
        levelMetersItem = 0x2007,
        firstSampleRateItem = 0x2100,
        lastSampleRateItem = 0x2105,
        loopbackResetItem = 0x2402
    };

    //==============================================================================
    OlvadBLabelLookAndFeel dBLabelLookAndFeel;
    juce::ApplicationProperties appProperties;
    std::unique_ptr<juce::ImageButton> muteInButton, muteOutButton;
    std::unique_ptr<juce::Label> inLeftLabel, inRightLabel, outLeftLabel, outRightLabel;
    std::unique_ptr<SliderStereoGroup2> sliderInGroup, sliderOutGroup;
    std::unique_ptr<juce::Slider> inLeftSlider, inRightSlider, outLeftSlider, outRightSlider;
    std::unique_ptr<LevelMeter2> inLeftMeter, inRightMeter, outLeftMeter, outRightMeter;
    std::unique_ptr<juce::MenuBarComponent> menuBar;
    std::unique_ptr<PopupMenuLookandFeel> menuLookAndFeel;
    std::unique_ptr<juce::DialogWindow> loopbackDialogWindow;
    std::unique_ptr<PatchwayLoopbackDialog> loopbackDialog;
    std::unique_ptr<juce::DialogWindow> aboutDialogWindow;
    std::unique_ptr<AboutWindow> aboutComponent;
    int loopbackMode = 0;
    int menuBarHeight = 0;
    OlvaSliderLookAndFeel2 faderLookAndFeel;
    juce::Image panelOffImage;
    juce::Image panelOnImage;
    juce::Point<int> imageOrigin;
    bool readBackSuspended = false;
    bool noDecibelsNoticeGiven = false;
    double backgroundWidth = 0.0;
    double backgroundHeight = 0.0;
    double menuSampleRate = 0.0;
    juce::Colour menuBackgroundColour;
    juce::Colour menuTextColour;
    std::unique_ptr<BorderBoundsConstrainer> loopbackWindowConstrainer;

private:
    void actionListenerCallback (const juce::String& message) override;

    void handleDeviceEvent (OLVA_CallbackEvent event);
    void readBackFromDevice();
    void setMuteButtonsFromDevice();
    void writeFader (juce::Slider* slider);
    void showLoopbackDialog();
    void sendLoopbackMode (int mode);
    void loopbackSendFinished (int mode, IOReturnCode status);
    void followDeviceLoopbackMode();
    void showLoopbackMode();
    void runAboutWindow();
    void refreshLoopbackFrameBorder();
    void launchAudioSettings();
    void setupMuteButtonImages (juce::ImageButton& button);
    void setupMeterImages();
    void ensurePictureSources (int resolution);
    void preparePanelPictures (double scale);
    void setUpKeyboardAndAccessibility();
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    // The two pictures at full size, from which every size is rescaled: kept
    // around resizes (a corner drag rescales on every step) and let go a
    // moment after the last one, as they take 1.5 MB (6 MB at 2x).
    juce::Image panelOffSource, panelOnSource;
    int sourcesResolution = 1;

    // The display scale panelOffImage and panelOnImage were made for: at 1
    // they have the picture area's logical size, at any other scale its
    // physical size, drawn over the logical area pixel for pixel.
    double pictureScale = 1.0;

    std::unique_ptr<FrameBorderTracker> loopbackFrameTracker;

    // The mode clicked while a send was in flight, to be sent next; -1 for none.
    int loopbackModeWanted = -1;
    std::unique_ptr<SettingsSaveMonitor> settingsMonitor;

    std::unique_ptr<LevelMeterFeed> meterFeed;
    bool levelMetersOn = true;

    // Hears the window shown, hidden, minimised and restored.
    struct ShowingWatcher final : juce::ComponentMovementWatcher
    {
        explicit ShowingWatcher (MainComponent& p) : juce::ComponentMovementWatcher (&p),
                                                     panel (p) {}
        void componentMovedOrResized (bool, bool) override {}
        void componentPeerChanged() override { panel.updateLevelMetering(); }
        void componentVisibilityChanged() override { panel.updateLevelMetering(); }
        MainComponent& panel;
    };

    std::unique_ptr<ShowingWatcher> showingWatcher;
    KeyboardFocusMark::PointerWatcher pointerWatcher;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
