#pragma once

// What the panel tests share: a private home and runtime folder, a fresh
// virtual hardware, the real panel (on the desktop in a document window when
// input or placement matters), the pointer as a user moves it, and a capture
// of the panel's diagnostics on standard error.

#include "DeviceTestSupport.h"
#include "unit/GuiTestSupport.h"
#include "unit/WidgetTestSupport.h"

#include "panel/MainComponent.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace vtr4::test
{

    /** Points HOME and XDG_RUNTIME_DIR at a new private folder for the test's
        life, so the settings file and the control socket are the test's own. */
    class ScopedTestHome
    {
    public:
        ScopedTestHome()
        {
            char pattern[] = "/tmp/vtr4-panel-test-XXXXXX";

            if (::mkdtemp (pattern) != nullptr)
                folder = pattern;

            remember ("HOME");
            remember ("XDG_RUNTIME_DIR");
            remember ("XDG_CONFIG_HOME");

            ::setenv ("HOME", folder.c_str(), 1);
            ::setenv ("XDG_RUNTIME_DIR", folder.c_str(), 1);
            ::unsetenv ("XDG_CONFIG_HOME");
        }

        ~ScopedTestHome()
        {
            for (const auto& [name, value] : saved)
            {
                if (value.has_value())
                    ::setenv (name.c_str(), value->c_str(), 1);
                else
                    ::unsetenv (name.c_str());
            }

            if (! folder.empty())
                juce::File (folder).deleteRecursively();
        }

        juce::File getFolder() const { return juce::File (folder); }

        juce::File getSettingsFile() const
        {
            return getFolder().getChildFile (".config/VT-R4 Panel/VT-R4 Panel.settings");
        }

    private:
        void remember (const char* name)
        {
            const auto* value = ::getenv (name);
            saved.emplace_back (name, value != nullptr ? std::optional<std::string> (value) : std::nullopt);
        }

        std::string folder;
        std::vector<std::pair<std::string, std::optional<std::string>>> saved;

        JUCE_DECLARE_NON_COPYABLE (ScopedTestHome)
    };

    /** Sends standard error to a file while it lives; text() reads what came. */
    class ScopedStderrCapture
    {
    public:
        ScopedStderrCapture()
        {
            std::cerr.flush();
            std::fflush (stderr);
            file = juce::File::createTempFile (".stderr");
            const auto fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            savedFd = ::dup (STDERR_FILENO);
            ::dup2 (fd, STDERR_FILENO);
            ::close (fd);
        }

        ~ScopedStderrCapture()
        {
            restore();
            file.deleteFile();
        }

        juce::String text()
        {
            std::cerr.flush();
            std::fflush (stderr);
            return file.loadFileAsString();
        }

        int countLines (const juce::String& line)
        {
            juce::StringArray lines;
            lines.addLines (text());
            int count = 0;

            for (const auto& l : lines)
                if (l == line)
                    ++count;

            return count;
        }

        void restore()
        {
            if (savedFd < 0)
                return;

            std::cerr.flush();
            std::fflush (stderr);
            ::dup2 (savedFd, STDERR_FILENO);
            ::close (savedFd);
            savedFd = -1;
        }

    private:
        juce::File file;
        int savedFd = -1;

        JUCE_DECLARE_NON_COPYABLE (ScopedStderrCapture)
    };

    /** The main window as the application makes it: native title bar, the
        panel as its content. A window manager never handles it, so what the
        tests do to it happens at once and stays put: with one, the framework's
        idea of a window's place changes while the manager frames and moves it,
        and a pointer gesture made meanwhile lands somewhere else. How the panel
        fares under a window manager is for the end-to-end tests. */
    class PanelWindow : public juce::DocumentWindow
    {
    public:
        explicit PanelWindow (MainComponent& panel)
            : DocumentWindow ("VT-R4 Panel", juce::Colours::lightgrey, juce::DocumentWindow::allButtons)
        {
            setUsingNativeTitleBar (true);
            setContentNonOwned (&panel, true);
            setWantsKeyboardFocus (false);
            setTopLeftPosition (40, 40);
            addToDesktop (getDesktopWindowStyleFlags());
            setVisible (true);
        }

        ~PanelWindow() override { clearContentComponent(); }

        int getDesktopWindowStyleFlags() const override
        {
            return DocumentWindow::getDesktopWindowStyleFlags() | juce::ComponentPeer::windowIsTemporary;
        }

        void closeButtonPressed() override {}
    };

    inline juce::Colour pixelOf (juce::Component& component, juce::Point<int> p)
    {
        return widget_test::snapshotOf (component).getPixelAt (p.x, p.y);
    }

    inline bool isReddish (juce::Colour c)
    {
        return (int) c.getRed() > (int) c.getGreen() + 60 && (int) c.getRed() > (int) c.getBlue() + 60;
    }

    inline bool isGreyish (juce::Colour c)
    {
        const auto spread = juce::jmax (c.getRed(), c.getGreen(), c.getBlue()) - juce::jmin (c.getRed(), c.getGreen(), c.getBlue());
        return spread < 30;
    }

    /** Times a stretch that the test needs to stay well inside the panel's
        50 ms timers. On a busy machine a stretch of a few milliseconds can take
        longer; a timing check made then proves nothing, so the test tries again. */
    class Stretch
    {
    public:
        Stretch() : start (juce::Time::getMillisecondCounterHiRes()) {}

        bool isShorterThan (double milliseconds) const
        {
            return juce::Time::getMillisecondCounterHiRes() - start < milliseconds;
        }

    private:
        double start;
    };

    /** The margin below 50 ms that a stretch must keep. */
    constexpr double timingMarginMs = 40.0;

    /** Runs attempt until it returns true (its timing held), at most five
        times; false when the machine stalled every time. */
    template <typename Attempt>
    bool runWithoutStalls (Attempt&& attempt)
    {
        for (int tries = 0; tries < 5; ++tries)
        {
            if (attempt())
                return true;

            if (::testing::Test::HasFailure())
                return true;
        }

        return false;
    }

    /** Counts the menu rebuilds the panel asks for, as the menu bar hears them. */
    class MenuRebuilds : private juce::MenuBarModel::Listener
    {
    public:
        explicit MenuRebuilds (juce::MenuBarModel& m) : model (m) { model.addListener (this); }
        ~MenuRebuilds() override { model.removeListener (this); }

        int count = 0;

    private:
        void menuBarItemsChanged (juce::MenuBarModel*) override { ++count; }
        void menuCommandInvoked (juce::MenuBarModel*, const juce::ApplicationCommandTarget::InvocationInfo&) override {}

        juce::MenuBarModel& model;
    };

    /** The three requests that select a loopback mode: two preamble bytes, then 2 + mode. */
    inline const std::vector<std::vector<UInt8>> selectsVirtualPlayback { { 0x5A }, { 0xA5 }, { 0x02 } };
    inline const std::vector<std::vector<UInt8>> selectsPhysicalPlayback { { 0x5A }, { 0xA5 }, { 0x03 } };

    /** The four faders: where each is in faders() and readOuts(), and the
        device channel it drives. */
    struct FaderChannel
    {
        const char* name;
        size_t index;
        AudioSide side;
        int channel;
    };

    inline const FaderChannel faderChannels[] = {
        { "inLeft", 0, AudioSide::input, 1 },
        { "inRight", 1, AudioSide::input, 2 },
        { "outLeft", 2, AudioSide::output, 1 },
        { "outRight", 3, AudioSide::output, 2 },
    };

    inline void PrintTo (const FaderChannel& c, std::ostream* os) { *os << c.name; }

    /** A fresh virtual hardware and the real panel on it. Derived fixtures set
        the flags in their constructor; settings written in writeSettings() are on
        disk before the panel reads them. */
    class PanelTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            hardware().reset (startPlugged, separateObjects);
            gInAudioObjectID = 0;
            gOutAudioObjectID = 0;
            mydeviceStruct = {};

            writeSettings();

            panel = std::make_unique<MainComponent>();

            if (inWindow)
            {
                window = std::make_unique<PanelWindow> (*panel);
                pumpFor (50);
            }

            // The arrival's own read-back has run: read-outs filled, no timer due.
            if (startPlugged)
                settle();
        }

        void TearDown() override
        {
            juce::PopupMenu::dismissAllActiveMenus();
            window.reset();
            panel.reset();
            hardware().waitForNotifications (2000);
        }

        virtual void writeSettings() {}

        /** Writes a settings file as an earlier run would have left it. */
        void storeSetting (const juce::String& key, const juce::var& value)
        {
            juce::PropertiesFile file (PanelSettings::makeOptions());
            file.setValue (key, value);
            ASSERT_TRUE (file.save());
        }

        /** The value in the settings file on disk, after the panel wrote it. */
        juce::String settingOnDisk (const juce::String& key)
        {
            panel->appProperties.saveIfNeeded();
            const auto xml = juce::parseXML (home.getSettingsFile());

            if (xml == nullptr)
                return {};

            for (auto* value : xml->getChildWithTagNameIterator ("VALUE"))
                if (value->getStringAttribute ("name") == key)
                    return value->getStringAttribute ("val");

            return {};
        }

        VirtualDeviceId interface() const { return hardware().getInterfaceId(); }

        float volumeOf (AudioSide side, int channel) const
        {
            return hardware().getVolumeDb (interface(), side, channel).value_or (-1000.0f);
        }

        bool mutedOn (AudioSide side, int channel) const
        {
            return hardware().isMuted (interface(), side, channel).value_or (false);
        }

        /** Lets the device's notifications of the panel's own writes, and of
            changes made from outside, reach the panel. Each one is handed over
            under the message-manager lock, so once none is left the panel has
            handled them all. Small slices keep this well inside 50 ms. */
        void deliverNotifications()
        {
            const auto end = juce::Time::getMillisecondCounter() + 5000;

            while (! hardware().waitForNotifications (0) && juce::Time::getMillisecondCounter() < end)
                juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        }

        /** Delivers what is pending and runs the read-back that follows. */
        void settle()
        {
            deliverNotifications();
            pumpUntil ([this]
                       { return ! panel->isTimerRunning (MainComponent::readBackTimer)
                                && ! panel->isTimerRunning (MainComponent::muteSettleTimer); });
        }

        /** A change made on the device by someone else, read back by the panel. */
        void changeFromOutside (const std::function<void()>& change)
        {
            change();
            settle();
        }

        /** Dispatches in small slices until the panel has a read-back pending,
            so that what the test does next happens well inside its 50 ms. */
        bool waitForPendingReadBack()
        {
            const auto end = juce::Time::getMillisecondCounter() + 2000;

            while (! panel->isTimerRunning (MainComponent::readBackTimer))
            {
                if (juce::Time::getMillisecondCounter() > end)
                    return false;

                juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
            }

            return true;
        }

        bool controlsShown() const
        {
            for (auto* c : controls())
                if (! c->isVisible() || ! c->isEnabled())
                    return false;

            return true;
        }

        bool controlsHidden() const
        {
            for (auto* c : controls())
                if (c->isVisible() || c->isEnabled())
                    return false;

            return true;
        }

        void unplugAndWait()
        {
            ASSERT_TRUE (hardware().unplug (interface()));
            ASSERT_TRUE (pumpUntil ([this]
                                    { return controlsHidden(); }));
        }

        /** The data bytes of the control requests the device received, oldest first. */
        std::vector<std::vector<UInt8>> received() const
        {
            std::vector<std::vector<UInt8>> result;

            for (const auto& r : hardware().getUsbRequests (interface()))
                result.push_back (r.data);

            return result;
        }

        std::array<juce::Slider*, 4> faders() const
        {
            return { panel->inLeftSlider.get(), panel->inRightSlider.get(), panel->outLeftSlider.get(), panel->outRightSlider.get() };
        }

        std::array<juce::Label*, 4> readOuts() const
        {
            return { panel->inLeftLabel.get(), panel->inRightLabel.get(), panel->outLeftLabel.get(), panel->outRightLabel.get() };
        }

        /** The twelve controls the device's presence shows and hides. */
        std::vector<juce::Component*> controls() const
        {
            return { panel->muteOutButton.get(), panel->muteInButton.get(), panel->inLeftLabel.get(), panel->inRightLabel.get(), panel->outLeftLabel.get(), panel->outRightLabel.get(), panel->sliderInGroup.get(), panel->sliderOutGroup.get(), panel->outLeftMeter.get(), panel->outRightMeter.get(), panel->inLeftMeter.get(), panel->inRightMeter.get() };
        }

        //==============================================================================
        // The pointer, delivered through the window's peer as the window system would.
        void pointer (juce::Component& target, juce::Point<int> local, juce::ModifierKeys buttons)
        {
            auto* peer = target.getPeer();
            ASSERT_NE (peer, nullptr);
            time += 10;
            peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse,
                                    UserInput::peerPosition (target, local),
                                    buttons,
                                    juce::MouseInputSource::defaultPressure,
                                    juce::MouseInputSource::defaultOrientation,
                                    time);
        }

        void moveTo (juce::Component& target, juce::Point<int> local) { pointer (target, local, {}); }
        void pressAt (juce::Component& target, juce::Point<int> local) { pointer (target, local, juce::ModifierKeys::leftButtonModifier); }
        void dragTo (juce::Component& target, juce::Point<int> local) { pointer (target, local, juce::ModifierKeys::leftButtonModifier); }
        void releaseAt (juce::Component& target, juce::Point<int> local) { pointer (target, local, {}); }

        /** One notch of the wheel; a negative deltaY turns it towards the user. */
        void wheelAt (juce::Component& target, juce::Point<int> local, float deltaY)
        {
            moveTo (target, local);
            auto* peer = target.getPeer();
            ASSERT_NE (peer, nullptr);
            time += 10;
            peer->handleMouseWheel (juce::MouseInputSource::InputSourceType::mouse,
                                    UserInput::peerPosition (target, local),
                                    time,
                                    widget_test::wheelStep (deltaY));
        }

        void click (juce::Component& target)
        {
            const auto centre = target.getLocalBounds().getCentre();
            moveTo (target, centre);
            pressAt (target, centre);
            releaseAt (target, centre);
        }

        /** Presses at `from`, drags in small steps by dy and releases there. */
        void drag (juce::Component& target, juce::Point<int> from, int dy)
        {
            moveTo (target, from);
            pressAt (target, from);

            const auto steps = juce::jmax (1, std::abs (dy) / 5);

            for (int i = 1; i <= steps; ++i)
                dragTo (target, from.translated (0, dy * i / steps));

            releaseAt (target, from.translated (0, dy));
        }

        /** The knob's centre on a fader, in the fader's coordinates. */
        static juce::Point<int> knobOf (juce::Slider& fader)
        {
            return { fader.getWidth() / 2, (int) fader.getPositionOfValue (fader.getValue()) };
        }

        bool startPlugged = true;
        bool separateObjects = false;
        bool inWindow = true;

        struct WindowManagerAtoms
        {
            WindowManagerAtoms()
            {
                GuiTestSupport::ignoreXErrorsAsTheApplicationDoes();
                widget_test::internWindowManagerAtoms();
            }
        };

        ScopedTestHome home;
        WindowManagerAtoms atoms;
        juce::ScopedJuceInitialiser_GUI gui;
        std::unique_ptr<MainComponent> panel;
        std::unique_ptr<PanelWindow> window;

    private:
        juce::int64 time = juce::Time::currentTimeMillis();
    };

    /** The panel and the device in step (MainComponentSyncTest.cpp and
        MainComponentArrivalTest.cpp). */
    class PanelSyncTest : public PanelTest
    {
    };

} // namespace vtr4::test
