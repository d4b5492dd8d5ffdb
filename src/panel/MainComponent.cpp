#include "panel/MainComponent.h"

#include "OLVABIN.h"
#include "panel/PicturePreloader.h"
#include "widgets/DisplayScale.h"
#include "widgets/PictureButton.h"
#include "widgets/ReadOutLabel.h"

namespace
{
    // The panel registers the manager's key mappings and watches it from the
    // menu model; no command is ever registered with it.
    std::unique_ptr<juce::ApplicationCommandManager> applicationCommandManager;

    // Ratios of a fader group, shared by both groups.
    constexpr float groupRightSliderX = 17.0f / 28.0f;
    constexpr float groupSliderWidth = 11.0f / 28.0f;
    constexpr float groupKnobWidth = 11.0f / 28.0f;
    constexpr float groupKnobHeight = 33.0f / 328.0f;
} // namespace

//==============================================================================
MainComponent::MainComponent()
{
    // Decoded beside the font scan that the menu bar's first measure causes.
    // Not through the framework's image cache: it checks every two seconds
    // for pictures to drop for as long as it holds any, and these are held
    // for the panel's life or let go by the panel itself. The panel's pair
    // at the resolution of the display the window opens on (at its largest:
    // the first layout changes them if the window is smaller).
    const auto openingResolution = DisplayScale::pictureResolutionFor (DisplayScale::of (*this), 452, 452);
    const auto highResolution = openingResolution > 1;
    PicturePreloader pictures ({ { highResolution ? OLVABIN::panel_off_2x_png : OLVABIN::panel_off_png,
                                   highResolution ? OLVABIN::panel_off_2x_pngSize : OLVABIN::panel_off_pngSize },
                                 { highResolution ? OLVABIN::panel_on_2x_png : OLVABIN::panel_on_png,
                                   highResolution ? OLVABIN::panel_on_2x_pngSize : OLVABIN::panel_on_pngSize },
                                 { OLVABIN::knob_png, OLVABIN::knob_pngSize },
                                 { OLVABIN::knob_highlight_png, OLVABIN::knob_highlight_pngSize } });

    muteInButton = std::make_unique<PictureButton> ("MuteIn", PictureButton::Kind::toggle);
    muteOutButton = std::make_unique<PictureButton> ("MuteOut", PictureButton::Kind::toggle);
    inLeftLabel = std::make_unique<ReadOutLabel>();
    inRightLabel = std::make_unique<ReadOutLabel>();
    outLeftLabel = std::make_unique<ReadOutLabel>();
    outRightLabel = std::make_unique<ReadOutLabel>();
    inLeftSlider = std::make_unique<juce::Slider>();
    inRightSlider = std::make_unique<juce::Slider>();
    outLeftSlider = std::make_unique<juce::Slider>();
    outRightSlider = std::make_unique<juce::Slider>();
    inLeftMeter = std::make_unique<LevelMeter2>();
    inRightMeter = std::make_unique<LevelMeter2>();
    outLeftMeter = std::make_unique<LevelMeter2>();
    outRightMeter = std::make_unique<LevelMeter2>();

    // One timer steps all four, and only while one of them shows a level.
    for (auto* meter : { inLeftMeter.get(), inRightMeter.get(), outLeftMeter.get(), outRightMeter.get() })
        meter->stopTimer();

    meterFeed = std::make_unique<LevelMeterFeed> (std::array<LevelMeter2*, 4> { inLeftMeter.get(), inRightMeter.get(), outLeftMeter.get(), outRightMeter.get() });

    // The bar gets its look-and-feel before its model, so that its first
    // measure of the titles is already in the font they are drawn in.
    menuLookAndFeel = std::make_unique<PopupMenuLookandFeel>();
    menuBar = std::make_unique<juce::MenuBarComponent>();
    menuBar->setLookAndFeel (menuLookAndFeel.get());
    menuBar->setModel (this);

    appProperties.setStorageParameters (PanelSettings::makeOptions());
    auto& settings = *appProperties.getUserSettings();
    PanelSettings::preserveUnreadableFile (settings);
    settingsMonitor = std::make_unique<SettingsSaveMonitor> (settings);

    loopbackMode = PanelSettings::readLoopbackMode (settings);
    // Off only when the user turned them off; anything else in the file reads as on.
    levelMetersOn = settings.getValue (PanelSettings::levelMetersKey) != "0";

    if (applicationCommandManager == nullptr)
        applicationCommandManager = std::make_unique<juce::ApplicationCommandManager>();

    addKeyListener (applicationCommandManager->getKeyMappings());
    setApplicationCommandManagerToWatch (applicationCommandManager.get());

    readBackSuspended = false;

    // Linux has no system-wide menu bar: the menus live in a strip at the top
    // of the panel, drawn by the menu look-and-feel, with the panel as model.
    addAndMakeVisible (*menuBar);
    menuBackgroundColour = juce::Colours::lightgrey;
    menuTextColour = juce::Colours::black;
    menuBarHeight = menuLookAndFeel->getDefaultMenuBarHeight();

    OpenUSBControlChannel();

    const auto decoded = pictures.take();
    panelOffSource = decoded[0];
    panelOnSource = decoded[1];
    sourcesResolution = openingResolution;

    panelOffImage = panelOffSource;
    panelOnImage = panelOnSource;
    pictureScale = (double) openingResolution;
    imageOrigin = { 0, menuBarHeight };

    // The loopback dialog in its hidden window, with its pictures only while
    // it is shown.
    loopbackDialog = std::make_unique<PatchwayLoopbackDialog> (PatchwayLoopbackDialog::Pictures::onlyOnScreen);
    loopbackDialog->addActionListener (this);

    // Both dialog windows get a native window only while they are shown.
    // Kept on the desktop while hidden, each would run a display-rate timer;
    // and on X11 the framework maps a native window each time it rebuilds it
    // (native title bar, resizability, constrainer), hidden or not, so the
    // settings below would put them on the screen at start-up.
    loopbackDialogWindow = std::make_unique<OnDemandDialogWindow> ("Loopback", juce::Colours::lightgrey, true, loopbackDialog.get(), true);
    loopbackDialogWindow->setResizable (true, false);

    loopbackWindowConstrainer = std::make_unique<BorderBoundsConstrainer>();
    loopbackDialogWindow->setConstrainer (loopbackWindowConstrainer.get());
    constexpr auto loopbackWidth = PatchwayLoopbackDialog::nativeWidth;
    constexpr auto loopbackHeight = PatchwayLoopbackDialog::nativeHeight;
    loopbackWindowConstrainer->setFixedAspectRatio ((float) loopbackWidth / (float) loopbackHeight);
    loopbackDialogWindow->setSize (loopbackWidth, loopbackHeight);
    loopbackWindowConstrainer->setSizeLimits (214, 229, loopbackWidth, loopbackHeight);
    loopbackFrameTracker = std::make_unique<FrameBorderTracker> (*loopbackDialogWindow, *loopbackWindowConstrainer);

    // The about window, also hidden until asked for.
    const auto versionText = juce::String ("VT-R4") + " v"
                             + (juce::JUCEApplication::getInstance() != nullptr
                                    ? juce::JUCEApplication::getInstance()->getApplicationVersion()
                                    : juce::String (VTR4_VERSION));
    aboutComponent = std::make_unique<AboutWindow> (versionText);
    aboutDialogWindow = std::make_unique<OnDemandDialogWindow> ("About VT-R4", juce::Colours::lightgrey, true, aboutComponent.get(), false);

    // The layout size: the 1x picture's.
    backgroundWidth = panelOffImage.getWidth() / openingResolution;
    backgroundHeight = panelOffImage.getHeight() / openingResolution;

    for (auto* button : { muteOutButton.get(), muteInButton.get() })
    {
        button->setClickingTogglesState (true);
        addAndMakeVisible (button);
        button->addListener (this);
        button->setEnabled (true);
    }

    const auto& knob = decoded[2];
    const auto& knobHighlight = decoded[3];

    for (const auto index : { 0u, 3u, 6u, 1u, 4u, 7u, 2u, 5u, 8u })
        faderLookAndFeel.knobSourceImages[index] = index >= 6u ? knobHighlight : knob;

    // Decoded when a fader is first painted at a scale above 1 (a few KB).
    faderLookAndFeel.loadHighResolutionSource = [] (size_t slot)
    {
        return slot >= 6u ? juce::ImageFileFormat::loadFrom (OLVABIN::knob_highlight_2x_png, (size_t) OLVABIN::knob_highlight_2x_pngSize)
                          : juce::ImageFileFormat::loadFrom (OLVABIN::knob_2x_png, (size_t) OLVABIN::knob_2x_pngSize);
    };

    faderLookAndFeel.resizeKnobImages (22.0, 33.0);

    const auto setUpFader = [this] (juce::Slider& fader)
    {
        fader.setSliderStyle (juce::Slider::LinearVertical);
        fader.setTextBoxStyle (juce::Slider::NoTextBox, true, 0, 0);
        fader.setRange (-60.0, 0.0, 0.5);
        addAndMakeVisible (fader);
        fader.setEnabled (true);
        fader.setLookAndFeel (&faderLookAndFeel);
        fader.addListener (this);
        fader.setScrollWheelEnabled (true);
        fader.setSliderSnapsToMousePosition (false);
    };

    setUpFader (*inLeftSlider);
    setUpFader (*inRightSlider);
    sliderInGroup = std::make_unique<SliderStereoGroup2> ("sliderInGroup", inLeftSlider.get(), inRightSlider.get(), groupRightSliderX, groupSliderWidth, groupKnobWidth, groupKnobHeight, &faderLookAndFeel);
    addAndMakeVisible (*sliderInGroup);

    setUpFader (*outLeftSlider);
    setUpFader (*outRightSlider);
    sliderOutGroup = std::make_unique<SliderStereoGroup2> ("sliderOutGroup", outLeftSlider.get(), outRightSlider.get(), groupRightSliderX, groupSliderWidth, groupKnobWidth, groupKnobHeight, &faderLookAndFeel);
    addAndMakeVisible (*sliderOutGroup);

    setSize ((int) backgroundWidth, (int) (menuBarHeight + backgroundHeight));

    for (auto* label : { outRightLabel.get(), outLeftLabel.get(), inRightLabel.get(), inLeftLabel.get() })
        addAndMakeVisible (label);

    for (auto* meter : { inLeftMeter.get(), inRightMeter.get(), outLeftMeter.get(), outRightMeter.get() })
        addChildComponent (meter);

    for (auto* label : { inLeftLabel.get(), inRightLabel.get(), outLeftLabel.get(), outRightLabel.get() })
    {
        label->setText ("", juce::dontSendNotification);
        label->setLookAndFeel (&dBLabelLookAndFeel);
        label->setJustificationType (juce::Justification::centredRight);
        // Dark text on the picture's light read-out fields.
        label->setColour (juce::Label::textColourId, juce::Colour (0xff1b1f24));
    }

    setUpKeyboardAndAccessibility();
    enabledButtons (false);

    mydeviceStruct.owner = this;
    mydeviceStruct.vendorID = 0x17C8;
    mydeviceStruct.productID = 0x700F;
    mydeviceStruct.productIDAlt1 = 0;
    mydeviceStruct.productIDAlt2 = 0;
    mydeviceStruct.usbProductName = "Vantrel R4";
    mydeviceStruct.audioDeviceName = "Vantrel R4";
    mydeviceStruct.vendorName = "Vantrel";
    mydeviceStruct.callback = &MainComponent::OnApiCallback;
    RegisterDeviceNotifications();

    resized();
    showingWatcher = std::make_unique<ShowingWatcher> (*this);
}

MainComponent::~MainComponent()
{
    // Nothing from the device layer may reach the panel once it starts to go.
    UnregisterDeviceOwner();
    showingWatcher.reset();
    meterFeed->stop();
    CloseUSBControlChannel();
    removeMouseListener (&pointerWatcher);

    menuBar->setLookAndFeel (nullptr);
    juce::PopupMenu::dismissAllActiveMenus();
    menuBar.reset();

    sliderInGroup.reset();
    sliderOutGroup.reset();
    inLeftSlider.reset();
    inRightSlider.reset();
    outLeftSlider.reset();
    outRightSlider.reset();
    aboutComponent.reset();
    aboutDialogWindow.reset();

    meterFeed.reset();

    for (auto* meter : { inLeftMeter.get(), inRightMeter.get(), outLeftMeter.get(), outRightMeter.get() })
    {
        meter->levelSource = nullptr;
        meter->displayLevel = 0;
    }

    inLeftMeter.reset();
    inRightMeter.reset();
    outLeftMeter.reset();
    outRightMeter.reset();

    removeKeyListener (applicationCommandManager->getKeyMappings());
    setApplicationCommandManagerToWatch (nullptr);
    applicationCommandManager.reset();

    // The dialog goes before its window (which then finds its content gone),
    // and the window lets go of its constrainer before that is destroyed.
    loopbackFrameTracker.reset();
    // Taken off the screen first: letting go of the constrainer rebuilds and
    // maps the native window, which would flash up as the panel closes.
    loopbackDialogWindow->removeFromDesktop();
    loopbackDialogWindow->setConstrainer (nullptr);

    settingsMonitor->flush();
}

//==============================================================================
void MainComponent::enabledButtons (bool enabled)
{
    const std::initializer_list<juce::Component*> controls {
        muteOutButton.get(),
        muteInButton.get(),
        inLeftLabel.get(),
        inRightLabel.get(),
        outLeftLabel.get(),
        outRightLabel.get(),
        sliderInGroup.get(),
        sliderOutGroup.get(),
        outLeftMeter.get(),
        outRightMeter.get(),
        inLeftMeter.get(),
        inRightMeter.get()
    };

    for (auto* control : controls)
    {
        if (control == nullptr)
            continue;

        control->setEnabled (enabled);
        control->setVisible (enabled);
    }

    if (enabled)
        return;

    // Hiding the about window also ends its modal loop if it runs.
    if (aboutDialogWindow != nullptr)
        aboutDialogWindow->setVisible (false);

    // The bytes the meters read are the feed's.
    if (meterFeed != nullptr)
        meterFeed->stop();

    for (auto* meter : { inLeftMeter.get(), inRightMeter.get(), outLeftMeter.get(), outRightMeter.get() })
    {
        meter->levelSource = nullptr;
        meter->displayLevel = 0;
    }
}

void MainComponent::updateLevelMetering()
{
    if (meterFeed == nullptr)
        return;

    // isShowing() is false while the window is hidden or minimised.
    const AudioObjectID input = gInAudioObjectID, output = gOutAudioObjectID;

    if (levelMetersOn && (input != 0 || output != 0) && isShowing())
        meterFeed->start (input, output);
    else
        meterFeed->stop();
}

void MainComponent::savedWindowPosition (juce::String state)
{
    appProperties.getUserSettings()->setValue (PanelSettings::windowPositionKey, state);
}
