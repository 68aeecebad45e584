// Which port errors mean that the device went away (an adapter unplugged),
// so that the control window waits for it to come back.
#pragma once

// PortLoss_posix.cpp: EIO, ENOENT; PortLoss_win32.cpp: the Windows codes a
// vanished device gives.
bool PortDeviceGone(int ErrorCode);
