#include "app/VTR4Application.h"
#include "widgets/DisplayScale.h"

#include "accessibility/AtspiBridge.h"
#include "app/CommandLineVerbs.h"
#include "device/Diagnostics.h"
#include "dialogs/ReachableBounds.h"
#include "panel/MainComponent.h"
#include "panel/PanelSettings.h"
#include "platform/UserNotice.h"

#include <VTR4AppIcon.h>

namespace
{
    std::unique_ptr<InstanceGuard>& pendingInstanceGuard()
    {
        static std::unique_ptr<InstanceGuard> guard;
        return guard;
    }

    constexpr double windowAspectRatio = 226.0 / 290.0;
    constexpr int defaultWidth = 316;
    constexpr int defaultHeight = 405;

    juce::Image getApplicationIcon()
    {
        return juce::ImageCache::getFromMemory (VTR4APPICON::vtr4panel_png, VTR4APPICON::vtr4panel_pngSize);
    }
} // namespace

void VTR4Application::adoptInstanceGuard (std::unique_ptr<InstanceGuard> guard)
{
    pendingInstanceGuard() = std::move (guard);
}

//==============================================================================
void VTR4Application::initialise (const juce::String& commandLine)
{
    instanceGuard = std::move (pendingInstanceGuard());

    const auto verb = parseCommandLineVerb (commandLine);

    if (verb == CommandLineVerb::shutdown)
    {
        juce::MessageManager::getInstance()->stopDispatchLoop();
        return;
    }

    const auto resetStart = verb == CommandLineVerb::defaults || verb == CommandLineVerb::init;

    auto window = std::make_unique<MainWindow> (getApplicationName() + " v" + getApplicationVersion());
    auto* panel = window->getPanel();

    window->installConstrainer (std::make_unique<BorderBoundsConstrainer>());
    window->windowConstrainer->setFixedAspectRatio (windowAspectRatio);
    window->windowConstrainer->setSizeLimits (226, 290, 452, 580);
    window->refreshFrameBorder();

    if (resetStart)
        panel->savedWindowPosition ({});

    auto stored = panel->appProperties.getUserSettings()->getValue (PanelSettings::windowPositionKey, {});

    // A state whose numbers no screen has is no place at all.
    if (! ReachableBounds::hasPlausibleNumbers (stored))
        stored = {};

    window->setResizable (true, true);

    // Restored with no native window: the framework reads the frame twice
    // while restoring, and a native window can learn its frame in between
    // (the restore's own move makes it ask), which then shrinks the window
    // by the frame's width at every start.
    window->removeFromDesktop();
    const auto restored = window->restoreWindowStateFromString (stored);

    // The size rules are for the picture; the menu strip sits above it.
    if (resetStart || ! restored)
        window->centreWithSize (defaultWidth, defaultHeight + panel->menuBarHeight);

    // A restored window is placed by its frame's corner: the framework takes
    // the saved frame off the saved content position. Where the content goes
    // is then known exactly, and that is where it must end up; otherwise the
    // framework's second placement on the first paint can put the content at
    // the frame's corner, and the window creeps up and left a little at every
    // start. A centred window may stand either way.
    const auto fromSettings = restored && ! resetStart;
    const auto savedFrame = fromSettings ? WindowPlacementKeeper::frameInWindowState (stored)
                                         : juce::BorderSize<int>();

    // A saved place may be out of reach on today's screens: the title bar and
    // the menu strip must be on one. The frame is known only once the window
    // manager has framed the window; the keeper looks again then.
    WindowPlacementKeeper::Reach reach;

    if (fromSettings && ! window->isFullScreen())
    {
        reach = [strip = panel->menuBarHeight, rules = window->windowConstrainer.get()] (juce::Rectangle<int> content, juce::BorderSize<int> frame)
        { return ReachableBounds::onScreen (content, frame, strip, *rules); };

        const auto content = window->getBounds().translated (savedFrame.getLeft(), savedFrame.getTop());
        window->setBounds (reach (content, savedFrame).translated (-savedFrame.getLeft(), -savedFrame.getTop()));
    }

    const auto placed = window->getBounds();
    window->addToDesktop();
    window->setVisible (true);

    if (savedFrame.isEmpty())
        window->keepPlacement (placed, WindowPlacementKeeper::Origin::frameOrContent, reach);
    else
        window->keepPlacement (placed.translated (savedFrame.getLeft(), savedFrame.getTop()),
                               WindowPlacementKeeper::Origin::content,
                               reach);

    mainWindow = std::move (window);

    // What the layers below have to tell the user (they also print it) is
    // shown over the panel, where the user looks.
    vtr4::setUserNoticeHandler ([panelWindow = juce::Component::SafePointer<juce::Component> (mainWindow.get())] (const juce::String& title, const juce::String& text)
                                { juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, title, text, {}, panelWindow.getComponent()); });

    if (resetStart)
    {
        panel->setFactoryDefaults();
        panel->savedWindowPosition ({});
    }
    else
    {
        const auto x = panel->getScreenX();
        const auto y = panel->getScreenY();
        vtr4::diagnosticLine ("POS: " + juce::String (x) + " " + juce::String (y));
        vtr4::diagnosticLine ("POS: Korr: " + juce::String (x >= 1 ? x : 0) + " "
                              + juce::String (y >= 1 ? y : 30));
    }

    if (verb == CommandLineVerb::init)
    {
        juce::MessageManager::getInstance()->stopDispatchLoop();
        return;
    }

    // Runs only once the message loop does, i.e. after initialise returned
    // without a stop request, so the window exists for every forwarded line.
    juce::MessageManager::callAsync ([this]
                                     {
                                         if (instanceGuard != nullptr)
                                             instanceGuard->startListening ([this] (const juce::String& line)
                                                                            { anotherInstanceStarted (line); });

                                         // The desktop's screen reader, when the desktop has one.
                                         screenReaderBridge = vtr4::AtspiBridge::startIfAccessibilityBusPresent(); });
}

void VTR4Application::anotherInstanceStarted (const juce::String& commandLine)
{
    const auto verb = parseCommandLineVerb (commandLine);

    if (mainWindow != nullptr)
    {
        if (auto* panel = mainWindow->getPanel())
        {
            if (verb == CommandLineVerb::defaults)
            {
                panel->setFactoryDefaults();
                panel->savedWindowPosition ({});
            }

            const auto wasOnTop = panel->isAlwaysOnTop();
            panel->setVisible (true);
            mainWindow->setVisible (true);
            panel->setAlwaysOnTop (true);
            // Without a system-wide activation call on X11, raising the
            // window is what brings the panel forward.
            mainWindow->toFront (true);
            juce::Process::makeForegroundProcess();
            panel->setAlwaysOnTop (wasOnTop);
        }
    }

    if (verb == CommandLineVerb::shutdown || verb == CommandLineVerb::init)
        juce::MessageManager::getInstance()->stopDispatchLoop();
}

void VTR4Application::shutdown()
{
    screenReaderBridge.reset();
    vtr4::setUserNoticeHandler (nullptr);

    // No forwarded command line may arrive once the window starts to go.
    if (instanceGuard != nullptr)
        instanceGuard->startListening (nullptr);

    if (mainWindow == nullptr)
    {
        instanceGuard.reset();
        return;
    }

    const auto state = mainWindow->getWindowStateAsString();

    if (auto* panel = mainWindow->getPanel())
        panel->savedWindowPosition (state);

    mainWindow.reset();
    instanceGuard.reset();
}

void VTR4Application::systemRequestedQuit()
{
    juce::MessageManager::getInstance()->stopDispatchLoop();
}

//==============================================================================
VTR4Application::MainWindow::MainWindow (const juce::String& name)
    : DocumentWindow (name, juce::Colours::lightgrey, juce::DocumentWindow::allButtons)
{
    setUsingNativeTitleBar (true);
    setContentOwned (new MainComponent(), true);

    // The panel takes the keyboard when the window gets it: Tab and the
    // menu keys then reach the panel, not a window that does nothing with them.
    setWantsKeyboardFocus (false);
}

VTR4Application::MainWindow::~MainWindow()
{
    frameBorderTracker.reset();
    setConstrainer (nullptr);
    windowConstrainer.reset();
}

MainComponent* VTR4Application::MainWindow::getPanel() const
{
    return dynamic_cast<MainComponent*> (getContentComponent());
}

void VTR4Application::MainWindow::closeButtonPressed()
{
    if (auto* panel = getPanel())
        panel->savedWindowPosition (getWindowStateAsString());

    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}

void VTR4Application::MainWindow::refreshFrameBorder()
{
    if (frameBorderTracker != nullptr)
        frameBorderTracker->refresh();
}

void VTR4Application::MainWindow::keepPlacement (juce::Rectangle<int> placed,
                                                 WindowPlacementKeeper::Origin origin,
                                                 WindowPlacementKeeper::Reach reach)
{
    placementKeeper.keep (placed, origin, std::move (reach));
}

void VTR4Application::MainWindow::installConstrainer (std::unique_ptr<BorderBoundsConstrainer> newConstrainer)
{
    frameBorderTracker.reset();
    windowConstrainer = std::move (newConstrainer);
    setConstrainer (windowConstrainer.get());

    if (windowConstrainer != nullptr)
        frameBorderTracker = std::make_unique<FrameBorderTracker> (*this,
                                                                   *windowConstrainer,
                                                                   getPanel() != nullptr ? getPanel()->menuBarHeight : 0);
}

void VTR4Application::MainWindow::parentSizeChanged()
{
    DocumentWindow::parentSizeChanged();
    DisplayScale::matchWindowToItsDisplay (*this);

    if (windowConstrainer == nullptr || isFullScreen())
        return;

    // Changed displays can leave the title bar past the screen's edge: the
    // same logical place at a larger scale, for one.
    juce::BorderSize<int> frame;

    if (auto* peer = getPeer())
        if (const auto size = peer->getFrameSizeIfPresent())
            frame = *size;

    const auto strip = getPanel() != nullptr ? getPanel()->menuBarHeight : 0;
    const auto reachable = ReachableBounds::onScreen (getBounds(), frame, strip, *windowConstrainer);

    if (reachable != getBounds())
        setBounds (reachable);
}

juce::ComponentPeer* VTR4Application::MainWindow::createNewPeer (int styleFlags, void* nativeWindowToAttachTo)
{
    auto* peer = DocumentWindow::createNewPeer (styleFlags, nativeWindowToAttachTo);

    // The framework sets no icon of its own, and it makes a new native window
    // for some changes (title bar, always on top). Each gets the icon before
    // it is shown: a window manager that finds none may put a default in its place.
    if (peer != nullptr)
        peer->setIcon (getApplicationIcon());

    // A new native window for a window on screen (always on top): the window
    // manager frames it afresh, and the window stays where the user had it.
    if (peer != nullptr && isVisible())
        placementKeeper.keep (getBounds(), WindowPlacementKeeper::Origin::content);

    return peer;
}
