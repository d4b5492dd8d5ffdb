#pragma once

// System power messages: registration, the message values and the answer a
// client gives to a sleep request. Messages arrive on the JUCE message thread
// once the returned port's run-loop source was added with CFRunLoopAddSource.

#include "platform/UsbServices.h"

#include <cstdint>

using natural_t = UInt32;

constexpr natural_t kIOMessageCanSystemSleep = 0xE0000270u;
constexpr natural_t kIOMessageSystemWillSleep = 0xE0000280u;
constexpr natural_t kIOMessageSystemWillNotSleep = 0xE0000290u;
constexpr natural_t kIOMessageSystemHasPoweredOn = 0xE0000300u;
constexpr natural_t kIOMessageSystemWillPowerOn = 0xE0000320u;

/** messageArgument identifies the message; a client answers can-sleep and
    will-sleep by passing it to IOAllowPowerChange. */
using IOServiceInterestCallback = void (*) (void* refCon,
                                            io_service_t service,
                                            natural_t messageType,
                                            void* messageArgument);

/** Returns the connection to answer on (0 on failure), and sets the port
    whose run-loop source must be added and the notifier to deregister with. */
io_connect_t IORegisterForSystemPower (void* refCon,
                                       IONotificationPortRef* port,
                                       IOServiceInterestCallback callback,
                                       io_object_t* notifier);

/** Stops the messages of that registration; releases the notifier. */
IOReturn IODeregisterForSystemPower (io_object_t* notifier);

/** kIOReturnBadArgument for a connection that is not a power registration. */
IOReturn IOAllowPowerChange (io_connect_t connection, intptr_t notificationID);

/** Closes the connection from IORegisterForSystemPower. */
kern_return_t IOServiceClose (io_connect_t connection);
