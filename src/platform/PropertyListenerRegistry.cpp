/*
 * Holds the property listeners of audio objects and calls them when properties change. A change
 * goes from notify through a task on the notification thread to dispatch, which copies the
 * object's listeners and calls them one after another without holding the lock. The lock guards
 * the registrations and the record of the call now running. remove uses that record to wait until
 * the listener is no longer being called, so its caller can then free the listener's data. Serial
 * numbers let dispatch tell whether a copied registration still exists.
 */
#include "platform/PropertyListenerRegistry.h"

namespace vtr4
{

    namespace
    {
        bool sameAddress (const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b)
        {
            return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
        }
    } // namespace

    PropertyListenerRegistry::PropertyListenerRegistry (NotificationThread& t) : thread (t)
    {
    }

    // A wildcard counts only on the registered side. A listener for one selector on any scope at
    // the main element hears that selector change on the output scope, but a changed address with
    // a wildcard scope matches only listeners registered with that wildcard.
    bool PropertyListenerRegistry::addressMatches (const AudioObjectPropertyAddress& registered,
                                                   const AudioObjectPropertyAddress& changed)
    {
        return (registered.mSelector == kAudioObjectPropertySelectorWildcard || registered.mSelector == changed.mSelector)
               && (registered.mScope == kAudioObjectPropertyScopeWildcard || registered.mScope == changed.mScope)
               && (registered.mElement == kAudioObjectPropertyElementWildcard || registered.mElement == changed.mElement);
    }

    void PropertyListenerRegistry::add (AudioObjectID object,
                                        const AudioObjectPropertyAddress& address,
                                        AudioObjectPropertyListenerProc proc,
                                        void* data)
    {
        const std::lock_guard<std::mutex> guard (lock);

        for (auto& r : registrations)
            if (r.object == object && r.proc == proc && r.data == data && sameAddress (r.address, address))
                return;

        // The serial is never reused, so a listener removed and added again during a round does
        // not pass for its earlier registration.
        registrations.push_back ({ nextSerial++, object, address, proc, data });
    }

    bool PropertyListenerRegistry::remove (AudioObjectID object,
                                           const AudioObjectPropertyAddress& address,
                                           AudioObjectPropertyListenerProc proc,
                                           void* data)
    {
        // On the notification thread the running call may be the very one that is removing, and it
        // could not finish while this waits for it.
        const auto onNotificationThread = thread.isCurrentThread();
        std::unique_lock<std::mutex> guard (lock);

        const auto found = std::find_if (registrations.begin(), registrations.end(), [&] (const Registration& r)
                                         { return r.object == object && r.proc == proc && r.data == data && sameAddress (r.address, address); });

        const auto wasRegistered = found != registrations.end();

        if (wasRegistered)
            registrations.erase (found);

        // The address is left out of the comparison, so this also waits when the same proc and
        // data are being called through another registration on that object. The wait releases the
        // lock, which dispatch needs to report the end of the call.
        if (! onNotificationThread)
            callFinished.wait (guard, [&]
                               { return ! (callInFlight && current.object == object && current.proc == proc && current.data == data); });

        return wasRegistered;
    }

    void PropertyListenerRegistry::removeAllFor (AudioObjectID object)
    {
        const std::lock_guard<std::mutex> guard (lock);
        registrations.erase (std::remove_if (registrations.begin(),
                                             registrations.end(),
                                             [object] (const Registration& r)
                                             { return r.object == object; }),
                             registrations.end());
    }

    void PropertyListenerRegistry::clear()
    {
        const std::lock_guard<std::mutex> guard (lock);
        registrations.clear();
    }

    void PropertyListenerRegistry::notify (AudioObjectID object, std::vector<AudioObjectPropertyAddress> changed)
    {
        if (changed.empty())
            return;

        // The task holds a plain pointer to this registry, which must therefore still exist when
        // the task runs.
        thread.post ([this, object, addresses = std::move (changed)]
                     { dispatch (object, addresses); });
    }

    // The caller must hold the lock.
    bool PropertyListenerRegistry::isRegistered (std::uint64_t serial) const
    {
        return std::any_of (registrations.begin(), registrations.end(), [serial] (const Registration& r)
                            { return r.serial == serial; });
    }

    void PropertyListenerRegistry::dispatch (AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& changed)
    {
        // Copies, because a listener may add or remove registrations while the loop runs. One
        // added during the round is first called for a later change.
        std::vector<Registration> targets;

        {
            const std::lock_guard<std::mutex> guard (lock);

            for (auto& r : registrations)
                if (r.object == object)
                    targets.push_back (r);
        }

        for (auto& target : targets)
        {
            std::vector<AudioObjectPropertyAddress> matching;

            for (auto& address : changed)
                if (addressMatches (target.address, address))
                    matching.push_back (address);

            if (matching.empty())
                continue;

            {
                // The check and the mark share one lock. A remove on another thread either erases
                // the registration first, and the call is skipped, or finds the call marked and
                // waits for it.
                const std::lock_guard<std::mutex> guard (lock);

                // An earlier listener of this round may have removed this one.
                if (! isRegistered (target.serial))
                    continue;

                callInFlight = true;
                current = { target.object, target.proc, target.data };
            }

            // Called without the lock, since the listener may itself call add or remove, which
            // take it.
            target.proc (object, (UInt32) matching.size(), matching.data(), target.data);

            {
                const std::lock_guard<std::mutex> guard (lock);
                callInFlight = false;
                current = {};
            }

            // Wakes every waiter, because several threads may be removing listeners and each has
            // its own condition to test.
            callFinished.notify_all();
        }
    }

} // namespace vtr4
