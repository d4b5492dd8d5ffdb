#include "backends/linux/PipeWireLevels.h"

#include "backends/linux/PipeWireClock.h"
#include "platform/AudioHardware.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/param.h>
#include <spa/param/port-config.h>
#include <spa/pod/builder.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vtr4
{

    namespace
    {
        // As the sample-rate client: a few tries after a loss, further apart
        // each time, then the folder is watched for the socket.
        constexpr int firstRetryMs = 20;
        constexpr int retries = 7;

        const float wakeLevel = std::pow (10.0f, kAudioPeakLevelWakeDecibels / 20.0f);

        std::atomic<bool> noServerSaid { false };

        /** A whole number as a property gives it ("1", "0x17c8"), or -1. */
        int parseNumber (const char* value)
        {
            if (value == nullptr)
                return -1;

            const auto text = juce::String::fromUTF8 (value).trim();

            if (text.startsWithIgnoreCase ("0x"))
            {
                const auto digits = text.substring (2);
                return digits.isNotEmpty() && digits.length() <= 6 && digits.containsOnly ("0123456789abcdefABCDEF") ? digits.getHexValue32() : -1;
            }

            return text.isNotEmpty() && text.length() <= 6 && text.containsOnly ("0123456789") ? text.getIntValue() : -1;
        }

        const char* lookup (const spa_dict* props, const char* key)
        {
            return props != nullptr ? spa_dict_lookup (props, key) : nullptr;
        }

        int cardNumberIn (const spa_dict* props)
        {
            for (auto* key : { "api.alsa.card", "api.alsa.pcm.card", "alsa.card" })
                if (const auto number = parseNumber (lookup (props, key)); number >= 0)
                    return number;

            return -1;
        }

        float toDecibels (float peak)
        {
            return peak > 0.0f ? 20.0f * std::log10 (peak) : -std::numeric_limits<float>::infinity();
        }

        void raiseTo (std::atomic<float>& value, float peak)
        {
            auto current = value.load();

            while (peak > std::max (current, 0.0f) && ! value.compare_exchange_weak (current, peak))
            {
            }

            // Nothing new yet (-1): even silence is news now.
            if (current < 0.0f && peak <= 0.0f)
                value.compare_exchange_strong (current, 0.0f);
        }
    } // namespace

    //==============================================================================
    struct PipeWireLevels::Measurement
    {
        Card card;
        int side = 0;

        // Written on the data thread per period, read by anyone.
        std::atomic<float> sinceRead[2] { -1.0f, -1.0f }; // -1: no period since the last read
        std::atomic<float> last[2] { 0.0f, 0.0f };
        std::atomic<bool> armed[2] { true, true };

        // The client's, under its loop's lock.
        PipeWireLevels::Client* owner = nullptr;
        pw_stream* stream = nullptr;
        spa_hook streamListener {};
        uint32_t streamNode = SPA_ID_INVALID;
        pw_proxy* streamNodeProxy = nullptr;
        uint32_t target = SPA_ID_INVALID;
        pw_proxy* links[2] {}; // channel 1 and 2, each made once both its ports are there
    };

    //==============================================================================
    struct PipeWireLevels::Client
    {
        struct Node
        {
            Client* owner = nullptr;
            std::string mediaClass;
            int card = -1;
            uint32_t device = SPA_ID_INVALID;
            pw_proxy* proxy = nullptr;
            spa_hook listener {};
        };

        struct Device
        {
            Client* owner = nullptr;
            int card = -1;
            int vendorId = 0, productId = 0;
            pw_proxy* proxy = nullptr;
            spa_hook listener {};
        };

        struct Port
        {
            uint32_t node = SPA_ID_INVALID;
            int index = -1;
            bool output = false;
        };

        explicit Client (std::function<void (int, int, int)> r) : rose (std::move (r)) {}

        //==============================================================================
        bool create (const juce::String& path)
        {
            socketPath = path.toStdString();
            const auto file = juce::File (path);
            socketFolder = file.getParentDirectory().getFullPathName().toStdString();
            socketName = file.getFileName().toStdString();

            loop = pw_thread_loop_new ("vtr4-levels", nullptr);

            if (loop == nullptr)
                return false;

            // A client's usual configuration: what a capture stream needs.
            context = pw_context_new (pw_thread_loop_get_loop (loop), pw_properties_new (PW_KEY_CONFIG_NAME, "client.conf", nullptr), 0);
            return context != nullptr;
        }

        void start()
        {
            auto* l = pw_thread_loop_get_loop (loop);
            pw_thread_loop_lock (loop);

            const auto watch = inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);

            if (watch >= 0 && inotify_add_watch (watch, socketFolder.c_str(), IN_CREATE | IN_MOVED_TO) >= 0)
                folderWatch = pw_loop_add_io (l, watch, SPA_IO_IN, true, onFolderChanged, this);
            else if (watch >= 0)
                close (watch);

            retryTimer = pw_loop_add_timer (l, onRetry, this);

            if (! connect() && ! noServerSaid.exchange (true))
                std::cerr << "vtr4-panel: no PipeWire server at " << socketPath
                          << ", so the level meters stay dark until one runs" << std::endl;

            pw_thread_loop_unlock (loop);
            pw_thread_loop_start (loop);
        }

        void destroy()
        {
            if (loop != nullptr)
            {
                pw_thread_loop_lock (loop);
                disconnect();

                for (auto* source : { folderWatch, retryTimer })
                    if (source != nullptr)
                        pw_loop_destroy_source (pw_thread_loop_get_loop (loop), source);

                folderWatch = retryTimer = nullptr;
                pw_thread_loop_unlock (loop);
                pw_thread_loop_stop (loop);
            }

            if (context != nullptr)
                pw_context_destroy (context);

            if (loop != nullptr)
                pw_thread_loop_destroy (loop);

            context = nullptr;
            loop = nullptr;
        }

        //==============================================================================
        bool connect()
        {
            if (core != nullptr)
                return true;

            core = pw_context_connect (context, pw_properties_new (PW_KEY_REMOTE_NAME, socketPath.c_str(), nullptr), 0);

            if (core == nullptr)
                return false;

            static const pw_core_events coreEvents = []
            {
                pw_core_events e {};
                e.version = PW_VERSION_CORE_EVENTS;
                e.error = onCoreError;
                return e;
            }();

            static const pw_registry_events registryEvents = []
            {
                pw_registry_events e {};
                e.version = PW_VERSION_REGISTRY_EVENTS;
                e.global = onGlobal;
                e.global_remove = onGlobalRemoved;
                return e;
            }();

            spa_zero (coreListener);
            spa_zero (registryListener);
            pw_core_add_listener (core, &coreListener, &coreEvents, this);
            registry = pw_core_get_registry (core, PW_VERSION_REGISTRY, 0);
            pw_registry_add_listener (registry, &registryListener, &registryEvents, this);
            relink();
            return true;
        }

        void disconnect()
        {
            for (auto& m : measurements)
                dropStream (*m);

            for (auto& [id, node] : nodes)
                forget (*node);

            for (auto& [id, device] : devices)
                forget (*device);

            nodes.clear();
            devices.clear();
            ports.clear();

            if (registry != nullptr)
            {
                spa_hook_remove (&registryListener);
                pw_proxy_destroy (reinterpret_cast<pw_proxy*> (registry));
            }

            if (core != nullptr)
            {
                spa_hook_remove (&coreListener);
                pw_core_disconnect (core);
            }

            registry = nullptr;
            core = nullptr;
            lost = false;
        }

        template <typename Object>
        static void forget (Object& object)
        {
            if (object.proxy == nullptr)
                return;

            spa_hook_remove (&object.listener);
            pw_proxy_destroy (object.proxy);
            object.proxy = nullptr;
        }

        void retryLater (bool fromTheStart)
        {
            if (fromTheStart)
            {
                retriesLeft = retries;
                retryDelayMs = firstRetryMs;
            }

            if (retriesLeft <= 0 || retryTimer == nullptr)
                return;

            --retriesLeft;
            timespec due { retryDelayMs / 1000, (long) (retryDelayMs % 1000) * 1000000L };
            retryDelayMs *= 2;
            pw_loop_update_timer (pw_thread_loop_get_loop (loop), retryTimer, &due, nullptr, false);
        }

        //==============================================================================
        // The measurements' streams and links, as the graph now stands.
        uint32_t findTarget (const Measurement& m) const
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

        /** The node's first two ports of a direction, in the node's order. */
        std::vector<uint32_t> portsOf (uint32_t node, bool output) const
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

        void dropLinks (Measurement& m)
        {
            for (auto*& link : m.links)
                if (link != nullptr)
                    pw_proxy_destroy (std::exchange (link, nullptr));
        }

        void dropStream (Measurement& m)
        {
            dropLinks (m);

            if (m.streamNodeProxy != nullptr)
                pw_proxy_destroy (m.streamNodeProxy);

            if (m.stream != nullptr)
            {
                spa_hook_remove (&m.streamListener);
                pw_stream_destroy (m.stream);
            }

            m.streamNodeProxy = nullptr;
            m.stream = nullptr;
            m.streamNode = SPA_ID_INVALID;
            m.target = SPA_ID_INVALID;
        }

        void relink()
        {
            for (auto& measurement : measurements)
            {
                auto& m = *measurement;
                const auto target = findTarget (m);

                if (target != m.target)
                {
                    dropLinks (m);
                    m.target = target;

                    for (auto& value : m.last)
                        value = 0.0f;
                }

                if (core == nullptr || lost)
                    continue;

                if (m.stream == nullptr)
                    makeStream (m);

                if (m.target == SPA_ID_INVALID || m.streamNode == SPA_ID_INVALID)
                    continue;

                // A sink's output ports are its monitor. Ports come one by one.
                const auto from = portsOf (m.target, true);
                const auto to = portsOf (m.streamNode, false);

                for (size_t i = 0; i < from.size() && i < to.size(); ++i)
                    if (m.links[i] == nullptr)
                        m.links[i] = link (m, from[i], to[i]);
            }
        }

        pw_proxy* link (Measurement& m, uint32_t fromPort, uint32_t toPort)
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

        void makeStream (Measurement& m)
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

            m.stream = pw_stream_new (core, "VT-R4 Panel level meter", props);

            if (m.stream == nullptr)
                return;

            static const pw_stream_events streamEvents = []
            {
                pw_stream_events e {};
                e.version = PW_VERSION_STREAM_EVENTS;
                e.state_changed = onStreamState;
                e.process = onProcess;
                return e;
            }();

            spa_zero (m.streamListener);
            m.owner = this;
            pw_stream_add_listener (m.stream, &m.streamListener, &streamEvents, &m);

            uint8_t buffer[512];
            auto builder = SPA_POD_BUILDER_INIT (buffer, sizeof (buffer));
            spa_audio_info_raw info {};
            info.format = SPA_AUDIO_FORMAT_F32;
            info.rate = 48000; // the adapter's ports need a whole format; it converts from the graph's
            info.channels = 2;
            info.position[0] = SPA_AUDIO_CHANNEL_FL;
            info.position[1] = SPA_AUDIO_CHANNEL_FR;
            const spa_pod* params[1] = { spa_format_audio_raw_build (&builder, SPA_PARAM_EnumFormat, &info) };

            const auto flags = (pw_stream_flags) (PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);

            if (pw_stream_connect (m.stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0)
            {
                spa_hook_remove (&m.streamListener);
                pw_stream_destroy (m.stream);
                m.stream = nullptr;
            }
        }

        /** A stream's node has ports to link to once its port configuration
        says so, which a session manager would set; with none there, or one
        that leaves the stream alone as not to be connected, this does. One
        mono port a channel, as every audio node of the server has. */
        void showPorts (Measurement& m)
        {
            if (m.streamNodeProxy != nullptr)
                pw_proxy_destroy (m.streamNodeProxy);

            m.streamNodeProxy = nullptr;

            if (m.streamNode == SPA_ID_INVALID || registry == nullptr)
                return;

            m.streamNodeProxy = static_cast<pw_proxy*> (pw_registry_bind (registry, m.streamNode, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));

            if (m.streamNodeProxy == nullptr)
                return;

            uint8_t formatBuffer[512], buffer[1024];
            auto formatBuilder = SPA_POD_BUILDER_INIT (formatBuffer, sizeof (formatBuffer));
            auto builder = SPA_POD_BUILDER_INIT (buffer, sizeof (buffer));
            spa_audio_info_raw info {};
            info.format = SPA_AUDIO_FORMAT_F32P;
            info.rate = 48000; // the ports' nominal rate: the graph runs them at its own
            info.channels = 2;
            info.position[0] = SPA_AUDIO_CHANNEL_FL;
            info.position[1] = SPA_AUDIO_CHANNEL_FR;
            auto* format = spa_format_audio_raw_build (&formatBuilder, SPA_PARAM_PortConfig, &info);
            auto* config = static_cast<spa_pod*> (spa_pod_builder_add_object (&builder,
                                                                              SPA_TYPE_OBJECT_ParamPortConfig,
                                                                              SPA_PARAM_PortConfig,
                                                                              SPA_PARAM_PORT_CONFIG_direction,
                                                                              SPA_POD_Id (SPA_DIRECTION_INPUT),
                                                                              SPA_PARAM_PORT_CONFIG_mode,
                                                                              SPA_POD_Id (SPA_PARAM_PORT_CONFIG_MODE_dsp),
                                                                              SPA_PARAM_PORT_CONFIG_format,
                                                                              SPA_POD_Pod (format)));
            pw_node_set_param (reinterpret_cast<pw_node*> (m.streamNodeProxy), SPA_PARAM_PortConfig, 0, config);
        }

        //==============================================================================
        static void onStreamState (void* data, pw_stream_state, pw_stream_state state, const char*)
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

        struct Rise
        {
            int card, side, channel;
        };

        /** On the data thread, once a period: no locks, no allocation. */
        static void onProcess (void* data)
        {
            auto& m = *static_cast<Measurement*> (data);
            auto* buffer = pw_stream_dequeue_buffer (m.stream);

            if (buffer == nullptr)
                return;

            float peaks[2] = { 0.0f, 0.0f };
            const auto& d = buffer->buffer->datas[0];

            if (d.data != nullptr && d.chunk != nullptr && d.chunk->offset <= d.maxsize && d.chunk->size <= d.maxsize - d.chunk->offset)
            {
                const auto* samples = reinterpret_cast<const float*> (static_cast<const char*> (d.data) + d.chunk->offset);
                const auto count = d.chunk->size / sizeof (float);

                // A NaN fails the comparison and is passed by.
                for (size_t i = 0; i < count; ++i)
                    if (std::fabs (samples[i]) > peaks[i % 2])
                        peaks[i % 2] = std::fabs (samples[i]);
            }

            pw_stream_queue_buffer (m.stream, buffer);

            for (auto channel = 0; channel < 2; ++channel)
            {
                m.last[channel] = peaks[channel];
                raiseTo (m.sinceRead[channel], peaks[channel]);

                if (peaks[channel] >= wakeLevel && m.armed[channel].exchange (false))
                {
                    const Rise rise { m.card.number, m.side, channel + 1 };
                    pw_loop_invoke (pw_thread_loop_get_loop (m.owner->loop), onRise, 0, &rise, sizeof (rise), false, m.owner);
                }
            }
        }

        static int onRise (spa_loop*, bool, uint32_t, const void* data, size_t size, void* userData)
        {
            auto& self = *static_cast<Client*> (userData);
            Rise rise {};

            if (size != sizeof (rise) || ! self.rose)
                return 0;

            std::memcpy (&rise, data, sizeof (rise));
            self.rose (rise.card, rise.side, rise.channel);
            return 0;
        }

        //==============================================================================
        static void onFolderChanged (void* data, int fd, uint32_t)
        {
            auto& self = *static_cast<Client*> (data);
            alignas (inotify_event) char buffer[4096];
            auto ours = false;

            for (;;)
            {
                const auto length = read (fd, buffer, sizeof (buffer));

                if (length <= 0)
                    break;

                for (ssize_t at = 0; at + (ssize_t) sizeof (inotify_event) <= length;)
                {
                    inotify_event event;
                    std::memcpy (&event, buffer + at, sizeof (event));
                    const auto* name = buffer + at + (ssize_t) sizeof (inotify_event);
                    ours = ours || (event.len > 0 && self.socketName == std::string (name, strnlen (name, event.len)));
                    at += (ssize_t) (sizeof (inotify_event) + event.len);
                }
            }

            if (ours && self.core == nullptr && ! self.connect())
                self.retryLater (true);
        }

        static void onRetry (void* data, uint64_t)
        {
            auto& self = *static_cast<Client*> (data);

            if (self.lost)
                self.disconnect();

            if (self.core == nullptr && ! self.connect())
                self.retryLater (false);
        }

        static void onCoreError (void* data, uint32_t id, int, int res, const char*)
        {
            auto& self = *static_cast<Client*> (data);

            if (id != PW_ID_CORE || res != -EPIPE || self.lost)
                return;

            // The server went away: let go from the timer, not from within
            // the core's own event, and look for it again.
            self.lost = true;
            self.retryLater (true);
            timespec soon { 0, 1 };
            pw_loop_update_timer (pw_thread_loop_get_loop (self.loop), self.retryTimer, &soon, nullptr, false);
        }

        static void onGlobal (void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props)
        {
            auto& self = *static_cast<Client*> (data);

            if (type == nullptr || self.registry == nullptr)
                return;

            if (std::strcmp (type, PW_TYPE_INTERFACE_Port) == 0)
            {
                Port port;
                port.node = (uint32_t) parseNumber (lookup (props, PW_KEY_NODE_ID));
                port.index = parseNumber (lookup (props, PW_KEY_PORT_ID));
                const auto* direction = lookup (props, PW_KEY_PORT_DIRECTION);
                port.output = direction != nullptr && std::strcmp (direction, "out") == 0;
                self.ports[id] = port;
                self.relink();
                return;
            }

            const auto* mediaClass = lookup (props, PW_KEY_MEDIA_CLASS);

            if (mediaClass == nullptr)
                return;

            if (std::strcmp (type, PW_TYPE_INTERFACE_Node) == 0
                && (std::strcmp (mediaClass, "Audio/Source") == 0 || std::strcmp (mediaClass, "Audio/Sink") == 0))
            {
                auto node = std::make_unique<Node>();
                node->owner = &self;
                node->mediaClass = mediaClass;
                node->proxy = static_cast<pw_proxy*> (pw_registry_bind (self.registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));

                if (node->proxy == nullptr)
                    return;

                static const pw_node_events nodeEvents = []
                {
                    pw_node_events e {};
                    e.version = PW_VERSION_NODE_EVENTS;
                    e.info = onNodeInfo;
                    return e;
                }();

                pw_proxy_add_object_listener (node->proxy, &node->listener, &nodeEvents, node.get());
                self.nodes[id] = std::move (node);
            }
            else if (std::strcmp (type, PW_TYPE_INTERFACE_Device) == 0 && std::strcmp (mediaClass, "Audio/Device") == 0)
            {
                auto device = std::make_unique<Device>();
                device->owner = &self;
                device->proxy = static_cast<pw_proxy*> (pw_registry_bind (self.registry, id, PW_TYPE_INTERFACE_Device, PW_VERSION_DEVICE, 0));

                if (device->proxy == nullptr)
                    return;

                static const pw_device_events deviceEvents = []
                {
                    pw_device_events e {};
                    e.version = PW_VERSION_DEVICE_EVENTS;
                    e.info = onDeviceInfo;
                    return e;
                }();

                pw_proxy_add_object_listener (device->proxy, &device->listener, &deviceEvents, device.get());
                self.devices[id] = std::move (device);
            }
        }

        static void onNodeInfo (void* data, const pw_node_info* info)
        {
            auto& node = *static_cast<Node*> (data);

            if (info == nullptr || (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) == 0)
                return;

            node.card = cardNumberIn (info->props);
            const auto device = parseNumber (lookup (info->props, PW_KEY_DEVICE_ID));
            node.device = device >= 0 ? (uint32_t) device : SPA_ID_INVALID;
            node.owner->relink();
        }

        static void onDeviceInfo (void* data, const pw_device_info* info)
        {
            auto& device = *static_cast<Device*> (data);

            if (info == nullptr || (info->change_mask & PW_DEVICE_CHANGE_MASK_PROPS) == 0)
                return;

            device.card = cardNumberIn (info->props);
            device.vendorId = std::max (0, parseNumber (lookup (info->props, "device.vendor.id")));
            device.productId = std::max (0, parseNumber (lookup (info->props, "device.product.id")));

            if (device.owner != nullptr)
                device.owner->relink();
        }

        static void onGlobalRemoved (void* data, uint32_t id)
        {
            auto& self = *static_cast<Client*> (data);

            if (const auto node = self.nodes.find (id); node != self.nodes.end())
            {
                forget (*node->second);
                self.nodes.erase (node);
            }
            else if (const auto device = self.devices.find (id); device != self.devices.end())
            {
                forget (*device->second);
                self.devices.erase (device);
            }
            else
            {
                self.ports.erase (id);
            }

            self.relink();
        }

        //==============================================================================
        std::function<void (int, int, int)> rose;
        std::string socketPath, socketFolder, socketName;

        pw_thread_loop* loop = nullptr;
        pw_context* context = nullptr;
        pw_core* core = nullptr;
        pw_registry* registry = nullptr;
        spa_hook coreListener {}, registryListener {};
        bool lost = false;

        spa_source* folderWatch = nullptr;
        spa_source* retryTimer = nullptr;
        int retriesLeft = 0;
        int retryDelayMs = firstRetryMs;

        std::map<uint32_t, std::unique_ptr<Node>> nodes;
        std::map<uint32_t, std::unique_ptr<Device>> devices;
        std::map<uint32_t, Port> ports;

        // Changed under the loop's lock and this one; read under either.
        mutable std::mutex measurementsLock;
        std::vector<std::shared_ptr<Measurement>> measurements;
    };

    //==============================================================================
    PipeWireLevels::PipeWireLevels (std::function<void (int, int, int)> r) : rose (std::move (r)) {}

    PipeWireLevels::~PipeWireLevels()
    {
        stop();
    }

    void PipeWireLevels::setMeasuring (const Card& card, int side, bool on)
    {
        if (on == isMeasuring (card.number, side))
            return;

        auto c = std::atomic_load (&client);

        if (on && c == nullptr)
        {
            const auto path = PipeWireClock::findSocketPath();

            if (path.isEmpty())
            {
                if (! noServerSaid.exchange (true))
                    std::cerr << "vtr4-panel: no runtime folder to find PipeWire in, so the level meters stay dark" << std::endl;

                return;
            }

            static std::once_flag initialised;
            std::call_once (initialised, []
                            { pw_init (nullptr, nullptr); });

            c = std::make_shared<Client> (rose);

            if (! c->create (path))
            {
                std::cerr << "vtr4-panel: cannot make a PipeWire client for the level meters: " << std::strerror (errno) << std::endl;
                c->destroy();
                return;
            }

            c->start();
            std::atomic_store (&client, c);
        }

        if (c == nullptr)
            return;

        pw_thread_loop_lock (c->loop);

        {
            const std::lock_guard<std::mutex> guard (c->measurementsLock);

            if (on)
            {
                auto m = std::make_shared<Measurement>();
                m->card = card;
                m->side = side;
                m->owner = c.get();
                c->measurements.push_back (m);
            }
            else
            {
                for (auto it = c->measurements.begin(); it != c->measurements.end(); ++it)
                {
                    if ((*it)->card.number == card.number && (*it)->side == side)
                    {
                        c->dropStream (**it);
                        c->measurements.erase (it);
                        break;
                    }
                }
            }
        }

        c->relink();
        const auto nothingLeft = c->measurements.empty();
        pw_thread_loop_unlock (c->loop);

        // Nothing measured: no client, no thread, no connection.
        if (nothingLeft)
            stop();
    }

    bool PipeWireLevels::isMeasuring (int cardNumber, int side) const
    {
        const auto c = std::atomic_load (&client);

        if (c == nullptr)
            return false;

        const std::lock_guard<std::mutex> guard (c->measurementsLock);
        return std::any_of (c->measurements.begin(), c->measurements.end(), [&] (const auto& m)
                            { return m->card.number == cardNumber && m->side == side; });
    }

    void PipeWireLevels::forgetCard (int cardNumber)
    {
        for (auto side = 0; side < 2; ++side)
            setMeasuring ({ cardNumber, 0, 0 }, side, false);
    }

    float PipeWireLevels::readPeak (int cardNumber, int side, int channel)
    {
        const auto c = std::atomic_load (&client);
        std::shared_ptr<Measurement> m;

        if (c != nullptr && (channel == 1 || channel == 2))
        {
            const std::lock_guard<std::mutex> guard (c->measurementsLock);

            for (auto& candidate : c->measurements)
                if (candidate->card.number == cardNumber && candidate->side == side)
                    m = candidate;
        }

        if (m == nullptr)
            return -std::numeric_limits<float>::infinity();

        const auto index = (size_t) channel - 1;
        auto peak = m->sinceRead[index].exchange (-1.0f);

        // No period since the last read: the last one's peak, once. A node
        // that stopped (it went, or nothing runs its graph) reads as silence.
        if (peak < 0.0f)
            peak = m->last[index].exchange (0.0f);

        const auto decibels = toDecibels (peak);
        m->armed[index] = ! (decibels >= kAudioPeakLevelWakeDecibels);
        return decibels;
    }

    void PipeWireLevels::stop()
    {
        if (const auto c = std::atomic_exchange (&client, std::shared_ptr<Client>()))
            c->destroy();
    }

} // namespace vtr4
