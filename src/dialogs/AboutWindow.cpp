#include "dialogs/AboutWindow.h"

#include "OLVABIN.h"

namespace
{
    // Where things sit on the 514 x 212 about picture, in its pixels.
    struct AboutPictureLayout
    {
        juce::Point<int> versionText;
        int versionTextWidth, versionTextHeight;
        juce::Point<int> closeLabel;
        int closeLabelWidth, closeLabelHeight;
        juce::Point<int> webAddress;
        int webAddressWidth, webAddressHeight;
    };

    const AboutPictureLayout aboutLayout {
        { 275, 186 },
        200,
        20,
        { 109, 166 },
        41,
        23,
        { 59, 140 },
        138,
        20,
    };

    juce::Image transparentImage (int width, int height)
    {
        return juce::Image (juce::Image::ARGB, width, height, true);
    }
} // namespace

//==============================================================================
AboutWindow::AboutWindow (const juce::String& text)
    : versionText (text),
      closeButton (std::make_unique<juce::ImageButton> (juce::String())),
      webLink (std::make_unique<juce::HyperlinkButton>())
{
    versionTextPosition = aboutLayout.versionText;

    // The box is hidden nearly all the time: the picture is decoded when it
    // is painted (the framework's image cache keeps it a few seconds after),
    // not held from the start.
    setSize (pictureWidth, pictureHeight);

    // The close label is part of the picture; the button only has to take
    // clicks on its whole rectangle, so its faces are fully transparent.
    const auto normal = transparentImage (aboutLayout.closeLabelWidth, aboutLayout.closeLabelHeight);
    const auto over = transparentImage (aboutLayout.closeLabelWidth, aboutLayout.closeLabelHeight);
    closeButton->setImages (true,
                            true,
                            true,
                            normal,
                            1.0f,
                            juce::Colours::transparentWhite,
                            over,
                            1.0f,
                            juce::Colours::transparentWhite,
                            over,
                            1.0f,
                            juce::Colours::transparentBlack,
                            0.0f);
    closeButton->setTopLeftPosition (aboutLayout.closeLabel);
    closeButton->addListener (this);
    addAndMakeVisible (*closeButton);

    webLink->setURL (juce::URL (VTR4_PRODUCT_URL));
    webLink->setSize (aboutLayout.webAddressWidth, aboutLayout.webAddressHeight);
    webLink->setTopLeftPosition (aboutLayout.webAddress);
    addAndMakeVisible (*webLink);
}

AboutWindow::~AboutWindow() = default;

//==============================================================================
void AboutWindow::paint (juce::Graphics& g)
{
    g.setColour (juce::Colours::grey);
    g.drawRect (getLocalBounds().toFloat(), 1.0f);

    const auto picture = juce::ImageCache::getFromMemory (OLVABIN::about_png, OLVABIN::about_pngSize);

    if (picture.isValid())
        g.drawImageAt (picture, 0, 0);

    g.drawFittedText (versionText,
                      juce::Rectangle<int> (versionTextPosition.x,
                                            versionTextPosition.y,
                                            aboutLayout.versionTextWidth,
                                            aboutLayout.versionTextHeight),
                      juce::Justification::left,
                      1,
                      0.0f);
}

void AboutWindow::resized()
{
    // The window is not resizable; every child keeps its picture position.
}

//==============================================================================
void AboutWindow::buttonClicked (juce::Button* b)
{
    if (b != closeButton.get())
        return;

    if (auto* window = findParentComponentOfClass<juce::DialogWindow>())
        window->exitModalState (0);
}
