#include <windows.h>

#include "PortLoss.h"

bool PortDeviceGone(int ErrorCode) {
    switch (DWORD(ErrorCode)) {
        case ERROR_FILE_NOT_FOUND:  // not there when opened
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_COMMAND:  // the driver's answer once the adapter is gone
        case ERROR_GEN_FAILURE:
        case ERROR_DEVICE_NOT_CONNECTED:
            return true;
        default:
            return false;
    }
}
