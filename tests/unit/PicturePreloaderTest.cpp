#include "panel/PicturePreloader.h"

#include "OLVABIN.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
    class PicturePreloaderTest : public ::testing::Test
    {
    protected:
        PicturePreloaderTest() { juce::ImageCache::releaseUnusedImages(); }
        ~PicturePreloaderTest() override { juce::ImageCache::releaseUnusedImages(); }

        static juce::Image cached (const void* data)
        {
            return juce::ImageCache::getFromHashCode (PicturePreloader::cacheKeyFor (data));
        }

        static bool samePixels (const juce::Image& a, const juce::Image& b)
        {
            if (a.getBounds() != b.getBounds() || a.getFormat() != b.getFormat())
                return false;

            for (int y = 0; y < a.getHeight(); ++y)
                for (int x = 0; x < a.getWidth(); ++x)
                    if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                        return false;

            return true;
        }

        juce::ScopedJuceInitialiser_GUI gui;
    };
} // namespace

TEST_F (PicturePreloaderTest, TheCachesOwnLookUpFindsThePreloadedPictures)
{
    const PicturePreloader::Source sources[] { { OLVABIN::knob_png, OLVABIN::knob_pngSize },
                                               { OLVABIN::loopback_off_png, OLVABIN::loopback_off_pngSize } };
    PicturePreloader preloader ({ sources[0], sources[1] });
    preloader.addToImageCache();

    for (const auto& source : sources)
    {
        const auto preloaded = cached (source.data);
        ASSERT_TRUE (preloaded.isValid());

        // The very picture handed over, not a second decode: the key is the
        // one getFromMemory() makes.
        const auto found = juce::ImageCache::getFromMemory (source.data, source.size);
        EXPECT_EQ (found.getPixelData(), preloaded.getPixelData());
        EXPECT_TRUE (samePixels (found, juce::ImageFileFormat::loadFrom (source.data, (size_t) source.size)));
    }
}

TEST_F (PicturePreloaderTest, APictureAlreadyCachedStaysAsItIs)
{
    const auto before = juce::ImageCache::getFromMemory (OLVABIN::knob_png, OLVABIN::knob_pngSize);

    PicturePreloader preloader ({ { OLVABIN::knob_png, OLVABIN::knob_pngSize } });
    preloader.addToImageCache();

    EXPECT_EQ (juce::ImageCache::getFromMemory (OLVABIN::knob_png, OLVABIN::knob_pngSize).getPixelData(),
               before.getPixelData());
}

TEST_F (PicturePreloaderTest, DataThatIsNoPictureAddsNothing)
{
    static const char notAPicture[] = "not a picture";

    PicturePreloader preloader ({ { notAPicture, (int) sizeof (notAPicture) },
                                  { OLVABIN::knob_png, OLVABIN::knob_pngSize } });
    preloader.addToImageCache();

    EXPECT_FALSE (cached (notAPicture).isValid());
    EXPECT_TRUE (cached (OLVABIN::knob_png).isValid());
}

TEST_F (PicturePreloaderTest, NeverHandedOverItLeavesTheCacheAlone)
{
    {
        const PicturePreloader preloader ({ { OLVABIN::panel_on_png, OLVABIN::panel_on_pngSize } });
    }

    EXPECT_FALSE (cached (OLVABIN::panel_on_png).isValid());
}
