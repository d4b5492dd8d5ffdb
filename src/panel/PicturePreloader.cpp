/*
 * Decodes a list of in-memory pictures on one worker thread, which take() or the destructor joins.
 */
#include "panel/PicturePreloader.h"

#include <utility>

// The slots get their final number before the thread starts, so none moves while it is written.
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

std::vector<juce::Image> PicturePreloader::take()
{
    finish();
    // Only after the join, as the worker reads this list.
    sources.clear();
    return std::exchange (pictures, {});
}
