#include "platform/PowerServices.h"

io_connect_t IORegisterForSystemPower (void*, IONotificationPortRef*, IOServiceInterestCallback, io_object_t*) { return 0; }
IOReturn IODeregisterForSystemPower (io_object_t*) { return kIOReturnError; }
IOReturn IOAllowPowerChange (io_connect_t, intptr_t) { return kIOReturnBadArgument; }
kern_return_t IOServiceClose (io_connect_t) { return KERN_INVALID_NAME; }
