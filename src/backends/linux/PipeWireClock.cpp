/*
 * Follows the PipeWire daemon's "settings" metadata to learn its forced and default sample rates,
 * and writes the forced one. A Client owns the connection and a loop thread: the registry's events
 * lead to the metadata, its properties are gathered in staged, and publish() copies them to state
 * once they are complete. Other threads read state under its own lock and never touch the
 * connection without the loop's lock. When the daemon is missing or goes away, a folder watch and
 * a retry timer bring the connection back. The outer class holds the Client by shared pointer, so
 * that a caller can finish with one that stop() has just replaced.
 */
#include "backends/linux/PipeWireClock.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/impl-module.h>
#include <pipewire/pipewire.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

namespace vtr4
{

    namespace
    {
        constexpr const char* settingsName = "settings";
        constexpr const char* forceRateKey = "clock.force-rate";
        constexpr const char* defaultRateKey = "clock.rate";

        // A socket can appear a moment before its daemon listens on it, and a
        // daemon that just went away may be on its way back: a few tries,
        // further apart each time, before waiting for the socket again.
        constexpr int firstRetryMs = 20;
        // With delays doubling from 20 ms, seven tries come after 20, 40, 80, 160, 320, 640 and
        // 1280 ms, about 2.5 seconds in all.
        constexpr int retries = 7;

        // Gives 0 for a missing value or one that is not a plain number, which readers take as no
        // rate. "48000" gives 48000, while "-1" and "48000.0" give 0; the limit of seven digits
        // keeps the number within an int.
        UInt32 parseRate (const char* value)
        {
            if (value == nullptr)
                return 0;

            const auto text = juce::String::fromUTF8 (value);

            if (text.isEmpty() || text.length() > 7 || ! text.containsOnly ("0123456789"))
                return 0;

            return (UInt32) text.getIntValue();
        }
    } // namespace

    //==============================================================================
    /** Everything of the client lives on its loop's thread, or is touched with
    the loop's lock held; only the published state has a lock of its own. */
    struct PipeWireClock::Client
    {
        explicit Client (std::function<void()> changedCallback) : changed (std::move (changedCallback)) {}

        //==============================================================================
        bool create (const juce::String& path)
        {
            // The whole path is what connect() opens; the folder is what inotify watches, and the
            // bare name is what its events are compared with.
            socketPath = path.toStdString();
            const auto file = juce::File (path);
            socketFolder = file.getParentDirectory().getFullPathName().toStdString();
            socketName = file.getFileName().toStdString();

            loop = pw_thread_loop_new ("vtr4-pipewire", nullptr);

            if (loop == nullptr)
                return false;

            // No configuration file: only the protocol and the metadata
            // interface are needed, not what a client that plays would load.
            context = pw_context_new (pw_thread_loop_get_loop (loop), pw_properties_new (PW_KEY_CONFIG_NAME, "null", nullptr), 0);

            if (context == nullptr)
                return false;

            // A false return here or above leaves the parts made so far in place; the caller has
            // to call destroy(), which copes with those that are missing.
            for (auto* module : { "libpipewire-module-protocol-native", "libpipewire-module-metadata" })
                if (pw_context_load_module (context, module, nullptr, nullptr) == nullptr)
                    return false;

            return true;
        }

        void destroy()
        {
            // Waits for a setForcedRate() under way on another thread; one that comes later sees
            // destroyed and leaves the loop alone.
            const std::lock_guard<std::mutex> guard (useLock);
            destroyed = true;

            if (loop != nullptr)
            {
                // The loop's thread is still running, so the proxies and sources are taken down
                // under its lock. The lock must be given back before the stop, which waits for
                // that thread to end.
                pw_thread_loop_lock (loop);
                disconnect();

                if (folderWatch != nullptr)
                    pw_loop_destroy_source (pw_thread_loop_get_loop (loop), folderWatch);

                if (retryTimer != nullptr)
                    pw_loop_destroy_source (pw_thread_loop_get_loop (loop), retryTimer);

                folderWatch = retryTimer = nullptr;
                pw_thread_loop_unlock (loop);
                pw_thread_loop_stop (loop);
            }

            // The context goes once no thread runs its events, and before the loop it was made on.
            if (context != nullptr)
                pw_context_destroy (context);

            if (loop != nullptr)
                pw_thread_loop_destroy (loop);

            context = nullptr;
            loop = nullptr;
        }

        /** Watches the folder, tries the socket once, and starts the thread. */
        void start()
        {
            auto* l = pw_thread_loop_get_loop (loop);
            pw_thread_loop_lock (loop);

            // Armed before the first try, so that a socket made in between is seen.
            const auto watch = inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);

            // The true hands the descriptor to the source, which closes it when destroyed; a
            // descriptor that could not be given a watch is closed here. Without a watch
            // folderWatch stays null and only the retries look for the daemon.
            if (watch >= 0 && inotify_add_watch (watch, socketFolder.c_str(), IN_CREATE | IN_MOVED_TO) >= 0)
                folderWatch = pw_loop_add_io (l, watch, SPA_IO_IN, true, onFolderChanged, this);
            else if (watch >= 0)
                close (watch);

            // Made without a time, so it does not fire until retryLater() or onCoreError() sets
            // one.
            retryTimer = pw_loop_add_timer (l, onRetry, this);

            // No daemon is an answer as well: it ends the wait in PipeWireClock::start() at once
            // instead of letting the time run out. On success the answer comes from onCoreDone().
            if (! connect())
                publish (false, true);

            pw_thread_loop_unlock (loop);
            pw_thread_loop_start (loop);
        }

        //==============================================================================
        bool connect()
        {
            if (core != nullptr)
                return true;

            core = pw_context_connect (context, pw_properties_new (PW_KEY_REMOTE_NAME, socketPath.c_str(), nullptr), 0);

            if (core == nullptr)
                return false;

            // The library keeps a pointer to this table, not a copy, so it has to outlive the
            // listener. Being static, it serves all clients, which are told apart by the data
            // pointer.
            static const pw_core_events coreEvents = []
            {
                pw_core_events e {};
                e.version = PW_VERSION_CORE_EVENTS;
                e.done = onCoreDone;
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

            // The hooks are used again for each connection and must not carry links from the last
            // one.
            spa_zero (coreListener);
            spa_zero (registryListener);
            pw_core_add_listener (core, &coreListener, &coreEvents, this);
            registry = pw_core_get_registry (core, PW_VERSION_REGISTRY, 0);
            pw_registry_add_listener (registry, &registryListener, &registryEvents, this);
            // The daemon answers in order, so the done event for this request comes after the
            // globals that exist now have been announced.
            pendingSync = pw_core_sync (core, PW_ID_CORE, 0);
            return true;
        }

        // Back to the state before onGlobal() found the metadata, so that it can be bound again.
        // The invalid id keeps a later onGlobalRemoved() from matching, and staged is emptied so
        // that no old rate passes for a new daemon's.
        void forgetSettings()
        {
            if (settings != nullptr)
            {
                spa_hook_remove (&settingsListener);
                pw_proxy_destroy (reinterpret_cast<pw_proxy*> (settings));
            }

            settings = nullptr;
            settingsId = SPA_ID_INVALID;
            settingsKnown = false;
            staged = {};
        }

        // Proxies go before the core they were made on, and each hook before its object. Clearing
        // core is what lets connect() try again, so this has to come first after a loss.
        void disconnect()
        {
            forgetSettings();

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

        // Sets the timer for the next try. Passing true begins a new series; false goes on with
        // the current one, until none is left and only the folder watch can start another.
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
            // The delay is split into seconds and nanoseconds: 1280 ms becomes 1 s and 280000000
            // ns.
            timespec due { retryDelayMs / 1000, (long) (retryDelayMs % 1000) * 1000000L };
            retryDelayMs *= 2;
            pw_loop_update_timer (pw_thread_loop_get_loop (loop), retryTimer, &due, nullptr, false);
        }

        /** The state for others to read; changed is called when it differs,
        unless the change is one made here. */
        void publish (bool tellOthers, bool answered = false)
        {
            State now;
            // A connection alone is not enough: the metadata must be bound and its first
            // properties complete, or readers would take a rate not heard yet for one that is not
            // set.
            now.ready = core != nullptr && ! lost && settings != nullptr && settingsKnown;

            if (now.ready)
            {
                now.forcedRate = staged.forcedRate;
                now.defaultRate = staged.defaultRate;
            }

            bool differs = false;

            {
                const std::lock_guard<std::mutex> guard (stateLock);
                differs = now != state;
                state = now;
                // Once true it stays true, so a later loss does not make anyone wait for a first
                // answer again.
                firstAnswerCame = firstAnswerCame || answered || now.ready;
            }

            stateChanged.notify_all();

            // Called with stateLock released, since changed may well call getState(), which takes
            // it. It runs on the loop's thread, so it must not stop the client from there:
            // stopping waits for that thread.
            if (differs && tellOthers && changed)
                changed();
        }

        // True means that the request was handed to the library, not that the daemon has taken it
        // up. False means that there is no daemon with known settings to ask, and nothing has
        // changed.
        bool setForcedRate (UInt32 rate)
        {
            // The order is useLock first, then the loop's lock, as in destroy(). Code on the
            // loop's thread already has the second, so it must not ask for the first, or the two
            // threads could wait for each other.
            const std::lock_guard<std::mutex> guard (useLock);

            if (destroyed || loop == nullptr)
                return false;

            pw_thread_loop_lock (loop);
            const auto ready = core != nullptr && ! lost && settings != nullptr && settingsKnown;

            if (ready)
            {
                const auto value = std::to_string (rate);
                pw_metadata_set_property (settings, PW_ID_CORE, forceRateKey, "", value.c_str());

                // Read at once as set; the daemon's echo then changes nothing.
                staged.forcedRate = rate;
                publish (false);
            }

            pw_thread_loop_unlock (loop);
            return ready;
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

                // Events vary in length: a header, then len bytes of name padded with zeros. With
                // a 16-byte header and len 16 the next event starts 32 bytes on; strnlen() cuts
                // the padding off before the names are compared.
                for (ssize_t at = 0; at + (ssize_t) sizeof (inotify_event) <= length;)
                {
                    inotify_event event;
                    std::memcpy (&event, buffer + at, sizeof (event));
                    const auto* name = buffer + at + (ssize_t) sizeof (inotify_event);
                    ours = ours || (event.len > 0 && self.socketName == std::string (name, strnlen (name, event.len)));
                    at += (ssize_t) (sizeof (inotify_event) + event.len);
                }
            }

            // A lost connection that is not yet let go still has its core; the timer deals with
            // that one.
            if (ours && self.core == nullptr)
            {
                if (! self.connect())
                    self.retryLater (true);
            }
        }

        static void onRetry (void* data, uint64_t)
        {
            auto& self = *static_cast<Client*> (data);

            // Here no event of the old core is being handled, so its proxies can be destroyed. If
            // the folder watch has already led to a new connection, neither step does anything.
            if (self.lost)
                self.disconnect();

            if (self.core == nullptr && ! self.connect())
                self.retryLater (false);
        }

        static void onCoreDone (void* data, uint32_t id, int seq)
        {
            auto& self = *static_cast<Client*> (data);

            // Finding the metadata replaces pendingSync, so the answer to connect()'s own request
            // is then passed over and the one sent after binding counts. If no metadata was found,
            // the first answer does match, and the client is published as not ready.
            if (id != PW_ID_CORE || seq != self.pendingSync)
                return;

            // Every global and, once bound, every setting has been heard.
            self.settingsKnown = self.settings != nullptr;
            self.publish (true, true);
        }

        static void onCoreError (void* data, uint32_t id, int, int res, const char*)
        {
            auto& self = *static_cast<Client*> (data);

            // Other errors concern a single object or leave the connection standing. The test of
            // lost keeps a repeated report from starting the series of retries afresh.
            if (id != PW_ID_CORE || res != -EPIPE || self.lost)
                return;

            // The daemon went away. Its proxies are let go from the timer, not
            // from within the core's own event, and the daemon looked for again.
            self.lost = true;
            self.publish (true, true);
            self.retryLater (true);

            // Replaces the 20 ms that retryLater() has just set, so the first try comes at once
            // and the next after 40 ms. It is one nanosecond because a time of zero would disarm
            // the timer.
            timespec soon { 0, 1 };
            pw_loop_update_timer (pw_thread_loop_get_loop (self.loop), self.retryTimer, &soon, nullptr, false);
        }

        static void onGlobal (void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props)
        {
            auto& self = *static_cast<Client*> (data);

            // One metadata object is followed at a time; with one bound, further globals are
            // passed over until forgetSettings() has run.
            if (self.settings != nullptr || type == nullptr || std::strcmp (type, PW_TYPE_INTERFACE_Metadata) != 0 || props == nullptr)
                return;

            const auto* name = spa_dict_lookup (props, PW_KEY_METADATA_NAME);

            if (name == nullptr || std::strcmp (name, settingsName) != 0)
                return;

            static const pw_metadata_events metadataEvents = []
            {
                pw_metadata_events e {};
                e.version = PW_VERSION_METADATA_EVENTS;
                e.property = onProperty;
                return e;
            }();

            self.settings = static_cast<pw_metadata*> (pw_registry_bind (self.registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));

            if (self.settings == nullptr)
                return;

            self.settingsId = id;
            spa_zero (self.settingsListener);
            pw_metadata_add_listener (self.settings, &self.settingsListener, &metadataEvents, &self);

            // Its current properties follow the binding; this answers after them.
            self.pendingSync = pw_core_sync (self.core, PW_ID_CORE, self.pendingSync);
        }

        static void onGlobalRemoved (void* data, uint32_t id)
        {
            auto& self = *static_cast<Client*> (data);

            if (id != self.settingsId)
                return;

            // The connection stays up, so if the daemon offers the settings again, onGlobal()
            // binds them and asks for a new answer.
            self.forgetSettings();
            self.publish (true);
        }

        static int onProperty (void* data, uint32_t subject, const char* key, const char*, const char* value)
        {
            auto& self = *static_cast<Client*> (data);

            if (subject != PW_ID_CORE)
                return 0;

            // No key means that all properties of the subject were cleared. A key without a value
            // means that this one was removed, which parseRate() turns into 0.
            if (key == nullptr)
                self.staged = {};
            else if (std::strcmp (key, forceRateKey) == 0)
                self.staged.forcedRate = parseRate (value);
            else if (std::strcmp (key, defaultRateKey) == 0)
                self.staged.defaultRate = parseRate (value);
            else
                return 0;

            // Until the first answer the properties arrive one by one and are only gathered;
            // onCoreDone() then publishes them together, so nobody sees one rate without the
            // other.
            if (self.settingsKnown)
                self.publish (true);

            return 0;
        }

        //==============================================================================
        std::function<void()> changed;
        std::string socketPath, socketFolder, socketName;

        pw_thread_loop* loop = nullptr;
        pw_context* context = nullptr;
        // Null while there is no connection, which is the test that connect(), onRetry() and
        // onFolderChanged() go by.
        pw_core* core = nullptr;
        pw_registry* registry = nullptr;
        pw_metadata* settings = nullptr;
        spa_hook coreListener {}, registryListener {}, settingsListener {};
        uint32_t settingsId = SPA_ID_INVALID;
        // The number of the latest sync request; answers to earlier ones are ignored.
        int pendingSync = 0;
        bool settingsKnown = false; // the first answer after binding came
        bool lost = false; // the connection broke; not yet let go
        State staged; // as the daemon last said, whether known yet or not

        spa_source* folderWatch = nullptr;
        spa_source* retryTimer = nullptr;
        int retriesLeft = 0;
        int retryDelayMs = firstRetryMs;

        // Held while the loop is used from outside its thread, and while it is
        // destroyed: a caller may still hold this after stop().
        std::mutex useLock;
        bool destroyed = false;

        mutable std::mutex stateLock;
        std::condition_variable stateChanged;
        // The copy other threads see, changed only in publish() with stateLock held.
        State state;
        bool firstAnswerCame = false;
    };

    //==============================================================================
    PipeWireClock::PipeWireClock (std::function<void()> changedCallback) : changed (std::move (changedCallback)) {}

    PipeWireClock::~PipeWireClock()
    {
        stop();
    }

    // With nothing but XDG_RUNTIME_DIR=/run/user/1000 set, this gives /run/user/1000/pipewire-0. A
    // name that is already an absolute path needs no folder. The result is empty when neither
    // variable holds an absolute path, and start() then makes no client.
    juce::String PipeWireClock::findSocketPath()
    {
        auto name = juce::SystemStats::getEnvironmentVariable ("PIPEWIRE_REMOTE", {});

        if (name.isEmpty())
            name = "pipewire-0";

        if (name.startsWithChar ('/'))
            return name;

        for (auto* variable : { "PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR" })
        {
            const auto folder = juce::SystemStats::getEnvironmentVariable (variable, {});

            if (folder.startsWithChar ('/'))
                return folder + "/" + name;
        }

        return {};
    }

    void PipeWireClock::start (std::chrono::milliseconds firstAnswer)
    {
        // The old client's thread has ended before a new one is made, so two never call changed
        // side by side.
        stop();

        const auto path = findSocketPath();

        if (path.isEmpty())
            return;

        // Initialising the library concerns the whole process, so it is done once however many
        // clocks are made or restarted.
        static std::once_flag initialised;
        std::call_once (initialised, []
                        {
                            pw_init (nullptr, nullptr);

                            // The library warns of things a user of the panel cannot act
                            // on (no realtime priority for its threads); PIPEWIRE_DEBUG
                            // still chooses when set.
                            if (std::getenv ("PIPEWIRE_DEBUG") == nullptr)
                                pw_log_set_level (SPA_LOG_LEVEL_ERROR); });

        auto fresh = std::make_shared<Client> (changed);

        if (! fresh->create (path))
        {
            std::cerr << "vtr4-panel: cannot make a PipeWire client, so the sample rate cannot be set: "
                      << std::strerror (errno) << std::endl;
            fresh->destroy();
            return;
        }

        fresh->start();
        // Stored before the wait, so that a callback made during it already reads this client
        // through getState().
        std::atomic_store (&client, fresh);

        // The wait lets go of stateLock, so publish() can get in, and an answer that came earlier
        // is found in the flag. Running out of time is no failure: the client stays, and its state
        // follows when the daemon answers.
        std::unique_lock<std::mutex> guard (fresh->stateLock);
        fresh->stateChanged.wait_for (guard, firstAnswer, [&fresh]
                                      { return fresh->firstAnswerCame; });
    }

    void PipeWireClock::stop()
    {
        // Readers that took the client before keep it; they find it stopped.
        if (const auto c = std::atomic_exchange (&client, std::shared_ptr<Client>()))
            c->destroy();
    }

    PipeWireClock::State PipeWireClock::getState() const
    {
        // Taking a share of the client keeps it alive for this call, even if stop() runs
        // meanwhile. What is returned is a copy, so its fields belong together.
        const auto c = std::atomic_load (&client);

        if (c == nullptr)
            return {};

        const std::lock_guard<std::mutex> guard (c->stateLock);
        return c->state;
    }

    bool PipeWireClock::setForcedRate (UInt32 rate)
    {
        const auto c = std::atomic_load (&client);
        return c != nullptr && c->setForcedRate (rate);
    }

} // namespace vtr4
