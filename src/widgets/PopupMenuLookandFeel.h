#pragma once

// Draws the in-window menu bar as plain black text on light grey, with no
// hover or open-menu highlight, each title's access letter underlined; also
// carries the panel's popup-menu colours.

#include <juce_gui_basics/juce_gui_basics.h>

class PopupMenuLookandFeel : public juce::LookAndFeel_V4
{
public:
    PopupMenuLookandFeel() = default;
    ~PopupMenuLookandFeel() override = default;

    void drawMenuBarBackground (juce::Graphics& g,
                                int width,
                                int height,
                                bool isMouseOverBar,
                                juce::MenuBarComponent& menuBar) override;

    /** The default font at 0.7 of the bar's height: the typeface the items
        are drawn in, under the same name. The framework caches typefaces by
        the style's spelling, and a plain font made from a height alone
        ("Regular") is another cache entry than the default one ("<Regular>"):
        measuring in one and drawing in the other loads every glyph twice. */
    juce::Font getMenuBarFont (juce::MenuBarComponent& menuBar, int itemIndex, const juce::String& itemText) override;

    int getMenuBarItemWidth (juce::MenuBarComponent& menuBar, int itemIndex, const juce::String& itemText) override;

    void drawMenuBarItem (juce::Graphics& g,
                          int width,
                          int height,
                          int itemIndex,
                          const juce::String& itemText,
                          bool isMouseOverItem,
                          bool isMenuOpen,
                          bool isMouseOverBar,
                          juce::MenuBarComponent& menuBar) override;

    /** The letter that, with Alt, opens a title's menu: its first, which
        is drawn underlined. */
    static juce::juce_wchar getAccessLetter (const juce::String& title);

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PopupMenuLookandFeel)
};
