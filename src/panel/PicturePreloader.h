#pragma once

// Decodes embedded pictures on a thread of its own while the caller goes on,
// then puts them in the framework's image cache, so that the usual
// ImageCache::getFromMemory() for the same data finds them decoded. The panel
// starts it before the first text is measured, which makes the framework scan
// the installed fonts: on a second core the pictures cost start-up nothing.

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

    /** Waits for the decoding; pictures not handed over are dropped. */
    ~PicturePreloader();

    /** Waits for the decoding, then adds every picture the cache does not
        hold yet under the key getFromMemory() looks for. Once only. */
    void addToImageCache();

    /** The cache's key for embedded data: its address. */
    static juce::int64 cacheKeyFor (const void* data);

private:
    void finish();

    std::vector<Source> sources;
    std::vector<juce::Image> pictures;
    std::thread worker;

    JUCE_DECLARE_NON_COPYABLE (PicturePreloader)
};
