#pragma once

// The loopback routing dialog: a picture of the routing diagram with one button
// per loopback mode, and green cables drawn for the selected mode.

#include "dialogs/LoopBackConnectionPath.h"
#include "widgets/KeyboardFocusMark.h"
#include "widgets/PictureButton.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

class PatchwayLoopbackDialog : public juce::Component,
                               private juce::Button::Listener,
                               private juce::ComponentListener,
                               public juce::ActionBroadcaster
{
public:
    /** Posted to the action listeners on every click of either button. */
    static constexpr const char* updateMessage = "loopback_update";

    /** always: the pictures are held from the start, as a standalone
        component needs them. onlyOnScreen: they are made when the dialog
        comes on the screen and let go as soon as it leaves it (about 0.6 MB
        at the native size), for an owner that keeps it hidden nearly all
        the time. */
    enum class Pictures
    {
        always,
        onlyOnScreen
    };

    explicit PatchwayLoopbackDialog (Pictures pictures = Pictures::always);
    ~PatchwayLoopbackDialog() override;

    /** The routing picture's own size, at which the dialog starts. */
    static constexpr int nativeWidth = 314;
    static constexpr int nativeHeight = 322;

    void paint (juce::Graphics& g) override;
    void paintOverChildren (juce::Graphics& g) override;
    void resized() override;
    void visibilityChanged() override;
    void parentHierarchyChanged() override;

    void initConnectionPaths();

    /** 0 while the lower button is on, 1 while the upper one is, -1 for neither. */
    int getLoopbackState() const;

    /** Lights the button of a mode (0 or 1) without posting anything, as when
        the device kept another mode than the one clicked. */
    void showLoopbackState (int state);

    /** Radius of the cable-end dots, and the cable thickness, at a dialog width. */
    static float getDotRadius (int width);
    static float getCableThickness (int width);

    const std::array<juce::Point<float>, 2>& getRecordingDots() const noexcept { return recordingDots; }
    const std::array<juce::Point<float>, 2>& getHardwareDots() const noexcept { return hardwareDots; }
    const std::array<juce::Point<float>, 2>& getVirtualDots() const noexcept { return virtualDots; }
    const std::array<juce::Point<float>, 2>& getHardwareCurveControls() const noexcept { return hardwareCurveControls; }
    const std::array<juce::Point<float>, 2>& getVirtualCurveControls() const noexcept { return virtualCurveControls; }

private:
    struct EmbeddedPicture
    {
        const char* data = nullptr;
        int size = 0;
    };

    void buttonClicked (juce::Button* button) override;
    void preparePictures();
    void preparePictures (double scale);
    void dropPictures();
    void showingChanged();
    void componentVisibilityChanged (juce::Component&) override;
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    const bool picturesOnlyOnScreen;
    // The window holding the dialog, whose hiding takes the dialog off the
    // screen without telling it.
    juce::Component::SafePointer<juce::Component> watchedWindow;

    bool pathsInitialised = false;
    juce::OwnedArray<LoopBackConnectionPath> hardwarePaths;
    juce::OwnedArray<LoopBackConnectionPath> virtualPaths;

    std::array<juce::Point<float>, 2> recordingDotsRel;
    std::array<juce::Point<float>, 2> hardwareDotsRel;
    std::array<juce::Point<float>, 2> virtualDotsRel;
    juce::Rectangle<float> upperButtonRel;
    juce::Rectangle<float> lowerButtonRel;

    std::array<juce::Point<float>, 2> recordingDots;
    std::array<juce::Point<float>, 2> hardwareDots;
    std::array<juce::Point<float>, 2> virtualDots;
    std::array<juce::Point<float>, 2> hardwareCurveControls;
    std::array<juce::Point<float>, 2> virtualCurveControls;

public:
    // The panel switches these from its menu commands and its factory reset.
    PictureButton upperButton { {}, PictureButton::Kind::choice }; // loopback mode 1: hardware playback 1 and 2
    PictureButton lowerButton { {}, PictureButton::Kind::choice }; // loopback mode 0: virtual playback 3 and 4

private:
    juce::Image backgroundImage;
    juce::Image litImage;
    EmbeddedPicture backgroundData, backgroundData2x;
    EmbeddedPicture litData, litData2x;
    // The display scale the pictures were made for: at 1 they have the
    // dialog's logical size, at any other its physical size.
    double pictureScale = 1.0;
    juce::Colour connectionColour { juce::Colours::green };
    KeyboardFocusMark::PointerWatcher pointerWatcher;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PatchwayLoopbackDialog)
};
