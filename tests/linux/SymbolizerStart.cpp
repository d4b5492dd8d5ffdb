// In the thread sanitizer's build, its symbolizer is started while the
// process still has one thread. umockdev's preload library looks libc's
// functions up with dlsym the first time each is called. If that first call
// comes from inside the symbolizer, which walks the loaded libraries holding
// the loader's lock, while another thread loads a library (the backend does,
// for its ALSA plugin and its PipeWire client), the two threads deadlock.
// Seen once a few hundred runs, when umockdev's own worker thread drew a
// report just as the PipeWire client started.

#if defined(__SANITIZE_THREAD__)

    #include <sanitizer/common_interface_defs.h>

namespace
{
    [[maybe_unused]] const bool symbolizerStarted = []
    {
        char text[256];
        __sanitizer_symbolize_pc (__builtin_return_address (0), "%p %F %L", text, sizeof (text));
        return true;
    }();
} // namespace

#endif
