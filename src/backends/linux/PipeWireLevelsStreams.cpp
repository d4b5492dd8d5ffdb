// The levels' capture streams: the card's node each side measures, the links
// from its first two ports to the stream, and the peaks taken once a period.

#include "backends/linux/PipeWireLevelsClient.h"

#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace vtr4
{

    using namespace pipeWireLevels;

    // A known card number settles the match, the node's own before its device's. When both are
    // missing, the USB vendor and product ids decide, and a vendor id of 0 matches nothing. With
    // m.card.number 2, a node on card 3 is refused even if its ids match. SPA_ID_INVALID means
    // that no node fits at present.
    uint32_t PipeWireLevels::Client::findTarget (const Measurement& m) const
    {
        const auto* wanted = m.side == 0 ? "Audio/Source" : "Audio/Sink";

        for (const auto& [id, node] : nodes)
        {
            if (node->mediaClass != wanted)
                continue;

            const auto deviceAt = devices.find (node->device);
            const auto* device = deviceAt != devices.end() ? deviceAt->second.get() : nullptr;
            const auto card = node->card >= 0 ? node->card : (device != nullptr ? device->card : -1);

            if (card >= 0 ? card == m.card.number
                          : (device != nullptr && m.card.vendorId != 0 && device->vendorId == m.card.vendorId
                             && device->productId == m.card.productId))
                return id;
        }

        return SPA_ID_INVALID;
    }

    // Sorting puts the lowest port index first, whatever order the ports came in: (1, 57) and (0,
    // 61) give 61, 57. At most two come back, fewer while ports are still missing.
    std::vector<uint32_t> PipeWireLevels::Client::portsOf (uint32_t node, bool output) const
    {
        std::vector<std::pair<int, uint32_t>> found;

        for (const auto& [id, port] : ports)
            if (port.node == node && port.output == output && port.index >= 0)
                found.emplace_back (port.index, id);

        std::sort (found.begin(), found.end());
        std::vector<uint32_t> result;

        for (size_t i = 0; i < found.size() && i < 2; ++i)
            result.push_back (found[i].second);

        return result;
    }

    // An empty slot is what tells relink to make a link, so each slot is cleared, and before its
    // proxy is destroyed.
    void PipeWireLevels::Client::dropLinks (Measurement& m)
    {
        for (auto*& link : m.links)
            if (link != nullptr)
                pw_proxy_destroy (std::exchange (link, nullptr));
    }

    void PipeWireLevels::Client::dropStream (Measurement& m)
    {
        dropLinks (m);

        if (m.streamNodeProxy != nullptr)
            pw_proxy_destroy (m.streamNodeProxy);

        if (m.stream != nullptr)
        {
            // The listener goes first: destroying the stream can change its state, and
            // onStreamState would then relink in the middle of the teardown.
            spa_hook_remove (&m.streamListener);
            pw_stream_destroy (m.stream);
        }

        m.streamNodeProxy = nullptr;
        m.stream = nullptr;
        m.streamNode = SPA_ID_INVALID;
        m.target = SPA_ID_INVALID;
    }

    // Brings the measurements up to what the graph now holds and leaves alone what already fits,
    // so it can be called again and again. onStreamState calls it too, even from inside
    // makeStream, so it goes by the state kept in m at each step.
    void PipeWireLevels::Client::relink()
    {
        for (auto& measurement : measurements)
        {
            auto& m = *measurement;
            const auto target = findTarget (m);

            if (target != m.target)
            {
                // The links are tied to the old node, so they go before the target changes.
                // Zeroing the values keeps a card that went from showing its last level.
                dropLinks (m);
                m.target = target;

                for (auto& value : m.last)
                    value = 0.0f;
            }

            // Without a live core nothing can be created, but the target has been brought up to
            // date by now.
            if (core == nullptr || lost)
                continue;

            // Made even without a target. Its node id comes later through onStreamState, which
            // calls relink again to make the links.
            if (m.stream == nullptr)
                makeStream (m);

            if (m.target == SPA_ID_INVALID || m.streamNode == SPA_ID_INVALID)
                continue;

            // A sink's output ports are its monitor. Ports come one by one.
            const auto from = portsOf (m.target, true);
            const auto to = portsOf (m.streamNode, false);

            // Fills empty slots up to the shorter list: with two ports on one side and one on the
            // other, one link is made and the second waits for a later call. A link that came back
            // null is tried again then.
            for (size_t i = 0; i < from.size() && i < to.size(); ++i)
                if (m.links[i] == nullptr)
                    m.links[i] = link (m, from[i], to[i]);
        }
    }

    // The proxy goes into a slot of m.links, where dropLinks destroys it. With lingering off, the
    // link does not outlive this client's connection.
    pw_proxy* PipeWireLevels::Client::link (Measurement& m, uint32_t fromPort, uint32_t toPort)
    {
        auto* props = pw_properties_new (PW_KEY_OBJECT_LINGER, "false", nullptr);
        pw_properties_setf (props, PW_KEY_LINK_OUTPUT_NODE, "%u", m.target);
        pw_properties_setf (props, PW_KEY_LINK_OUTPUT_PORT, "%u", fromPort);
        pw_properties_setf (props, PW_KEY_LINK_INPUT_NODE, "%u", m.streamNode);
        pw_properties_setf (props, PW_KEY_LINK_INPUT_PORT, "%u", toPort);

        // What plays is measured while it plays: the link alone does not
        // keep the sink running.
        if (m.side == 1)
            pw_properties_set (props, PW_KEY_LINK_PASSIVE, "true");

        auto* proxy = static_cast<pw_proxy*> (pw_core_create_object (core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
        pw_properties_free (props);
        return proxy;
    }

    // Connects the stream without a target; relink links it once its ports are known. On failure
    // m.stream is left null, so the next relink tries again.
    void PipeWireLevels::Client::makeStream (Measurement& m)
    {
        const auto name = juce::String ("vtr4-panel.level-meter.") + (m.side == 0 ? "input" : "output");
        auto* props = pw_properties_new (PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", nullptr);
        pw_properties_set (props, PW_KEY_NODE_NAME, name.toRawUTF8());
        pw_properties_set (props, PW_KEY_NODE_DESCRIPTION, "VT-R4 Panel level meter");
        pw_properties_set (props, PW_KEY_APP_NAME, "VT-R4 Panel");

        // Linked here, so a session manager leaves it alone.
        pw_properties_set (props, PW_KEY_NODE_AUTOCONNECT, "false");
        pw_properties_set (props, PW_KEY_NODE_DONT_RECONNECT, "true");

        // Long periods: fewer wake-ups; other clients' shorter ones win.
        pw_properties_set (props, PW_KEY_NODE_LATENCY, "2048/48000");

        // One mono port a channel to link to, as a session manager would
        // have the stream show; with none, it would show no port at all.
        pw_properties_set (props, "adapter.auto-port-config", "{ mode = dsp monitor = false control = false position = preserve }");

        // The stream takes over props, so they are not freed here as link frees its own.
        m.stream = pw_stream_new (core, "VT-R4 Panel level meter", props);

        if (m.stream == nullptr)
            return;

        // PipeWire keeps a pointer to this table, not a copy, so it has to outlive the streams.
        static const pw_stream_events streamEvents = []
        {
            pw_stream_events e {};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = onStreamState;
            e.process = onProcess;
            return e;
        }();

        spa_zero (m.streamListener);
        // Set before the listener is added, since onStreamState reaches the client through it.
        m.owner = this;
        pw_stream_add_listener (m.stream, &m.streamListener, &streamEvents, &m);

        uint8_t buffer[512];
        auto builder = SPA_POD_BUILDER_INIT (buffer, sizeof (buffer));
        spa_audio_info_raw info {};
        // onProcess counts on interleaved floats in two channels; a change here needs one there.
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = 48000; // the adapter's ports need a whole format; it converts from the graph's
        info.channels = 2;
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
        const spa_pod* params[1] = { spa_format_audio_raw_build (&builder, SPA_PARAM_EnumFormat, &info) };

        // Mapping gives onProcess memory it can read. RT_PROCESS runs it on the realtime data
        // thread, where it must not block.
        const auto flags = (pw_stream_flags) (PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);

        if (pw_stream_connect (m.stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0)
        {
            spa_hook_remove (&m.streamListener);
            pw_stream_destroy (m.stream);
            m.stream = nullptr;
        }
    }

    // Below PAUSED, and on an error, the stream has no usable node id. Going between paused and
    // streaming keeps the id and so the links; a changed id drops them, as they belong to the old
    // node's ports.
    void PipeWireLevels::Client::onStreamState (void* data, pw_stream_state, pw_stream_state state, const char*)
    {
        auto& m = *static_cast<Measurement*> (data);

        // Its ports are set up once its own format is agreed (paused);
        // one asked for before is undone by that.
        const auto node = m.stream != nullptr && state >= PW_STREAM_STATE_PAUSED ? pw_stream_get_node_id (m.stream) : SPA_ID_INVALID;

        if (node != m.streamNode)
        {
            m.owner->dropLinks (m);
            m.streamNode = node;
        }

        m.owner->relink();
    }

    void PipeWireLevels::Client::onProcess (void* data)
    {
        auto& m = *static_cast<Measurement*> (data);
        auto* buffer = pw_stream_dequeue_buffer (m.stream);

        if (buffer == nullptr)
            return;

        float peaks[2] = { 0.0f, 0.0f };
        const auto& d = buffer->buffer->datas[0];

        // Testing the offset first keeps the subtraction from wrapping: with maxsize 4096 and
        // offset 1024, a size of 3072 passes and 3073 does not. A refused chunk counts as silence.
        if (d.data != nullptr && d.chunk != nullptr && d.chunk->offset <= d.maxsize && d.chunk->size <= d.maxsize - d.chunk->offset)
        {
            const auto* samples = reinterpret_cast<const float*> (static_cast<const char*> (d.data) + d.chunk->offset);
            // Channels alternate, so 0.1, -0.5, 0.3, 0.2 gives peaks of 0.3 and 0.5.
            const auto count = d.chunk->size / sizeof (float);

            // A NaN fails the comparison and is passed by.
            for (size_t i = 0; i < count; ++i)
                if (std::fabs (samples[i]) > peaks[i % 2])
                    peaks[i % 2] = std::fabs (samples[i]);
        }

        // Goes back even when its chunk was refused, or the stream would run out of buffers.
        pw_stream_queue_buffer (m.stream, buffer);

        for (auto channel = 0; channel < 2; ++channel)
        {
            m.last[channel] = peaks[channel];
            raiseTo (m.sinceRead[channel], peaks[channel]);

            // The exchange lets one loud period report the rise; later ones stay quiet until the
            // channel is armed again.
            if (peaks[channel] >= wakeLevel && m.armed[channel].exchange (false))
            {
                const Rise rise { m.card.number, m.side, channel + 1 };
                // This does not wait for onRise, so rise may be gone by then; the loop carries a
                // copy of its bytes.
                pw_loop_invoke (pw_thread_loop_get_loop (m.owner->loop), onRise, 0, &rise, sizeof (rise), false, m.owner);
            }
        }
    }

    // Runs on the client's loop, away from the realtime thread. The bytes are copied into a Rise
    // of its own, as data need not be aligned for one.
    int PipeWireLevels::Client::onRise (spa_loop*, bool, uint32_t, const void* data, size_t size, void* userData)
    {
        auto& self = *static_cast<Client*> (userData);
        Rise rise {};

        if (size != sizeof (rise) || ! self.rose)
            return 0;

        std::memcpy (&rise, data, sizeof (rise));
        self.rose (rise.card, rise.side, rise.channel);
        return 0;
    }

} // namespace vtr4
