/*
 * Only EIO and ENOENT count as the port device gone.
 */
#include <cerrno>

#include "PortLoss.h"

bool PortDeviceGone(int ErrorCode) { return ErrorCode == EIO || ErrorCode == ENOENT; }
