/*
 * Draws a flat menu bar and sizes its items. Item widths are measured with the font from
 * getMenuBarFont(), while drawing uses whatever font the graphics context holds, so the two must
 * agree for the text to fit.
 */
#include "widgets/PopupMenuLookandFeel.h"

namespace
{
    constexpr int itemPadding = 10;
}

void PopupMenuLookandFeel::drawMenuBarBackground (juce::Graphics& g,
                                                  int width,
                                                  int height,
                                                  bool,
                                                  juce::MenuBarComponent&)
{
    g.setColour (juce::Colours::lightgrey);
    g.fillRect (0, 0, width, height);
}

juce::Font PopupMenuLookandFeel::getMenuBarFont (juce::MenuBarComponent& menuBar, int, const juce::String&)
{
    // The height follows the bar: one 20 pixels high gets a 14 pixel font.
    return juce::Font().withHeight ((float) menuBar.getHeight() * 0.7f);
}

int PopupMenuLookandFeel::getMenuBarItemWidth (juce::MenuBarComponent& menuBar,
                                               int itemIndex,
                                               const juce::String& itemText)
{
    // The padding is the total for both sides; as the text is drawn centred, 5 pixels remain left
    // and right.
    return getMenuBarFont (menuBar, itemIndex, itemText).getStringWidth (itemText) + itemPadding;
}

void PopupMenuLookandFeel::drawMenuBarItem (juce::Graphics& g,
                                            int width,
                                            int height,
                                            int,
                                            const juce::String& itemText,
                                            bool,
                                            bool,
                                            bool,
                                            juce::MenuBarComponent&)
{
    // The item keeps the graphics context's current font; no state is ever
    // highlighted.
    g.setColour (juce::Colours::black);
    g.drawText (itemText,
                juce::Rectangle<float> (0.0f, 0.0f, static_cast<float> (width), static_cast<float> (height)),
                juce::Justification::centred,
                false);

    if (itemText.isEmpty())
        return;

    // The access letter's underline, one pixel below the baseline of the
    // centred text.
    const auto font = g.getCurrentFont();
    // Repeats the centring of drawText() by hand. With an item 60 wide and 20 high, text 50 wide,
    // font height 14 and ascent 11, left is 5, the baseline 14 and the underline's top 15.
    const auto left = (static_cast<float> (width) - font.getStringWidthFloat (itemText)) * 0.5f;
    const auto baseline = (static_cast<float> (height) - font.getHeight()) * 0.5f + font.getAscent();
    g.fillRect (juce::Rectangle<float> (left, baseline + 1.0f, font.getStringWidthFloat (itemText.substring (0, 1)), 1.0f).toNearestInt());
}

juce::juce_wchar PopupMenuLookandFeel::getAccessLetter (const juce::String& title)
{
    // Always upper case, so "file" gives 'F'; an empty title gives 0, the string's terminator.
    return juce::CharacterFunctions::toUpperCase (title[0]);
}
