// The levels' client: its thread loop and connection to the daemon in the
// user's runtime folder, found again when the daemon goes and comes back, and
// the registry's nodes, devices and ports, which relink the streams.

#include "backends/linux/PipeWireLevelsClient.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

namespace vtr4
{

    using namespace pipeWireLevels;

    // Keeps the whole path for connecting, and its folder and file name apart for the watch:
    // inotify reports bare names within a folder. On false, whatever was made stays in the fields
    // for destroy() to free.
    bool PipeWireLevels::Client::create (const juce::String& path)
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

    // Sets up the sources and tries a first connection before the thread runs, so no callback
    // fires until all of it is in place. A missing server is no failure: the watch stays and
    // connects later.
    void PipeWireLevels::Client::start()
    {
        auto* l = pw_thread_loop_get_loop (loop);
        pw_thread_loop_lock (loop);

        // Watching begins before the first connect(), so a socket that appears in between is still
        // reported. Non-blocking, because onFolderChanged reads until nothing is left.
        const auto watch = inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);

        // The true hands the descriptor to the source, which closes it when destroyed; if the
        // watch could not be added, it is closed here instead.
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

    // Takes a half-made client too, since each pointer is checked, and the nulls at the end let a
    // second call do nothing. Must not run on the loop's own thread, which it joins.
    void PipeWireLevels::Client::destroy()
    {
        if (loop != nullptr)
        {
            // The thread is still running here, so the connection and the sources are taken down
            // under its lock.
            pw_thread_loop_lock (loop);
            disconnect();

            for (auto* source : { folderWatch, retryTimer })
                if (source != nullptr)
                    pw_loop_destroy_source (pw_thread_loop_get_loop (loop), source);

            folderWatch = retryTimer = nullptr;
            pw_thread_loop_unlock (loop);
            // Only after unlocking: a callback waiting for the lock could otherwise never finish,
            // and the join would hang.
            pw_thread_loop_stop (loop);
        }

        // The context works on the loop, so it has to go first.
        if (context != nullptr)
            pw_context_destroy (context);

        if (loop != nullptr)
            pw_thread_loop_destroy (loop);

        context = nullptr;
        loop = nullptr;
    }

    // True means a connection exists, not that anything is known yet: nodes, devices and ports
    // arrive afterwards through onGlobal. On false core stays null, which is what onFolderChanged
    // and onRetry test before trying again.
    bool PipeWireLevels::Client::connect()
    {
        if (core != nullptr)
            return true;

        core = pw_context_connect (context, pw_properties_new (PW_KEY_REMOTE_NAME, socketPath.c_str(), nullptr), 0);

        if (core == nullptr)
            return false;

        // Static because a listener keeps a pointer to its event table, which must outlive it.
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

        // The hooks are reused for every connection, so they are cleared of the previous one's
        // links.
        spa_zero (coreListener);
        spa_zero (registryListener);
        pw_core_add_listener (core, &coreListener, &coreEvents, this);
        registry = pw_core_get_registry (core, PW_VERSION_REGISTRY, 0);
        pw_registry_add_listener (registry, &registryListener, &registryEvents, this);
        relink();
        return true;
    }

    // Lets go of all that belongs to this connection, from the inside out: streams, bound proxies,
    // registry, then the core, whose disconnection would take remaining proxies with it. The
    // measurements themselves stay, so that relink() can serve them on the next connection. The
    // maps are emptied because their ids mean nothing to another server.
    void PipeWireLevels::Client::disconnect()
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

    // Arms the one-shot timer for the next attempt, doubling the wait each time. From the start,
    // seven tries wait 20, 40, 80, 160, 320, 640 and 1280 ms, about 2.5 s together; after that
    // only the folder's watch brings a new attempt.
    void PipeWireLevels::Client::retryLater (bool fromTheStart)
    {
        if (fromTheStart)
        {
            retriesLeft = retries;
            retryDelayMs = firstRetryMs;
        }

        if (retriesLeft <= 0 || retryTimer == nullptr)
            return;

        --retriesLeft;
        // Split into seconds and nanoseconds: 1280 ms becomes 1 s and 280000000 ns.
        timespec due { retryDelayMs / 1000, (long) (retryDelayMs % 1000) * 1000000L };
        retryDelayMs *= 2;
        pw_loop_update_timer (pw_thread_loop_get_loop (loop), retryTimer, &due, nullptr, false);
    }

    void PipeWireLevels::Client::onFolderChanged (void* data, int fd, uint32_t)
    {
        auto& self = *static_cast<Client*> (data);
        alignas (inotify_event) char buffer[4096];
        auto ours = false;

        for (;;)
        {
            const auto length = read (fd, buffer, sizeof (buffer));

            if (length <= 0)
                break;

            // Records vary in length: a header, then len bytes of name. With a 16-byte header and
            // a len of 16, at moves on by 32.
            for (ssize_t at = 0; at + (ssize_t) sizeof (inotify_event) <= length;)
            {
                inotify_event event;
                std::memcpy (&event, buffer + at, sizeof (event));
                const auto* name = buffer + at + (ssize_t) sizeof (inotify_event);
                // The name is padded with zero bytes, so its length is measured within len rather
                // than taken from it.
                ours = ours || (event.len > 0 && self.socketName == std::string (name, strnlen (name, event.len)));
                at += (ssize_t) (sizeof (inotify_event) + event.len);
            }
        }

        // The socket's file can appear before the daemon accepts connections, so a failed attempt
        // starts the series of retries afresh.
        if (ours && self.core == nullptr && ! self.connect())
            self.retryLater (true);
    }

    // Serves both uses of the timer: clearing up after a lost connection, then trying to connect.
    // A failure here uses up the current series instead of restarting it.
    void PipeWireLevels::Client::onRetry (void* data, uint64_t)
    {
        auto& self = *static_cast<Client*> (data);

        if (self.lost)
            self.disconnect();

        if (self.core == nullptr && ! self.connect())
            self.retryLater (false);
    }

    void PipeWireLevels::Client::onCoreError (void* data, uint32_t id, int, int res, const char*)
    {
        auto& self = *static_cast<Client*> (data);

        // Only a broken pipe on the core itself means the connection is gone; other errors leave
        // it standing. Once lost is set, further reports must not restart the series.
        if (id != PW_ID_CORE || res != -EPIPE || self.lost)
            return;

        // The server went away: let go from the timer, not from within
        // the core's own event, and look for it again.
        self.lost = true;
        // Refills the tries and arms 20 ms, which the update below replaces at once. If that first
        // attempt fails, the waits go on from 40 ms.
        self.retryLater (true);
        // One nanosecond, since a time of zero would disarm the timer.
        timespec soon { 0, 1 };
        pw_loop_update_timer (pw_thread_loop_get_loop (self.loop), self.retryTimer, &soon, nullptr, false);
    }

    // Runs for each object the server already has and for each new one. Ports are complete from
    // their registry properties; nodes and devices are bound, because their card numbers are read
    // from the info events that follow.
    void PipeWireLevels::Client::onGlobal (void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props)
    {
        auto& self = *static_cast<Client*> (data);

        if (type == nullptr || self.registry == nullptr)
            return;

        if (std::strcmp (type, PW_TYPE_INTERFACE_Port) == 0)
        {
            Port port;
            // A missing node id gives -1, which the cast turns into SPA_ID_INVALID.
            port.node = (uint32_t) parseNumber (lookup (props, PW_KEY_NODE_ID));
            port.index = parseNumber (lookup (props, PW_KEY_PORT_ID));
            const auto* direction = lookup (props, PW_KEY_PORT_DIRECTION);
            port.output = direction != nullptr && std::strcmp (direction, "out") == 0;
            self.ports[id] = port;
            // Nodes and their ports arrive separately, so a port may be the one a waiting link
            // still needs.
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

            // The listener holds the node's raw address. Moving the unique_ptr into the map leaves
            // that address unchanged, but forget() has to remove the listener before the node is
            // erased.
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

    // Info events also report other changes, such as of state; without the properties bit, the
    // known card and device are kept.
    void PipeWireLevels::Client::onNodeInfo (void* data, const pw_node_info* info)
    {
        auto& node = *static_cast<Node*> (data);

        if (info == nullptr || (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) == 0)
            return;

        node.card = cardNumberIn (info->props);
        const auto device = parseNumber (lookup (info->props, PW_KEY_DEVICE_ID));
        // Tested before the cast, so a node without a device gets the invalid id explicitly.
        node.device = device >= 0 ? (uint32_t) device : SPA_ID_INVALID;
        node.owner->relink();
    }

    void PipeWireLevels::Client::onDeviceInfo (void* data, const pw_device_info* info)
    {
        auto& device = *static_cast<Device*> (data);

        if (info == nullptr || (info->change_mask & PW_DEVICE_CHANGE_MASK_PROPS) == 0)
            return;

        device.card = cardNumberIn (info->props);
        // An absent or unreadable id becomes 0, the value Card uses for a card not on USB;
        // "0x17c8" becomes 6088.
        device.vendorId = std::max (0, parseNumber (lookup (info->props, "device.vendor.id")));
        device.productId = std::max (0, parseNumber (lookup (info->props, "device.product.id")));

        if (device.owner != nullptr)
            device.owner->relink();
    }

    // Only an id is given, not a type, but ids are unique among the server's objects, so at most
    // one map holds it. Erasing an id unknown to ports does nothing.
    void PipeWireLevels::Client::onGlobalRemoved (void* data, uint32_t id)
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

        // After the erase, so that targets and links are worked out without the removed object.
        self.relink();
    }

} // namespace vtr4
