#include "dialogs/OnDemandDialogWindow.h"

#include "widgets/DisplayScale.h"

OnDemandDialogWindow::OnDemandDialogWindow (const juce::String& title,
                                            juce::Colour backgroundColour,
                                            bool escapeKeyCloses,
                                            juce::Component* contentToOwn,
                                            bool resizable)
    : DialogWindow (title, backgroundColour, escapeKeyCloses, false)
{
    // The native title bar first: the window then takes its content's size
    // as it is. The framework's own dialog sizes itself around the content
    // with a title bar of its own, then switches and stretches the content,
    // which costs the content a layout (for the loopback dialog, a rescale
    // of both its pictures) at a size that is never shown.
    setUsingNativeTitleBar (true);
    setContentOwned (contentToOwn, true);

    // The window passes the keyboard on to its content's first control, from
    // which Tab goes round the others; Escape still reaches the window.
    setWantsKeyboardFocus (false);
    centreAroundComponent (nullptr, getWidth(), getHeight());
    setResizable (resizable, false);
}

void OnDemandDialogWindow::closeButtonPressed()
{
    setVisible (false);
}

void OnDemandDialogWindow::addToDesktop (int windowStyleFlags, void* nativeWindowToAttachTo)
{
    // Also each time the framework makes a new native window for a changed
    // setting (always on top, for one).
    juce::DialogWindow::addToDesktop (windowStyleFlags, nativeWindowToAttachTo);
    DisplayScale::matchWindowToItsDisplay (*this);
}

void OnDemandDialogWindow::parentSizeChanged()
{
    juce::DialogWindow::parentSizeChanged();
    DisplayScale::matchWindowToItsDisplay (*this);
}

void OnDemandDialogWindow::visibilityChanged()
{
    // Showing puts the window on the desktop first, so that whatever shows
    // it (a menu command, entering a modal loop) finds a native window.
    if (isVisible() && ! isOnDesktop())
        addToDesktop();

    DialogWindow::visibilityChanged();

    // Hidden by its own close button or the Escape key, the native window
    // may still be handling that event: it goes once the event is done, and
    // only if nothing showed the window again meanwhile.
    if (! isVisible() && isOnDesktop())
        juce::MessageManager::callAsync ([safeThis = juce::Component::SafePointer<OnDemandDialogWindow> (this)]
                                         {
                                             if (safeThis != nullptr && ! safeThis->isVisible() && safeThis->isOnDesktop())
                                                 safeThis->removeFromDesktop(); });
}
