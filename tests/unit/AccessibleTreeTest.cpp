/*
 * Checks the accessibility tree built over a small real window: how it treats values sent to a
 * fader, and how it arranges, numbers and addresses its nodes. The fixture puts the window on the
 * desktop and records the id of a node whenever the tree reports a changed value. Those reports
 * are read after pumping messages, so a test clears the record, acts, pumps and then compares.
 */
#include "accessibility/AccessibleTree.h"

#include "WidgetTestSupport.h"

#include <gmock/gmock.h>

#include <limits>
#include <string>
#include <vector>

namespace
{
    using ::testing::ElementsAre;
    using vtr4::AccessibleTree;
    using widget_test::GuiTest;
    using widget_test::pumpMessages;

    // Only the names in the bar matter here; the menus behind them stay empty.
    class Menus : public juce::MenuBarModel
    {
    public:
        juce::StringArray getMenuBarNames() override { return { "File", "Help" }; }
        juce::PopupMenu getMenuForIndex (int, const juce::String&) override { return {}; }
        void menuItemSelected (int, int) override {}
    };

    /** A window on the desktop as the panel's: a menu bar over a fader. */
    class AccessibleTreeTest : public GuiTest
    {
    protected:
        AccessibleTreeTest()
        {
            fader.setTitle ("Output left");
            fader.setSliderStyle (juce::Slider::LinearVertical);
            fader.setRange (-60.0, 0.0, 0.5);
            window.setTitle ("Panel");
            window.addAndMakeVisible (menuBar);
            window.addAndMakeVisible (fader);
            menuBar.setBounds (0, 0, 200, 24);
            fader.setBounds (20, 40, 30, 200);
            window.setBounds (100, 100, 200, 260);
            window.addToDesktop (0);
            window.setVisible (true);
            pumpMessages();

            // Other kinds of change are left out, so a test can demand an exact list of value
            // changes.
            tree.onControlChanged = [this] (int id, AccessibleTree::Change change)
            {
                if (change == AccessibleTree::Change::value)
                    heardValues.push_back (id);
            };
        }

        // For components the tree can give a node, as the result of find() is used without a
        // check.
        AccessibleTree::Node& nodeOf (juce::Component& component) { return *tree.find (tree.idFor (component)); }

        // Gives each child as its role, a space and its title, in the tree's order. A child
        // without a title keeps the space, hence "menu bar " in the test below.
        std::vector<std::string> childrenOf (juce::Component& component)
        {
            std::vector<std::string> result;

            for (auto* child : tree.childrenOf (nodeOf (component)))
                result.push_back (vtr4::busRoleOf (*child).name + std::string (" ") + child->getTitle().toStdString());

            return result;
        }

        // Declared before the bar, which keeps a pointer to it and must be destroyed first.
        Menus menus;
        juce::MenuBarComponent menuBar { &menus };
        juce::Slider fader;
        juce::Component window;
        AccessibleTree tree;
        std::vector<int> heardValues;
    };

    TEST_F (AccessibleTreeTest, AValueThatIsNotANumberIsRefusedAndTheFaderKeepsItsValue)
    {
        fader.setValue (-12.0);
        auto& node = nodeOf (fader);
        pumpMessages();
        // Drops what was heard of the -12 set above, so that only reports caused by the refused
        // values can fail the test.
        heardValues.clear();

        // The infinities must be refused too, not limited to the ends of the range at 0 and -60.
        for (const auto value : { std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity() })
        {
            SCOPED_TRACE (value);
            EXPECT_EQ (AccessibleTree::setValue (node, value), AccessibleTree::ValueSet::notFinite);

            // A fader left unequal to itself would tell of a change at every
            // turn of the message loop.
            pumpMessages (100);
            EXPECT_EQ (fader.getValue(), -12.0);
            EXPECT_TRUE (heardValues.empty()) << heardValues.size() << " value changes heard";
        }
    }

    TEST_F (AccessibleTreeTest, AFiniteValueIsKeptToTheFadersRangeAndSteps)
    {
        struct Case
        {
            double sent, shown;
        };

        auto& node = nodeOf (fader);

        // With steps of 0.5 from -60, -24.3 is 71.4 steps up, which rounds to 71 and gives -24.5.
        // The order matters: the fader starts at 0 and goes to -30, -24.5, -60 and 0, so each case
        // really changes the value and is heard exactly once.
        for (const auto& c : { Case { -30.0, -30.0 }, Case { -24.3, -24.5 }, Case { -100.0, -60.0 }, Case { 5.0, 0.0 } })
        {
            SCOPED_TRACE (c.sent);
            heardValues.clear();
            EXPECT_EQ (AccessibleTree::setValue (node, c.sent), AccessibleTree::ValueSet::done);
            pumpMessages();
            EXPECT_EQ (fader.getValue(), c.shown);
            EXPECT_THAT (heardValues, ElementsAre (node.id));
        }
    }

    TEST_F (AccessibleTreeTest, TheMenuBarHoldsItsMenusInTheWindow)
    {
        EXPECT_THAT (childrenOf (window), ElementsAre ("menu bar ", "slider Output left"));
        EXPECT_THAT (childrenOf (menuBar), ElementsAre ("menu item File", "menu item Help"));

        // The fixture has no component for a single menu, so Help is reached as the second child
        // of the bar.
        auto* help = tree.childrenOf (nodeOf (menuBar)).at (1);
        auto& helpNode = *tree.find (tree.idFor (help));
        EXPECT_EQ (tree.parentOf (helpNode), nodeOf (menuBar).id);
        EXPECT_EQ (tree.indexInParent (helpNode), 1);
        // The window is at the top, and its parent is given as 0 instead of a node's id.
        EXPECT_EQ (tree.parentOf (nodeOf (window)), 0);
        EXPECT_EQ (AccessibleTree::pathOf (nodeOf (fader).id), "/org/a11y/atspi/accessible/" + std::to_string (nodeOf (fader).id));
        // The path must lead back to the very same node, as the addresses are compared.
        EXPECT_EQ (tree.nodeAt (AccessibleTree::pathOf (nodeOf (fader).id).c_str()), &nodeOf (fader));
    }
} // namespace
