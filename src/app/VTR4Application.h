#pragma once

// The application object: single instance, command-line verbs, the main
// window and its placement, and the order in which the panel goes away.

#include "accessibility/AtspiBridge.h"
#include "app/InstanceGuard.h"
#include "dialogs/BorderBoundsConstrainer.h"
#include "dialogs/FrameBorderTracker.h"
#include "dialogs/WindowPlacementKeeper.h"

#include <juce_gui_basics/juce_gui_basics.h>

class MainComponent;

class VTR4Application : public juce::JUCEApplication
{
public:
    VTR4Application() = default;
    ~VTR4Application() override = default;

    const juce::String getApplicationName() override { return "VT-R4 Panel"; }
    const juce::String getApplicationVersion() override { return VTR4_VERSION; }
    /** One panel per user is enforced by InstanceGuard before the framework
        starts. The framework's own check would lock a file in /var/tmp shared
        by every user, so another user's panel, or a lock file left behind by
        one, would stop ours from starting; it is switched off here. */
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    /** The guard taken by main() before the framework starts; the application
        starts answering forwarded command lines once it runs. */
    static void adoptInstanceGuard (std::unique_ptr<InstanceGuard> guard);

    //==============================================================================
    class MainWindow : public juce::DocumentWindow
    {
    public:
        explicit MainWindow (const juce::String& name);
        ~MainWindow() override;

        void closeButtonPressed() override;

        MainComponent* getPanel() const;

        /** Installs the constrainer; its border follows the native frame and
            counts the panel's menu strip, so the size rules hold for the
            picture area. */
        void installConstrainer (std::unique_ptr<BorderBoundsConstrainer> newConstrainer);

        /** Call after changing the constrainer's size rules. */
        void refreshFrameBorder();

        std::unique_ptr<BorderBoundsConstrainer> windowConstrainer;

        /** Call right after showing the window: where it belongs once the
            window manager has framed it (passed through reach then, if given). */
        void keepPlacement (juce::Rectangle<int> placed,
                            WindowPlacementKeeper::Origin origin,
                            WindowPlacementKeeper::Reach reach = {});

        /** The displays changed (the desktop's scale, for one): the window
            takes its display's scale at its logical size. */
        void parentSizeChanged() override;

    protected:
        juce::ComponentPeer* createNewPeer (int styleFlags, void* nativeWindowToAttachTo) override;

    private:
        std::unique_ptr<FrameBorderTracker> frameBorderTracker;
        WindowPlacementKeeper placementKeeper { *this };

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

    MainWindow* getMainWindow() const noexcept { return mainWindow.get(); }

private:
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<InstanceGuard> instanceGuard;
    std::unique_ptr<vtr4::AtspiBridge> screenReaderBridge;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VTR4Application)
};
