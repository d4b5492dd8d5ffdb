// Keeping the controls and the device in step: what the user does is written
// at once; what changes elsewhere comes back as an event and is read back.

#include "panel/MainComponent.h"

#include "platform/UserNotice.h"

#include <array>
#include <optional>

namespace
{
    AudioObjectPropertyAddress address (AudioObjectPropertySelector selector, AudioObjectPropertyScope scope, UInt32 element)
    {
        return { selector, scope, element };
    }

    // Nothing when the read fails: a value that could not be read is never
    // shown or written back as if it had been.
    std::optional<Float32> readVolume (AudioObjectID object, AudioObjectPropertyScope scope, UInt32 channel)
    {
        Float32 value = 0.0f;
        UInt32 size = sizeof (value);
        const auto a = address (kAudioDevicePropertyVolumeDecibels, scope, channel);

        if (AudioObjectGetPropertyData (object, &a, 0, nullptr, &size, &value) != kAudioHardwareNoError)
            return {};

        return value;
    }

    void writeVolume (AudioObjectID object, AudioObjectPropertyScope scope, UInt32 channel, Float32 value)
    {
        const auto a = address (kAudioDevicePropertyVolumeDecibels, scope, channel);
        AudioObjectSetPropertyData (object, &a, 0, nullptr, sizeof (value), &value);
    }

    // A mute that cannot be read counts as not muted.
    bool readMuted (AudioObjectID object, AudioObjectPropertyScope scope)
    {
        UInt32 left = 0, right = 0;
        UInt32 size = sizeof (UInt32);
        const auto a1 = address (kAudioDevicePropertyMute, scope, 1);
        AudioObjectGetPropertyData (object, &a1, 0, nullptr, &size, &left);
        size = sizeof (UInt32);
        const auto a2 = address (kAudioDevicePropertyMute, scope, 2);
        AudioObjectGetPropertyData (object, &a2, 0, nullptr, &size, &right);
        return left != 0 || right != 0;
    }

    void writeMute (AudioObjectID object, AudioObjectPropertyScope scope, UInt32 value)
    {
        for (UInt32 channel = 1; channel <= 2; ++channel)
        {
            const auto a = address (kAudioDevicePropertyMute, scope, channel);
            AudioObjectSetPropertyData (object, &a, 0, nullptr, sizeof (value), &value);
        }
    }

    // The device has no dB volume on this side (a card whose volume controls
    // have no decibel scale), as opposed to a read that failed.
    bool hasNoDecibelVolume (AudioObjectID object, AudioObjectPropertyScope scope)
    {
        for (UInt32 channel = 1; channel <= 2; ++channel)
        {
            UInt32 size = 0;
            const auto a = address (kAudioDevicePropertyVolumeDecibels, scope, channel);

            if (AudioObjectGetPropertyDataSize (object, &a, 0, nullptr, &size) != kAudioHardwareUnknownPropertyError)
                return false;
        }

        return true;
    }

    juce::String readOutText (double value)
    {
        return juce::String (value) + " dB";
    }

    // The four faders and the device channel each shows, in the order they
    // are read and written.
    struct FaderChannel
    {
        std::unique_ptr<juce::Slider> MainComponent::*fader;
        std::unique_ptr<juce::Label> MainComponent::*readOut;
        const std::atomic<AudioObjectID>* objectId;
        AudioObjectPropertyScope scope;
        UInt32 element;

        AudioObjectID object() const { return *objectId; }
    };

    const std::array<FaderChannel, 4>& faderChannels()
    {
        static const std::array<FaderChannel, 4> channels { {
            { &MainComponent::inLeftSlider, &MainComponent::inLeftLabel, &gInAudioObjectID, kAudioObjectPropertyScopeInput, 1 },
            { &MainComponent::inRightSlider, &MainComponent::inRightLabel, &gInAudioObjectID, kAudioObjectPropertyScopeInput, 2 },
            { &MainComponent::outLeftSlider, &MainComponent::outLeftLabel, &gOutAudioObjectID, kAudioObjectPropertyScopeOutput, 1 },
            { &MainComponent::outRightSlider, &MainComponent::outRightLabel, &gOutAudioObjectID, kAudioObjectPropertyScopeOutput, 2 },
        } };
        return channels;
    }
} // namespace

//==============================================================================
void MainComponent::OnApiCallback (void* owner, void*, OLVA_CallbackEvent event)
{
    if (owner == nullptr)
        return;

    // Property changes arrive on the platform's notification thread.
    const juce::MessageManagerLock lock;
    static_cast<MainComponent*> (owner)->handleDeviceEvent (event);
}

void MainComponent::handleDeviceEvent (OLVA_CallbackEvent event)
{
    switch (event)
    {
        case DevicePropertyChanged:
            startTimer (readBackTimer, 50);
            break;

        case DeviceRemoved:
            enabledButtons (false);
            gInAudioObjectID = 0;
            gOutAudioObjectID = 0;
            break;

        case DeviceArrived:
        {
            // A channel whose volume could not be read keeps its fader's last
            // known value, and nothing is written to it below.
            std::array<bool, 4> known { false, false, false, false };

            if (! readBackSuspended)
            {
                for (size_t i = 0; i < faderChannels().size(); ++i)
                {
                    const auto& channel = faderChannels()[i];

                    if (const auto value = readVolume (channel.object(), channel.scope, channel.element))
                    {
                        (this->*channel.fader)->setValue (*value, juce::dontSendNotification);
                        known[i] = true;
                    }
                }

                // A failed read gives no rate; 0 Hz is not passed on.
                if (const auto rate = hw_getSampleRate(); rate > 0.0)
                    hw_setSampleRateEx (rate);
            }
            else
            {
                // Nothing read: the faders hold the values last known.
                known.fill (true);
            }

            // Enabled mute buttons mean the controls were already on: an
            // arrival without a removal before it. (Not the fader groups: a
            // side without dB has its faders off while the device is there.)
            // The faders' values go back to the device, which also unmutes a
            // direction whose button is on.
            if (muteOutButton->isEnabled() && muteInButton->isEnabled())
                for (size_t i = 0; i < faderChannels().size(); ++i)
                    if (known[i])
                        writeFader ((this->*faderChannels()[i].fader).get());

            setMuteButtonsFromDevice();
            enabledButtons (true);
            hideFadersWithoutDecibels();
            updateLevelMetering();
            menuItemsChanged();
            startTimer (readBackTimer, 200);
            repaint();
            break;
        }

        case SystemWillSleep:
        case SystemWillPowerOn:
        case SystemHasPoweredOn:
        default:
            break;
    }
}

void MainComponent::hideFadersWithoutDecibels()
{
    struct Side
    {
        AudioObjectID object;
        AudioObjectPropertyScope scope;
        std::initializer_list<juce::Component*> faders;
        const char* name;
    };

    const Side sides[] = {
        { gInAudioObjectID, kAudioObjectPropertyScopeInput, { sliderInGroup.get(), inLeftLabel.get(), inRightLabel.get() }, "input" },
        { gOutAudioObjectID, kAudioObjectPropertyScopeOutput, { sliderOutGroup.get(), outLeftLabel.get(), outRightLabel.get() }, "output" },
    };

    juce::StringArray without;

    for (const auto& side : sides)
    {
        if (! hasNoDecibelVolume (side.object, side.scope))
            continue;

        for (auto* control : side.faders)
        {
            control->setEnabled (false);
            control->setVisible (false);
        }

        without.add (side.name);
    }

    if (without.isEmpty() || noDecibelsNoticeGiven)
        return;

    noDecibelsNoticeGiven = true;
    vtr4::tellUser ("Volume",
                    "The interface's " + without.joinIntoString (" and ")
                        + " volume has no decibel scale, so the panel cannot set it: its faders are off. "
                          "The mute buttons still work.");
}

void MainComponent::setMuteButtonsFromDevice()
{
    muteInButton->setToggleState (readMuted (gInAudioObjectID, kAudioObjectPropertyScopeInput),
                                  juce::dontSendNotification);
    muteOutButton->setToggleState (readMuted (gOutAudioObjectID, kAudioObjectPropertyScopeOutput),
                                   juce::dontSendNotification);
}

void MainComponent::readBackFromDevice()
{
    stopTimer (readBackTimer);
    followDeviceLoopbackMode();

    if (readBackSuspended)
        return;

    std::array<std::optional<Float32>, 4> values;

    for (size_t i = 0; i < faderChannels().size(); ++i)
        values[i] = readVolume (faderChannels()[i].object(), faderChannels()[i].scope, faderChannels()[i].element);

    setMuteButtonsFromDevice();

    // The read-out shows the device's value itself; the fader shows it
    // limited to its range and grid. A channel that could not be read keeps
    // what it showed.
    for (size_t i = 0; i < faderChannels().size(); ++i)
    {
        if (! values[i].has_value())
            continue;

        const auto& channel = faderChannels()[i];
        (this->*channel.readOut)->setText (readOutText (*values[i]), juce::dontSendNotification);
        (this->*channel.fader)->setValue (*values[i], juce::dontSendNotification);
    }

    // The read-back already waited its delay: the new values go on screen
    // now rather than at the window's next display tick.
    if (auto* peer = getPeer())
        peer->performAnyPendingRepaintsNow();
}

void MainComponent::timerCallback (int timerID)
{
    if (timerID == muteSettleTimer)
    {
        stopTimer (muteSettleTimer);
        readBackSuspended = false;
    }
    else if (timerID == readBackTimer)
    {
        readBackFromDevice();
    }
    else if (timerID == pictureSourcesTimer)
    {
        stopTimer (pictureSourcesTimer);
        panelOffSource = {};
        panelOnSource = {};
    }
}

//==============================================================================
void MainComponent::sliderValueChanged (juce::Slider* slider)
{
    writeFader (slider);
}

void MainComponent::writeFader (juce::Slider* slider)
{
    struct Channel
    {
        juce::Slider* fader;
        AudioObjectID object;
        AudioObjectPropertyScope scope;
        UInt32 element;
        juce::Label* readOut;
        juce::ImageButton* mute;
    };

    const Channel channels[] = {
        { inLeftSlider.get(), gInAudioObjectID, kAudioObjectPropertyScopeInput, 1, inLeftLabel.get(), muteInButton.get() },
        { inRightSlider.get(), gInAudioObjectID, kAudioObjectPropertyScopeInput, 2, inRightLabel.get(), muteInButton.get() },
        { outLeftSlider.get(), gOutAudioObjectID, kAudioObjectPropertyScopeOutput, 1, outLeftLabel.get(), muteOutButton.get() },
        { outRightSlider.get(), gOutAudioObjectID, kAudioObjectPropertyScopeOutput, 2, outRightLabel.get(), muteOutButton.get() },
    };

    const auto text = readOutText (slider->getValue());

    for (const auto& channel : channels)
    {
        if (channel.fader != slider)
            continue;

        writeVolume (channel.object, channel.scope, channel.element, (Float32) slider->getValue());
        channel.readOut->setText (text, juce::dontSendNotification);

        // Moving a fader of a muted direction unmutes it on the device; the
        // button follows when the change comes back.
        if (channel.mute->getToggleState())
            writeMute (channel.object, channel.scope, 0);

        return;
    }
}

void MainComponent::buttonClicked (juce::Button* button)
{
    AudioObjectID object = 0;
    AudioObjectPropertyScope scope = 0;

    if (button == muteInButton.get())
    {
        object = gInAudioObjectID;
        scope = kAudioObjectPropertyScopeInput;
    }
    else if (button == muteOutButton.get())
    {
        object = gOutAudioObjectID;
        scope = kAudioObjectPropertyScopeOutput;
    }
    else
    {
        return;
    }

    // A read-back now would show the device before it settled.
    readBackSuspended = true;
    writeMute (object, scope, button->getToggleState() ? 1u : 0u);
    startTimer (muteSettleTimer, 50);
}

//==============================================================================
void MainComponent::actionListenerCallback (const juce::String& message)
{
    if (message == "loopback_update" && loopbackDialog != nullptr)
    {
        const auto state = loopbackDialog->getLoopbackState();

        if (state == 0 || state == 1)
            sendLoopbackMode (state);

        appProperties.getUserSettings()->setValue (PanelSettings::loopbackKey, loopbackMode);
        menuBar->sendLookAndFeelChange();
    }

    menuItemsChanged();
}

void MainComponent::sendLoopbackMode (int mode)
{
    // A click while a send is in flight is sent after it; only the last one
    // counts.
    if (IsLoopbackSendInFlight())
    {
        loopbackModeWanted = mode;
        return;
    }

    loopbackModeWanted = -1;
    ubs_hw_sendLoopbackModeAsync ((unsigned int) mode, [safeThis = juce::Component::SafePointer<MainComponent> (this)] (unsigned int sent, IOReturnCode status)
                                  {
                                      if (safeThis != nullptr)
                                          safeThis->loopbackSendFinished ((int) sent, status); });
}

void MainComponent::loopbackSendFinished (int mode, IOReturnCode status)
{
    if (status == 0)
    {
        loopbackMode = mode;
        // The file follows the device at once, even while clicks wait.
        appProperties.getUserSettings()->setValue (PanelSettings::loopbackKey, loopbackMode);
    }
    else
    {
        loopbackModeWanted = -1; // the channel is closed; the device keeps its mode
    }

    // Clicks queued behind a send often ask for what it just set.
    if (loopbackModeWanted == loopbackMode)
        loopbackModeWanted = -1;

    if (loopbackModeWanted >= 0)
    {
        sendLoopbackMode (loopbackModeWanted);
        return;
    }

    showLoopbackMode();
}

// The dialog, the menu and the file show the mode the device holds.
void MainComponent::showLoopbackMode()
{
    if (loopbackDialog != nullptr)
        loopbackDialog->showLoopbackState (loopbackMode);

    appProperties.getUserSettings()->setValue (PanelSettings::loopbackKey, loopbackMode);
    menuBar->sendLookAndFeelChange();
    menuItemsChanged();
}

// Where the driver holds the routing, another program may change it: the
// dialog, the menu and the file show what the device holds. A send in flight
// tells that itself when it ends.
void MainComponent::followDeviceLoopbackMode()
{
    const auto mode = hw_getLoopbackMode();

    if (! mode.has_value() || *mode == loopbackMode || IsLoopbackSendInFlight())
        return;

    loopbackMode = *mode;
    showLoopbackMode();
}

void MainComponent::setFactoryDefaults()
{
    writeMute (gOutAudioObjectID, kAudioObjectPropertyScopeOutput, 0);
    writeMute (gInAudioObjectID, kAudioObjectPropertyScopeInput, 0);

    hw_setSampleRateEx (48000.0);

    for (UInt32 channel = 1; channel <= 2; ++channel)
        writeVolume (gOutAudioObjectID, kAudioObjectPropertyScopeOutput, channel, 0.0f);

    for (UInt32 channel = 1; channel <= 2; ++channel)
        writeVolume (gInAudioObjectID, kAudioObjectPropertyScopeInput, channel, 0.0f);

    if (loopbackDialog != nullptr)
    {
        loopbackDialog->upperButton.setToggleState (true, juce::sendNotificationSync);
        loopbackDialog->repaint();
    }

    muteOutButton->setToggleState (readMuted (gOutAudioObjectID, kAudioObjectPropertyScopeOutput),
                                   juce::dontSendNotification);
    muteInButton->setToggleState (readMuted (gInAudioObjectID, kAudioObjectPropertyScopeInput),
                                  juce::dontSendNotification);

    for (auto* fader : { inLeftSlider.get(), inRightSlider.get(), outLeftSlider.get(), outRightSlider.get() })
        fader->setValue (0.0, juce::dontSendNotification);

    if (sliderInGroup->isEnabled() && sliderOutGroup->isEnabled())
    {
        writeFader (inLeftSlider.get());
        writeFader (inRightSlider.get());
        writeFader (outLeftSlider.get());
        writeFader (outRightSlider.get());
    }

    // The window's picture area goes to 316 wide in the picture's proportions;
    // the menu strip sits above it.
    if (auto* parent = getParentComponent())
    {
        const auto pictureHeight = (double) (getHeight() - menuBarHeight);
        const auto h = (int) (316.0 / ((double) getWidth() / pictureHeight));
        parent->centreWithSize (316, h + menuBarHeight);
    }
}
