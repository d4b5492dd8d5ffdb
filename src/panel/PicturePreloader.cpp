#include "panel/PicturePreloader.h"

PicturePreloader::PicturePreloader (std::vector<Source> sourcesToDecode)
    : sources (std::move (sourcesToDecode)),
      pictures (sources.size())
{
    // The worker writes only into its own slots, which are read after join().
    worker = std::thread ([this]
                          {
                              for (size_t i = 0; i < sources.size(); ++i)
                                  pictures[i] = juce::ImageFileFormat::loadFrom (sources[i].data, (size_t) sources[i].size);
                          });
}

PicturePreloader::~PicturePreloader()
{
    finish();
}

void PicturePreloader::finish()
{
    if (worker.joinable())
        worker.join();
}

juce::int64 PicturePreloader::cacheKeyFor (const void* data)
{
    // As ImageCache::getFromMemory() makes it. Should that ever change, the
    // pictures are simply decoded a second time.
    return (juce::int64) (juce::pointer_sized_int) data;
}

void PicturePreloader::addToImageCache()
{
    finish();

    for (size_t i = 0; i < sources.size(); ++i)
    {
        const auto key = cacheKeyFor (sources[i].data);

        if (pictures[i].isValid() && juce::ImageCache::getFromHashCode (key).isNull())
            juce::ImageCache::addImageToCache (pictures[i], key);
    }

    pictures.clear();
    sources.clear();
}
