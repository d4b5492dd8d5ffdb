// The smallest JUCE window application we compare the panel against: one
// document window with a native title bar and one painted component, linked
// with the same JUCE libraries as the panel and nothing of ours.

#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
    // The panel's default content size: its picture area plus the menu strip.
    constexpr int contentWidth = 316;
    constexpr int contentHeight = 429;

    class PaintedComponent : public juce::Component
    {
    public:
        PaintedComponent() { setSize (contentWidth, contentHeight); }

        void paint (juce::Graphics& g) override
        {
            g.fillAll (juce::Colour (lit ? 0xff4a3a2b : 0xff2b3a4a));
            g.setColour (juce::Colours::white);
            g.setFont (16.0f);
            g.drawText ("Minimal JUCE window", getLocalBounds(), juce::Justification::centred);
        }

        // A click changes the fill: the bench's repaint after a rest.
        void mouseDown (const juce::MouseEvent&) override
        {
            lit = ! lit;
            repaint();
        }

    private:
        bool lit = false;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PaintedComponent)
    };

    class MainWindow : public juce::DocumentWindow
    {
    public:
        explicit MainWindow (const juce::String& name)
            : DocumentWindow (name, juce::Colours::lightgrey, juce::DocumentWindow::allButtons)
        {
            setUsingNativeTitleBar (true);
            setContentOwned (new PaintedComponent(), true);
            setResizable (true, true);
            centreWithSize (getWidth(), getHeight());
            setVisible (true);
        }

        void closeButtonPressed() override { juce::JUCEApplication::getInstance()->systemRequestedQuit(); }

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

    class MinimalApplication : public juce::JUCEApplication
    {
    public:
        const juce::String getApplicationName() override { return "VT-R4 Minimal App"; }
        const juce::String getApplicationVersion() override { return "1.0"; }
        bool moreThanOneInstanceAllowed() override { return true; }

        void initialise (const juce::String&) override { mainWindow = std::make_unique<MainWindow> (getApplicationName()); }
        void shutdown() override { mainWindow.reset(); }

    private:
        std::unique_ptr<MainWindow> mainWindow;
    };
} // namespace

START_JUCE_APPLICATION (MinimalApplication)
