#pragma once

// The inside of PipeWireLevels, shared by its files: the client on its own
// thread loop (PipeWireLevelsClient.cpp: the connection and what the
// registry says), its streams and links (PipeWireLevelsStreams.cpp), and the
// measurements they fill. Everything of the client is touched on its loop's
// thread or with the loop's lock held; the measurements' peaks are atomics.

#include "backends/linux/PipeWireLevels.h"
#include "platform/AudioHardware.h"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vtr4
{

    namespace pipeWireLevels
    {
        // As the sample-rate client: a few tries after a loss, further apart
        // each time, then the folder is watched for the socket.
        constexpr int firstRetryMs = 20;
        constexpr int retries = 7;

        inline const float wakeLevel = std::pow (10.0f, kAudioPeakLevelWakeDecibels / 20.0f);

        inline std::atomic<bool> noServerSaid { false };

        /** A whole number as a property gives it ("1", "0x17c8"), or -1. */
        inline int parseNumber (const char* value)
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

        inline const char* lookup (const spa_dict* props, const char* key)
        {
            return props != nullptr ? spa_dict_lookup (props, key) : nullptr;
        }

        inline int cardNumberIn (const spa_dict* props)
        {
            for (auto* key : { "api.alsa.card", "api.alsa.pcm.card", "alsa.card" })
                if (const auto number = parseNumber (lookup (props, key)); number >= 0)
                    return number;

            return -1;
        }

        inline float toDecibels (float peak)
        {
            return peak > 0.0f ? 20.0f * std::log10 (peak) : -std::numeric_limits<float>::infinity();
        }

        inline void raiseTo (std::atomic<float>& value, float peak)
        {
            auto current = value.load();

            while (peak > std::max (current, 0.0f) && ! value.compare_exchange_weak (current, peak))
            {
            }

            // Nothing new yet (-1): even silence is news now.
            if (current < 0.0f && peak <= 0.0f)
                value.compare_exchange_strong (current, 0.0f);
        }
    } // namespace pipeWireLevels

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
        bool create (const juce::String& path);

        void start();

        void destroy();

        //==============================================================================
        bool connect();

        void disconnect();

        template <typename Object>
        static void forget (Object& object)
        {
            if (object.proxy == nullptr)
                return;

            spa_hook_remove (&object.listener);
            pw_proxy_destroy (object.proxy);
            object.proxy = nullptr;
        }

        void retryLater (bool fromTheStart);

        //==============================================================================
        // The measurements' streams and links, as the graph now stands.
        uint32_t findTarget (const Measurement& m) const;

        /** The node's first two ports of a direction, in the node's order. */
        std::vector<uint32_t> portsOf (uint32_t node, bool output) const;

        void dropLinks (Measurement& m);

        void dropStream (Measurement& m);

        void relink();

        pw_proxy* link (Measurement& m, uint32_t fromPort, uint32_t toPort);

        void makeStream (Measurement& m);

        //==============================================================================
        static void onStreamState (void* data, pw_stream_state, pw_stream_state state, const char*);

        struct Rise
        {
            int card, side, channel;
        };

        /** On the data thread, once a period: no locks, no allocation. */
        static void onProcess (void* data);

        static int onRise (spa_loop*, bool, uint32_t, const void* data, size_t size, void* userData);

        //==============================================================================
        static void onFolderChanged (void* data, int fd, uint32_t);

        static void onRetry (void* data, uint64_t);

        static void onCoreError (void* data, uint32_t id, int, int res, const char*);

        static void onGlobal (void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props);

        static void onNodeInfo (void* data, const pw_node_info* info);

        static void onDeviceInfo (void* data, const pw_device_info* info);

        static void onGlobalRemoved (void* data, uint32_t id);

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
        int retryDelayMs = pipeWireLevels::firstRetryMs;

        std::map<uint32_t, std::unique_ptr<Node>> nodes;
        std::map<uint32_t, std::unique_ptr<Device>> devices;
        std::map<uint32_t, Port> ports;

        // Changed under the loop's lock and this one; read under either.
        mutable std::mutex measurementsLock;
        std::vector<std::shared_ptr<Measurement>> measurements;
    };

} // namespace vtr4
