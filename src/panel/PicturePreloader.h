#pragma once

// Decodes embedded pictures on a thread of its own while the caller goes on.
// The panel starts it before the menu bar's first measure, which makes the
// framework scan the installed fonts: on a second core the pictures then
// cost the start-up nothing.

#include <juce_graphics/juce_graphics.h>

#include <thread>
#include <vector>

class PicturePreloader
{
public:
    struct Source
    {
        const void* data;
        int size;
    };

    /** Starts decoding at once, in the order given. */
    explicit PicturePreloader (std::vector<Source> sources);

    /** Waits for the decoding; pictures not taken are dropped. */
    ~PicturePreloader();

    /** Waits for the decoding and hands over the pictures in the order of
        their sources; an invalid image where the data was no picture. The
        second call gets nothing. */
    std::vector<juce::Image> take();

private:
    void finish();

    std::vector<Source> sources;
    std::vector<juce::Image> pictures;
    std::thread worker;

    JUCE_DECLARE_NON_COPYABLE (PicturePreloader)
};
