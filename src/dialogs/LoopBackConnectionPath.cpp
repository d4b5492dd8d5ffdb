/*
 * Defines the cable's destructor, which leaves its members to free themselves.
 */
#include "dialogs/LoopBackConnectionPath.h"

LoopBackConnectionPath::~LoopBackConnectionPath() = default;
