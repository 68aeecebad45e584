// The card's serial line as the control window sets it up, for the programs
// that talk to the card without the window (rs232-relais-ctl, the bridge).
#pragma once

#include <string>

class TComPort;

// 1200 baud, 8N1, no handshake, DTR on, reports of arriving characters only;
// the port is not opened.
void SetControlWindowLine(TComPort& Port, const std::string& Device);
