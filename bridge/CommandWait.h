// A command run to its outcome, for a caller that has a thread to wait on
// (an HTTP request). The wait is bounded: a command waits behind at most
// TCardService::LongestWait of pulses, lasts its own pulse, and each write
// ends by its time-out; past all that the caller gets an answer anyway.
#pragma once

#include <chrono>

#include "CardHub.h"

// The bound for Command: its pulse, the pulses ahead of it, the writes.
std::chrono::milliseconds LongestOutcome(const TCardCommand& Command);

// Submits Command and waits for its outcome, at most LongestOutcome; then
// 504 with a message.
TCommandResult RunCommand(TCardHub& Hub, const std::string& CardId, const TCardCommand& Command);
