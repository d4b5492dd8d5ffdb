/*
 * Keeps system power registrations in the shared PlatformState and records the clients' answers to
 * power messages. Registering creates one entry with its own port and two handles, the connection
 * and the notifier, which both carry the entry's id. Answering and closing look up the connection,
 * while deregistering follows the notifier back to the entry. The lookups and changes made here
 * run under state.lock; the run-loop source is created and the backend is told after that lock has
 * been dropped.
 */
#include "platform/PowerServices.h"

#include "platform/CFInternals.h"
#include "platform/FaultSource.h"
#include "platform/HardwareBackend.h"
#include "platform/PlatformState.h"

using vtr4::PlatformState;

io_connect_t IORegisterForSystemPower (void* refCon,
                                       IONotificationPortRef* port,
                                       IOServiceInterestCallback callback,
                                       io_object_t* notifier)
{
    // Leaves before anything is created, so the out-parameters keep their old values when 0 is
    // returned. A null refCon is accepted, as it is only stored for the callback.
    if (vtr4::injectedFault ("IORegisterForSystemPower") || port == nullptr || callback == nullptr
        || notifier == nullptr)
        return 0;

    auto& state = PlatformState::get();
    int registrationId, portId;
    io_connect_t connection;

    {
        // The entry and both handles are made under one lock, so no other holder of the lock can
        // see a registration with only one of its handles.
        const std::lock_guard<std::mutex> guard (state.lock);
        registrationId = state.nextId();
        portId = state.makePort();

        PlatformState::Handle connectionHandle (PlatformState::HandleKind::powerConnection, registrationId);
        PlatformState::Handle notifierHandle (PlatformState::HandleKind::powerNotifier, registrationId);

        auto& registration = state.powerRegistrations[registrationId];
        registration.port = portId;
        registration.callback = callback;
        registration.refCon = refCon;
        registration.connection = connection = state.makeHandle (std::move (connectionHandle));
        registration.notifier = *notifier = state.makeHandle (std::move (notifierHandle));
    }

    // The source captures the port number, not the registration, so scheduling it needs no look
    // into powerRegistrations.
    auto source = vtr4::cf::makeRunLoopSource ([portId] (bool added)
                                               { PlatformState::get().setPortScheduled (portId, added); });
    *port = new IONotificationPort { portId, source };
    return connection;
}

IOReturn IODeregisterForSystemPower (io_object_t* notifier)
{
    if (auto fault = vtr4::injectedFault ("IODeregisterForSystemPower"))
        return *fault;

    if (notifier == nullptr)
        return kIOReturnBadArgument;

    auto& state = PlatformState::get();
    const std::lock_guard<std::mutex> guard (state.lock);
    auto* handle = state.findHandle (*notifier, PlatformState::HandleKind::powerNotifier);

    if (handle == nullptr)
        return kIOReturnBadArgument;

    // The owner id must be read from the handle before the handle is released. The connection
    // handle is not released here; IOServiceClose does that.
    state.powerRegistrations.erase (handle->owner);
    state.releaseHandleLocked (*notifier);
    *notifier = 0;
    return kIOReturnSuccess;
}

IOReturn IOAllowPowerChange (io_connect_t connection, intptr_t notificationID)
{
    auto& state = PlatformState::get();
    const auto fault = vtr4::injectedFault ("IOAllowPowerChange");
    vtr4::PowerAllowance allowance;

    {
        const std::lock_guard<std::mutex> guard (state.lock);
        allowance.connection = connection;
        allowance.notificationID = notificationID;

        // A refused answer is recorded too, with its error as the result. Erasing the id makes an
        // answer count once: a second one with the same notificationID finds nothing to erase and
        // is recorded with matched false.
        if (fault.has_value())
            allowance.result = *fault;
        else if (state.findHandle (connection, PlatformState::HandleKind::powerConnection) == nullptr)
            allowance.result = kIOReturnBadArgument;
        else
            allowance.matched = state.powerMessagesAwaitingAnswer.erase (notificationID) > 0;

        state.powerAllowances.push_back (allowance);
    }

    // Told after the lock is dropped, so the backend is free to take it, and only for an answer
    // that a message was waiting for.
    if (allowance.matched)
        if (auto* backend = vtr4::getHardwareBackend())
            backend->powerChangeAllowed (notificationID);

    return allowance.result;
}

kern_return_t IOServiceClose (io_connect_t connection)
{
    if (auto fault = vtr4::injectedFault ("IOServiceClose"))
        return *fault;

    auto& state = PlatformState::get();
    const std::lock_guard<std::mutex> guard (state.lock);

    // The kind is checked as well as the number, so passing a notifier here gives
    // KERN_INVALID_NAME instead of releasing it.
    if (state.findHandle (connection, PlatformState::HandleKind::powerConnection) == nullptr)
        return KERN_INVALID_NAME;

    return state.releaseHandleLocked (connection);
}
