/*
 * Checks that encoded pictures given to a preloader come back from take() in source order, equal
 * pixel for pixel to a direct decode, with an invalid image holding the place of bytes that do not
 * decode. The fixture keeps JUCE initialised while each test runs, and the last test destroys a
 * preloader whose pictures nobody took.
 */
#include "panel/PicturePreloader.h"

#include "OLVABIN.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
    bool samePixels (const juce::Image& a, const juce::Image& b)
    {
        // Unequal bounds end the comparison here, so the loops below read both images at positions
        // that exist in each.
        if (a.getBounds() != b.getBounds() || a.getFormat() != b.getFormat())
            return false;

        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    return false;

        return true;
    }

    class PicturePreloaderTest : public ::testing::Test
    {
    protected:
        juce::ScopedJuceInitialiser_GUI gui;
    };
} // namespace

TEST_F (PicturePreloaderTest, HandsOverThePicturesInOrderAsTheyDecode)
{
    static const char notAPicture[] = "not a picture";
    const PicturePreloader::Source sources[] { { OLVABIN::panel_off_png, OLVABIN::panel_off_pngSize },
                                               { notAPicture, (int) sizeof (notAPicture) },
                                               { OLVABIN::knob_png, OLVABIN::knob_pngSize } };

    PicturePreloader preloader ({ sources[0], sources[1], sources[2] });
    const auto pictures = preloader.take();

    ASSERT_EQ (pictures.size(), 3u);
    EXPECT_TRUE (samePixels (pictures[0], juce::ImageFileFormat::loadFrom (sources[0].data, (size_t) sources[0].size)));
    EXPECT_FALSE (pictures[1].isValid());
    EXPECT_TRUE (samePixels (pictures[2], juce::ImageFileFormat::loadFrom (sources[2].data, (size_t) sources[2].size)));

    // The first take() hands the pictures over for good: a second one gives an empty list, not the
    // same three again.
    EXPECT_TRUE (preloader.take().empty());
}

TEST_F (PicturePreloaderTest, NeverTakenItStillWaitsForItsThread)
{
    // A crash, or in the sanitizer build a use after free, if it did not.
    const PicturePreloader preloader ({ { OLVABIN::panel_on_png, OLVABIN::panel_on_pngSize } });
}
