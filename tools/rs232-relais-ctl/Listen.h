// listen: what the card sends goes to standard output as it arrives.
#pragma once

#include <optional>
#include <string>

class TComPort;

// Bytes as a terminal should show them: printable ASCII as it is, \r \n \t
// \0 \\ and \xHH for the rest (the escapes send takes), and a line break
// after each \n.
std::string VisibleText(const std::string& Bytes);

// The main loop of a call without a GUI: waits on the port's wake-up
// descriptor (hand-overs of its monitor thread) and on SignalFd, runs the
// hand-overs, and ends after Seconds (if given), on a signal, when standard
// output is closed, or when PortFailed() turns true. Port must be open with
// OnRxChar unassigned; this assigns it for the time of the loop only. A
// failed wait throws std::system_error.
void ListenLoop(TComPort& Port, int WakeFd, int SignalFd, std::optional<double> Seconds, bool Visible,
                const bool& PortFailed);
