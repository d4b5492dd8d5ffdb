// The embedded pictures are committed as rendered PNGs, so nothing in the
// build notices when one is re-rendered at the wrong size, with alpha, or with
// an "on" state that no longer matches its "off" state. These checks do.

#include "OLVABIN.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

    // One row of the expectations table. The data pointer refers to the embedded bytes and is not
    // owned, so copying a row into a test parameter is cheap. Width and height are the expected
    // size in pixels, not values read from the file.
    struct Picture
    {
        const char* name;
        const char* data;
        int size;
        int width;
        int height;
    };

    // GoogleTest finds this by argument-dependent lookup, so a failing case prints the picture's
    // name instead of a dump of the struct's bytes.
    void PrintTo (const Picture& picture, std::ostream* os) { *os << picture.name; }

    // Built on first use rather than at static initialisation, because the data
    // pointers live in another translation unit.
    const std::vector<Picture>& pictures()
    {
        // The static lives until the program ends, so references handed out by picture() stay
        // valid.
        static const std::vector<Picture> all {
            { "panel_off", OLVABIN::panel_off_png, OLVABIN::panel_off_pngSize, 452, 580 },
            { "panel_on", OLVABIN::panel_on_png, OLVABIN::panel_on_pngSize, 452, 580 },
            { "loopback_off", OLVABIN::loopback_off_png, OLVABIN::loopback_off_pngSize, 314, 322 },
            { "loopback_on", OLVABIN::loopback_on_png, OLVABIN::loopback_on_pngSize, 314, 322 },
            { "knob", OLVABIN::knob_png, OLVABIN::knob_pngSize, 24, 35 },
            { "knob_highlight", OLVABIN::knob_highlight_png, OLVABIN::knob_highlight_pngSize, 24, 35 },
            { "about", OLVABIN::about_png, OLVABIN::about_pngSize, 514, 212 },
            // For high-density screens: each at twice its layout size.
            { "panel_off_2x", OLVABIN::panel_off_2x_png, OLVABIN::panel_off_2x_pngSize, 904, 1160 },
            { "panel_on_2x", OLVABIN::panel_on_2x_png, OLVABIN::panel_on_2x_pngSize, 904, 1160 },
            { "loopback_off_2x", OLVABIN::loopback_off_2x_png, OLVABIN::loopback_off_2x_pngSize, 628, 644 },
            { "loopback_on_2x", OLVABIN::loopback_on_2x_png, OLVABIN::loopback_on_2x_pngSize, 628, 644 },
            { "knob_2x", OLVABIN::knob_2x_png, OLVABIN::knob_2x_pngSize, 48, 70 },
            { "knob_highlight_2x", OLVABIN::knob_highlight_2x_png, OLVABIN::knob_highlight_2x_pngSize, 48, 70 },
            { "about_2x", OLVABIN::about_2x_png, OLVABIN::about_2x_pngSize, 1028, 424 },
        };
        return all;
    }

    // Compares the text of the names, not the pointers, and returns a reference into the static
    // table.
    const Picture& picture (const std::string& name)
    {
        for (const auto& p : pictures())
            if (name == p.name)
                return p;

        // A misspelt name in a LitPair ends here and fails that test, rather than yielding a
        // picture that does not exist.
        throw std::invalid_argument ("no picture " + name);
    }

    // A view of one PNG chunk. The data pointer points into the embedded file, and length counts
    // the payload only, without the length, type and checksum fields around it.
    struct Chunk
    {
        std::string type;
        const std::uint8_t* data;
        std::uint32_t length;
    };

    // PNG stores its integers with the most significant byte first: 00 00 01 C4 gives 452. Each
    // byte is widened before the shift, because a byte of 0x80 or more shifted by 24 as a plain
    // int would reach the sign bit.
    std::uint32_t bigEndian32 (const std::uint8_t* p)
    {
        return (std::uint32_t (p[0]) << 24) | (std::uint32_t (p[1]) << 16) | (std::uint32_t (p[2]) << 8) | std::uint32_t (p[3]);
    }

    // Splits a PNG file into its chunks; nothing if the framing is broken.
    std::optional<std::vector<Chunk>> chunksOf (const Picture& picture)
    {
        static const std::uint8_t signature[] { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
        const auto* bytes = reinterpret_cast<const std::uint8_t*> (picture.data);
        const auto size = static_cast<std::size_t> (picture.size);

        // The size is compared first, so that memcmp does not read past the end of a shorter
        // picture.
        if (size < sizeof (signature) || std::memcmp (bytes, signature, sizeof (signature)) != 0)
            return std::nullopt;

        std::vector<Chunk> chunks;
        std::size_t pos = sizeof (signature);

        while (pos < size)
        {
            // Length, type and checksum take four bytes each, so even an empty chunk needs 12.
            // This check also keeps the subtraction below from wrapping round.
            if (size - pos < 12)
                return std::nullopt;

            const auto length = bigEndian32 (bytes + pos);

            // Compared with what is left, not as a sum that a huge length could overflow. With 20
            // bytes left, the payload may have at most 8.
            if (length > size - pos - 12)
                return std::nullopt;

            chunks.push_back ({ std::string (reinterpret_cast<const char*> (bytes + pos + 4), 4), bytes + pos + 8, length });
            // Steps over the checksum without verifying it. The 13-byte IHDR payload moves the
            // position from 8 to 33.
            pos += 12 + length;
        }

        // A file with nothing after its signature gives an empty list, not nullopt, so callers
        // check for both.
        return chunks;
    }

    class EmbeddedPicturesTest : public ::testing::Test
    {
    protected:
        // Data that cannot be decoded gives an invalid image, which the tests rule out before they
        // look at pixels.
        static juce::Image decode (const Picture& picture)
        {
            return juce::ImageCache::getFromMemory (picture.data, picture.size);
        }

    private:
        // GoogleTest builds a new fixture for each test, so JUCE is up before the test body runs
        // and goes down after the body's images are gone.
        juce::ScopedJuceInitialiser_GUI juce;
    };

    class EachPicture : public EmbeddedPicturesTest,
                        public ::testing::WithParamInterface<Picture>
    {
    };

    TEST_P (EachPicture, DecodesOpaqueAtItsSize)
    {
        const auto& picture = GetParam();
        const auto image = decode (picture);

        // Has to stop the test: an invalid image has no pixels, so the loop below would find
        // nothing wrong.
        ASSERT_TRUE (image.isValid());
        EXPECT_EQ (image.getWidth(), picture.width);
        EXPECT_EQ (image.getHeight(), picture.height);

        // Counted and checked once, because a 452 by 580 picture with an alpha channel could
        // otherwise report 262160 failures.
        int translucent = 0;

        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (image.getPixelAt (x, y).getAlpha() != 0xff)
                    ++translucent;

        EXPECT_EQ (translucent, 0);
    }

    // Works on the raw file, since a decoded image no longer tells how its pixels were stored.
    TEST_P (EachPicture, IsEightBitIndexedWithoutInterlaceOrTransparency)
    {
        const auto& picture = GetParam();
        const auto chunks = chunksOf (picture);

        ASSERT_TRUE (chunks.has_value()) << "not a well-framed PNG";
        ASSERT_FALSE (chunks->empty());

        const auto& ihdr = chunks->front();
        ASSERT_EQ (ihdr.type, "IHDR");
        // The fixed offsets below are only readable if the header has its 13 bytes: width at 0,
        // height at 4, bit depth at 8, colour type at 9 and interlace method at 12. Colour type 3
        // means palette indices.
        ASSERT_EQ (ihdr.length, 13u);

        EXPECT_EQ (bigEndian32 (ihdr.data), static_cast<std::uint32_t> (picture.width));
        EXPECT_EQ (bigEndian32 (ihdr.data + 4), static_cast<std::uint32_t> (picture.height));
        EXPECT_EQ (int (ihdr.data[8]), 8) << "bit depth";
        EXPECT_EQ (int (ihdr.data[9]), 3) << "colour type";
        EXPECT_EQ (int (ihdr.data[12]), 0) << "interlace method";

        bool hasPalette = false;

        for (const auto& chunk : *chunks)
        {
            // Refuses the chunk itself, even if every entry in it is opaque and the pixel test
            // would pass.
            EXPECT_NE (chunk.type, "tRNS");

            if (chunk.type == "PLTE")
            {
                hasPalette = true;
                // A palette entry is three bytes, and an eight-bit index can reach 256 of them.
                EXPECT_EQ (chunk.length % 3, 0u);
                EXPECT_LE (chunk.length / 3, 256u);
            }
        }

        EXPECT_TRUE (hasPalette);
        EXPECT_EQ (chunks->back().type, "IEND");
    }

    // The names become part of the test names, so they must be unique and hold only letters,
    // digits and underscores.
    INSTANTIATE_TEST_SUITE_P (Resources, EachPicture, ::testing::ValuesIn (pictures()), [] (const ::testing::TestParamInfo<Picture>& param)
                              { return std::string (param.param.name); });

    // The lit picture is cut into the unlit one at runtime, rectangle by
    // rectangle, so any difference outside those rectangles would show as a seam.
    struct LitPair
    {
        const char* off;
        const char* on;
        // Each is x, y, width, height in the picture's own pixels, with the far edges excluded: {
        // 64, 145, 20, 288 } covers columns 64 to 83 and rows 145 to 432.
        std::vector<juce::Rectangle<int>> lit;
    };

    void PrintTo (const LitPair& pair, std::ostream* os) { *os << pair.on; }

    class EachLitPair : public EmbeddedPicturesTest,
                        public ::testing::WithParamInterface<LitPair>
    {
    };

    TEST_P (EachLitPair, DiffersOnlyInsideTheLitAreas)
    {
        const auto& pair = GetParam();
        const auto off = decode (picture (pair.off));
        const auto on = decode (picture (pair.on));

        ASSERT_TRUE (off.isValid());
        ASSERT_TRUE (on.isValid());
        // The loop reads both pictures at the same coordinates, bounded by the first one's size.
        ASSERT_EQ (off.getBounds(), on.getBounds());

        auto isLit = [&pair] (int x, int y)
        {
            for (const auto& r : pair.lit)
                if (r.contains (x, y))
                    return true;

            return false;
        };

        int strayDifferences = 0;
        // One counter per area, so that an area that never changes is not hidden by another that
        // does.
        std::vector<int> litDifferences (pair.lit.size(), 0);

        for (int y = 0; y < off.getHeight(); ++y)
        {
            for (int x = 0; x < off.getWidth(); ++x)
            {
                if (off.getPixelAt (x, y).getARGB() == on.getPixelAt (x, y).getARGB())
                    continue;

                if (! isLit (x, y))
                {
                    // Only the first stray pixel reports its position; the rest are just counted
                    // for the check after the loop.
                    if (strayDifferences++ == 0)
                        ADD_FAILURE() << "first difference outside the lit areas at " << x << "," << y;
                    continue;
                }

                // Runs on after a match, so a pixel in two overlapping areas counts for both.
                for (std::size_t i = 0; i < pair.lit.size(); ++i)
                    if (pair.lit[i].contains (x, y))
                        ++litDifferences[i];
            }
        }

        EXPECT_EQ (strayDifferences, 0);

        for (std::size_t i = 0; i < pair.lit.size(); ++i)
            EXPECT_GT (litDifferences[i], 0) << "lit area " << pair.lit[i].toString() << " looks the same in both states";
    }

    INSTANTIATE_TEST_SUITE_P (Resources, EachLitPair, ::testing::Values (
                                                          // inLeftMeter, muteIn, muteOut
                                                          LitPair { "panel_off", "panel_on", { { 64, 145, 20, 288 }, { 77, 513, 77, 44 }, { 297, 513, 77, 44 } } },
                                                          // upper and lower routing button
                                                          LitPair { "loopback_off", "loopback_on", { { 15, 98, 42, 42 }, { 15, 206, 42, 42 } } },
                                                          // the same at twice the size
                                                          LitPair { "panel_off_2x", "panel_on_2x", { { 128, 290, 40, 576 }, { 154, 1026, 154, 88 }, { 594, 1026, 154, 88 } } },
                                                          LitPair { "loopback_off_2x", "loopback_on_2x", { { 30, 196, 84, 84 }, { 30, 412, 84, 84 } } }),
                              [] (const ::testing::TestParamInfo<LitPair>& param)
                              { return std::string (param.param.on); });

} // namespace
