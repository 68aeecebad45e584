// The card's serial line as the control window sets it up; the window,
// rs232-relais-ctl and the bridge all talk to the card on it.
#pragma once

#include <string>

class TComPort;

// 1200 baud, 8N1, no handshake, DTR on, reports of arriving characters only;
// the device is left as it was and the port is not opened. For the control
// window, which picks its device anew at each open.
void SetCardLine(TComPort& Port);

// SetCardLine and the device; the port is not opened.
void SetControlWindowLine(TComPort& Port, const std::string& Device);
