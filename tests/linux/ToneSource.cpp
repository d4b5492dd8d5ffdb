/*
 * Plays a stereo 1 kHz sine into a chosen PipeWire daemon, with a level for each channel. The
 * constructor connects and starts a stream, and from then on PipeWire calls onProcess to fill each
 * buffer. Levels reach that callback through two atomics, so setLevels needs no loop lock. The
 * destructor takes the stream, connection, loop thread and context down in that order. The
 * properties given to the constructor decide how the node presents itself, and usbCardSource
 * supplies a set that imitates a USB sound card's input.
 */
#include "ToneSource.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/param.h>
#include <spa/pod/builder.h>

#include <atomic>
#include <cmath>
#include <stdexcept>

namespace vtr4::test
{

    struct ToneSource::Impl
    {
        pw_thread_loop* loop = nullptr;
        pw_context* context = nullptr;
        pw_core* core = nullptr;
        pw_stream* stream = nullptr;
        // Linked into the stream's listener list, so it has to stay in place for as long as the
        // stream exists.
        spa_hook listener {};

        // Linear factors, left then right, written by setLevels and read by onProcess on another
        // thread.
        std::atomic<float> amplitude[2] { 0.0f, 0.0f };
        double phase = 0.0;

        // 0 dB gives 1.0 and -20 dB gives 0.1. Minus infinity, like other non-finite values, gives
        // silence.
        static float linear (float decibels) { return std::isfinite (decibels) ? std::pow (10.0f, decibels / 20.0f) : 0.0f; }

        // A 1 kHz sine at 48 kHz: every twelfth sample is a peak.
        static void onProcess (void* data)
        {
            auto& self = *static_cast<Impl*> (data);
            auto* buffer = pw_stream_dequeue_buffer (self.stream);

            // No buffer is free in this cycle, so there is nothing to fill or queue.
            if (buffer == nullptr)
                return;

            auto& d = buffer->buffer->datas[0];
            auto* samples = static_cast<float*> (d.data);
            // A frame is two floats, 8 bytes, so 8192 bytes hold 1024 frames. A requested count of
            // 0 means no suggestion, and a larger one is held to the buffer's size.
            auto frames = d.maxsize / (2 * sizeof (float));

            if (buffer->requested > 0 && buffer->requested < frames)
                frames = (uint32_t) buffer->requested;

            const float left = self.amplitude[0], right = self.amplitude[1];

            for (uint32_t i = 0; i < frames; ++i)
            {
                const auto s = (float) std::sin (self.phase);
                // A step of 1000/48000 of a turn makes a period of 48 samples: from phase 0, the
                // positive peak falls on sample 12 and the negative one on sample 36.
                self.phase += 2.0 * M_PI * 1000.0 / 48000.0;
                samples[2 * i] = s * left;
                samples[2 * i + 1] = s * right;
            }

            // Wrapped so that the phase stays small and precise over a long run, while the sine
            // continues unbroken into the next buffer.
            self.phase = std::fmod (self.phase, 2.0 * M_PI);
            d.chunk->offset = 0;
            d.chunk->stride = 2 * sizeof (float);
            d.chunk->size = (uint32_t) (frames * 2 * sizeof (float));
            pw_stream_queue_buffer (self.stream, buffer);
        }
    };

    ToneSource::ToneSource (const std::string& runtimeFolder, const std::map<std::string, std::string>& properties, float leftDb, float rightDb)
        : impl (std::make_unique<Impl>())
    {
        pw_init (nullptr, nullptr);
        setLevels (leftDb, rightDb);

        impl->loop = pw_thread_loop_new ("test-tone", nullptr);
        impl->context = pw_context_new (pw_thread_loop_get_loop (impl->loop), pw_properties_new (PW_KEY_CONFIG_NAME, "client.conf", nullptr), 0);
        // Held from before the thread starts until the stream is connected, so the loop cannot
        // dispatch events on half-built objects.
        pw_thread_loop_lock (impl->loop);
        pw_thread_loop_start (impl->loop);

        // A remote name that is an absolute path is used as the socket itself, which selects the
        // daemon in this folder over the user's own.
        const auto socket = runtimeFolder + "/pipewire-0";
        impl->core = pw_context_connect (impl->context, pw_properties_new (PW_KEY_REMOTE_NAME, socket.c_str(), nullptr), 0);

        if (impl->core == nullptr)
        {
            pw_thread_loop_unlock (impl->loop);
            throw std::runtime_error ("the tone cannot reach the daemon at " + socket);
        }

        // Without autoconnect the session manager is not asked to link the stream. The dsp mode
        // gives each channel a port of its own.
        auto* props = pw_properties_new (PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_NODE_AUTOCONNECT, "false", "adapter.auto-port-config", "{ mode = dsp monitor = false control = false position = preserve }", nullptr);

        // Set last, so a caller's value replaces a default above with the same key.
        for (const auto& [key, value] : properties)
            pw_properties_set (props, key.c_str(), value.c_str());

        // Static because the listener keeps a pointer to this table after the constructor returns.
        static const pw_stream_events events = []
        {
            pw_stream_events e {};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = Impl::onProcess;

            return e;
        }();

        impl->stream = pw_stream_new (impl->core, "test tone", props);
        pw_stream_add_listener (impl->stream, &impl->listener, &events, impl.get());

        // The format is built inside this stack buffer, so it must last until pw_stream_connect
        // has returned. It has to match the interleaved float pairs and the 48 kHz step in
        // onProcess.
        uint8_t buffer[512];
        auto builder = SPA_POD_BUILDER_INIT (buffer, sizeof (buffer));
        spa_audio_info_raw info {};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = 48000;
        info.channels = 2;
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
        const spa_pod* params[1] = { spa_format_audio_raw_build (&builder, SPA_PARAM_EnumFormat, &info) };
        // MAP_BUFFERS makes datas[0].data a usable pointer. RT_PROCESS runs onProcess on the
        // realtime data thread, so it must not block.
        pw_stream_connect (impl->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, (pw_stream_flags) (PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS), params, 1);
        pw_thread_loop_unlock (impl->loop);
    }

    ToneSource::~ToneSource()
    {
        pw_thread_loop_lock (impl->loop);

        if (impl->stream != nullptr)
            pw_stream_destroy (impl->stream);

        if (impl->core != nullptr)
            pw_core_disconnect (impl->core);

        // Unlocked before the stop, which waits for a thread that may need the lock to finish. The
        // context uses the loop, so the loop is destroyed last.
        pw_thread_loop_unlock (impl->loop);
        pw_thread_loop_stop (impl->loop);
        pw_context_destroy (impl->context);
        pw_thread_loop_destroy (impl->loop);
    }

    void ToneSource::setLevels (float leftDb, float rightDb)
    {
        // Two separate stores: a buffer begun between them can pair the new left level with the
        // old right one. onProcess reads both once per buffer, so a change starts at a buffer's
        // edge.
        impl->amplitude[0] = Impl::linear (leftDb);
        impl->amplitude[1] = Impl::linear (rightDb);
    }

    std::map<std::string, std::string> ToneSource::usbCardSource (int cardNumber)
    {
        const auto card = std::to_string (cardNumber);
        // Card 2 gives the path "surround40:2" and "2" for the card keys. The channel count and
        // positions follow the stereo stream, not the four channels in the name.
        return { { "media.class", "Audio/Source" },
                 { "node.name", "alsa_input.usb-Vantrel_Vantrel_R4-00.analog-surround-40" },
                 { "node.description", "Vantrel R4 Analog Surround 4.0" },
                 { "device.api", "alsa" },
                 { "device.class", "sound" },
                 { "device.bus", "usb" },
                 { "api.alsa.path", "surround40:" + card },
                 { "api.alsa.card", card },
                 { "api.alsa.pcm.card", card },
                 { "api.alsa.pcm.stream", "capture" },
                 { "alsa.card", card },
                 { "alsa.driver_name", "snd_usb_audio" },
                 { "audio.channels", "2" },
                 { "audio.position", "FL,FR" } };
    }

} // namespace vtr4::test
