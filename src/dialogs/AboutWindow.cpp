#include "dialogs/AboutWindow.h"

#include "OLVABIN.h"
#include "widgets/DisplayScale.h"
#include "widgets/PictureButton.h"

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

    // The link over the printed address: it draws nothing but the focus
    // mark, and Space opens it as Return does.
    class WebLink : public juce::HyperlinkButton
    {
    public:
        bool keyPressed (const juce::KeyPress& key) override
        {
            KeyboardFocusMark::keyboardUsed();

            if (KeyboardFocusMark::pressesButton (key))
            {
                triggerClick();
                return true;
            }

            return juce::HyperlinkButton::keyPressed (key);
        }

        void paintButton (juce::Graphics& g, bool highlighted, bool down) override
        {
            juce::HyperlinkButton::paintButton (g, highlighted, down);

            if (KeyboardFocusMark::isShownOn (*this))
                KeyboardFocusMark::draw (g, getLocalBounds().toFloat());
        }
    };
} // namespace

//==============================================================================
AboutWindow::AboutWindow (const juce::String& text)
    : versionText (text),
      closeButton (std::make_unique<PictureButton> (juce::String(), PictureButton::Kind::push)),
      webLink (std::make_unique<WebLink>())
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

    // Both are printed on the picture: assistive technology learns of them
    // from their titles. The box opens on Close; Tab goes on to the link.
    closeButton->setTitle ("Close");
    webLink->setTitle ("Product web page");
    closeButton->setExplicitFocusOrder (1);
    webLink->setExplicitFocusOrder (2);
    addMouseListener (&pointerWatcher, true);
}

AboutWindow::~AboutWindow()
{
    removeMouseListener (&pointerWatcher);
}

std::unique_ptr<juce::AccessibilityHandler> AboutWindow::createAccessibilityHandler()
{
    return createIgnoredAccessibilityHandler (*this);
}

//==============================================================================
void AboutWindow::paint (juce::Graphics& g)
{
    g.setColour (juce::Colours::grey);
    g.drawRect (getLocalBounds().toFloat(), 1.0f);

    // Above scale 1 from the picture at twice the size, drawn over the same
    // logical area: never stretched up at scales up to 2.
    const auto scale = DisplayScale::of (g);

    if (DisplayScale::pictureResolutionFor (scale, pictureWidth, pictureWidth) > 1)
    {
        const auto picture = juce::ImageCache::getFromMemory (OLVABIN::about_2x_png, OLVABIN::about_2x_pngSize);

        if (picture.isValid())
            g.drawImage (picture, juce::Rectangle<int> (pictureWidth, pictureHeight).toFloat());
    }
    else
    {
        const auto picture = juce::ImageCache::getFromMemory (OLVABIN::about_png, OLVABIN::about_pngSize);

        if (picture.isValid())
            g.drawImageAt (picture, 0, 0);
    }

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
