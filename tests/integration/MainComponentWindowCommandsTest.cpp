// The window commands: the about box, run modally until something ends it,
// and the shortcut to the desktop's sound settings.

#include "PanelTestFixture.h"
#include "ScopedDiagnostics.h"

using namespace vtr4;
using namespace vtr4::test;

namespace
{
    // The values serve as indexes into the name arrays of PrintTo and aboutEndName, counted from
    // 0. A new or moved enumerator needs the same change in both arrays, in the switch of the test
    // and in the list of instantiated values.
    enum class AboutEnd
    {
        closeRectangle,
        escapeKey,
        deviceRemoved
    };

    // GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the
    // namespace of the enum.
    void PrintTo (AboutEnd e, std::ostream* os)
    {
        const char* ends[] = { "closeRectangle", "escapeKey", "deviceRemoved" };
        *os << ends[(int) e];
    }

    class AboutTest : public PanelTest,
                      public ::testing::WithParamInterface<AboutEnd>
    {
    };

    //==============================================================================
    /** A stand-in for the desktop's sound settings in a folder of its own:
        it notes that it ran, then waits until the test lets it finish. */
    class StandInProgram
    {
    public:
        StandInProgram()
        {
            // createTempFile only picks an unused name; the folder exists once createDirectory has
            // run.
            folder = juce::File::createTempFile ("stand-in");
            folder.createDirectory();
            program = folder.getChildFile ("pavucontrol");
            const auto quoted = [] (const juce::File& f)
            { return f.getFullPathName().quoted(); };

            // Three marker files show how far the script has come: started appears at once,
            // finished only after release exists. The loop looks for release every 20 ms and calls
            // sleep by its full path, so it does not depend on the PATH that the test sets.
            const juce::StringArray script {
                "#!/bin/sh",
                "echo \"$@\" > " + quoted (started()),
                "while [ ! -e " + quoted (release()) + " ]; do /bin/sleep 0.02; done",
                "echo done > " + quoted (finished()),
            };

            // Written without a byte order mark and with plain line feeds, because the system
            // recognises the interpreter line only when the file begins with the bytes of "#!".
            program.replaceWithText (script.joinIntoString ("\n") + "\n", false, false, "\n");
            program.setExecutePermission (true);
        }

        ~StandInProgram()
        {
            // Release comes first, then the wait, then the deletion. If the folder went while the
            // script was still polling, release could never appear and the script would loop on
            // after the test.
            release().create();
            pumpUntil ([this]
                       { return finished().exists(); },
                       3000);
            folder.deleteRecursively();
        }

        juce::File folder, program;
        juce::File started() const { return folder.getChildFile ("started"); }
        juce::File release() const { return folder.getChildFile ("release"); }
        juce::File finished() const { return folder.getChildFile ("finished"); }
    };

    // Changes PATH for the whole process, and so for programs started while it lives.
    class ScopedPath
    {
    public:
        explicit ScopedPath (const juce::String& path)
        {
            // The value is copied at once, since the pointer from getenv may no longer be valid
            // after setenv.
            if (const auto* old = ::getenv ("PATH"))
                saved = old;

            ::setenv ("PATH", path.toRawUTF8(), 1);
        }

        ~ScopedPath() { ::setenv ("PATH", saved.c_str(), 1); }

    private:
        std::string saved;
    };
    // Supplies the last part of each test's name, such as escapeKey. GoogleTest takes only
    // letters, digits and underscores here, which the enumerator names satisfy.
    std::string aboutEndName (const ::testing::TestParamInfo<AboutEnd>& info)
    {
        const char* ends[] = { "closeRectangle", "escapeKey", "deviceRemoved" };
        return ends[(int) info.param];
    }

    class AudioSettingsTest : public PanelTest
    {
    };
} // namespace

//==============================================================================
TEST_P (AboutTest, AboutRunsModallyUntilItIsEnded)
{
    auto& aboutWindow = *panel->aboutDialogWindow;
    ASSERT_FALSE (aboutWindow.isVisible());

    // Where the panel puts it, before any window manager moves it.
    struct FirstPlacement : public juce::ComponentListener
    {
        void componentMovedOrResized (juce::Component& c, bool, bool) override
        {
            // Later calls are ignored, so a move that follows cannot replace the placement being
            // checked.
            if (! bounds.has_value())
                bounds = c.getBounds();
        }

        std::optional<juce::Rectangle<int>> bounds;
    } placement;
    aboutWindow.addComponentListener (&placement);

    bool sawItModal = false;
    bool timedOut = false;

    // Scheduled before the command, because menuItemSelected returns only when the box has ended.
    // The callback is dispatched from inside that call, while the locals it refers to are still
    // alive.
    juce::Timer::callAfterDelay (200, [&]
                                 {
                                     // Has to be read before the box is ended, since both
                                     // conditions are false afterwards.
                                     sawItModal = aboutWindow.isCurrentlyModal() && aboutWindow.isVisible();

                                     switch (GetParam())
                                     {
                                         case AboutEnd::closeRectangle:
                                             // The three events share one point in the about
                                             // component's own coordinates, so they make a click
                                             // and not a drag.
                                             moveTo (*panel->aboutComponent, { 129, 177 });
                                             pressAt (*panel->aboutComponent, { 129, 177 });
                                             releaseAt (*panel->aboutComponent, { 129, 177 });
                                             break;

                                         case AboutEnd::escapeKey:
                                             UserInput::pressKey (aboutWindow, juce::KeyPress (juce::KeyPress::escapeKey));
                                             break;

                                         case AboutEnd::deviceRemoved:
                                             // Nothing touches the box in this case: the panel has
                                             // to close it in answer to the removal.
                                             hardware().unplug (interface());
                                             break;
                                     } });

    // If nothing ends it, the test must still end. A timer of the test's
    // own, so that it cannot outlive the variables it sets.
    struct Watchdog : juce::Timer
    {
        Watchdog (juce::DialogWindow& w, bool& t) : window (&w),
                                                    timedOut (t) { startTimer (10000); }

        void timerCallback() override
        {
            stopTimer();

            // The safe pointer turns null if the window is deleted. If the box has already ended,
            // timedOut stays false; otherwise ending the modal state lets the blocked command
            // return, so that the check on timedOut can fail the test.
            if (window != nullptr && window->isCurrentlyModal())
            {
                timedOut = true;
                window->exitModalState (0);
            }
        }

        juce::Component::SafePointer<juce::DialogWindow> window;
        bool& timedOut;
    } watchdog (aboutWindow, timedOut);

    // Blocks for as long as the box is modal. Both timers fire within this call, and the checks
    // below see the state after it.
    panel->menuItemSelected (MainComponent::aboutItem, 3);

    EXPECT_TRUE (sawItModal);
    EXPECT_FALSE (timedOut);
    EXPECT_FALSE (aboutWindow.isVisible());
    EXPECT_FALSE (aboutWindow.isCurrentlyModal());

    // Below the panel's top-left corner by 50 pixels.
    aboutWindow.removeComponentListener (&placement);
    // Stops here when no placement was seen, as reading an empty optional is undefined. With the
    // panel at (40, 40) on the screen, the box is expected at (40, 90).
    ASSERT_TRUE (placement.bounds.has_value());
    EXPECT_EQ (placement.bounds->getPosition(), panel->getScreenPosition().translated (0, 50));
}

INSTANTIATE_TEST_SUITE_P (Ends, AboutTest, ::testing::Values (AboutEnd::closeRectangle, AboutEnd::escapeKey, AboutEnd::deviceRemoved), aboutEndName);

//==============================================================================
TEST_F (AudioSettingsTest, StartsTheFirstInstalledProgramWithoutWaiting)
{
    // Declared first so that it is destroyed last: standard error and PATH are back to normal
    // before the script is released and its folder deleted.
    StandInProgram standIn;
    ScopedPath path (standIn.folder.getFullPathName() + ":/usr/bin:/bin");
    const ScopedDiagnostics diagnostics;
    ScopedStderrCapture stderrCapture;

    panel->menuItemSelected (MainComponent::audioSettingsItem, 0);

    // Back while the program still runs: nothing waited for it.
    EXPECT_FALSE (standIn.finished().exists());
    EXPECT_TRUE (stderrCapture.text().contains ("Call Audio MIDI Setup: OK\n")) << stderrCapture.text();
    // The script runs in a process of its own and may not have written its marker when the command
    // returns, hence the wait.
    EXPECT_TRUE (pumpUntil ([&]
                            { return standIn.started().exists(); }));
}

TEST_F (AudioSettingsTest, WithNothingInstalledSaysNotOk)
{
    ScopedPath path ("");
    const ScopedDiagnostics diagnostics;
    ScopedStderrCapture stderrCapture;

    panel->menuItemSelected (MainComponent::audioSettingsItem, 0);

    // countLines compares whole lines, so this asks for exactly one report. The failure line does
    // not contain "Setup: OK", which lets the next check exclude a success message as well.
    EXPECT_EQ (stderrCapture.countLines ("Call Audio MIDI Setup: not OK"), 1);
    EXPECT_FALSE (stderrCapture.text().contains ("Call Audio MIDI Setup: OK"));
}

TEST_F (AudioSettingsTest, UnlessAskedForSaysNothing)
{
    ScopedPath path ("");
    // The same command under the same PATH as in the test before, now with diagnostics off, must
    // leave standard error empty.
    const ScopedDiagnostics quiet (false);
    ScopedStderrCapture stderrCapture;

    panel->menuItemSelected (MainComponent::audioSettingsItem, 0);

    EXPECT_EQ (stderrCapture.text(), "");
}
