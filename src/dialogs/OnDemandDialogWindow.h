#pragma once

// A dialog window that has a native window only while it is shown. On X11 a
// window the framework keeps on the desktop while hidden still runs its
// display-rate timer, and each change of title bar, resizability or
// constrainer rebuilds its native window and maps it, hidden or not.

#include <juce_gui_basics/juce_gui_basics.h>

class OnDemandDialogWindow : public juce::DialogWindow
{
public:
    /** A dialog window with a native title bar, exactly its content's size,
        centred on the screen, not yet on the desktop. */
    OnDemandDialogWindow (const juce::String& title,
                          juce::Colour backgroundColour,
                          bool escapeKeyCloses,
                          juce::Component* contentToOwn,
                          bool resizable);

    void closeButtonPressed() override;
    void addToDesktop (int windowStyleFlags, void* nativeWindowToAttachTo = nullptr) override;
    void visibilityChanged() override;

    /** The displays changed (the desktop's scale, for one): the window
        takes its display's scale at its logical size. */
    void parentSizeChanged() override;

    using juce::DialogWindow::addToDesktop;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OnDemandDialogWindow)
};
