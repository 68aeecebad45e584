// rs232-relais-ctl: switches the relay card from scripts, one command per
// call, on the serial component alone.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "CallLoop.h"
#include "CardCalls.h"
#include "CardLine.h"
#include "CommandLine.h"
#include "ExitStatus.h"
#include "Listen.h"
#include "Log.h"
#include "Output.h"
#include "PortChoice.h"
#include "PortHints.h"
#include "ProcessSetup.h"
#include "RelayPulse.h"
#include "SystemErrors.h"
#include "comms/Comms.h"

namespace {

constexpr const char* Program = "rs232-relais-ctl";

// As the window's error box shows it: a full stop after a message whose last
// character comes after "." (a code, a letter).
std::string WithFullStop(const std::string& Message) {
    if (!Message.empty() && static_cast<unsigned char>(Message.back()) > '.') return Message + '.';
    return Message;
}

TExitStatus StatusOf(const std::exception_ptr& Failure) {
    try {
        std::rethrow_exception(Failure);
    } catch (const EComHandle& E) {
        return E.ErrorCode() == ErrorBusy ? ExitBusy : ExitCannotOpen;
    } catch (const EComState&) {
        return ExitCannotOpen;
    } catch (const EWriteError&) {
        return ExitWrite;
    } catch (...) {
        return ExitLost;
    }
}

struct TFailure {
    std::string Message;
    int ErrorCode = Exception::NoErrorCode;
};

TFailure FailureOf(const std::exception_ptr& Failure) {
    try {
        std::rethrow_exception(Failure);
    } catch (const Exception& E) {
        return {E.Message(), E.ErrorCode()};
    } catch (const std::exception& E) {
        return {E.what()};
    } catch (...) {
        return {"unknown failure"};
    }
}

// The component's message on stderr, then the hint the window would show.
TExitStatus Report(const std::exception_ptr& Failure, const TPortMapping& Port) {
    const TFailure F = FailureOf(Failure);
    const std::string Hint = PortHint(Port, F.ErrorCode);
    LogError(WithFullStop(F.Message) + (Hint.empty() ? "" : "\n" + Hint));
    return StatusOf(Failure);
}

// "relay 3" or "relays 1, 3", as the messages about a pulse name them.
std::string RelaysText(const std::vector<int>& Relays) {
    std::string Text = Relays.size() == 1 ? "relay " : "relays ";
    for (size_t I = 0; I < Relays.size(); ++I) Text += (I ? ", " : "") + std::to_string(Relays[I]);
    return Text;
}

// --reply: the answer as one line on standard output; a time-out or a stop
// signal has its own status, and what came before it is shown all the same.
int ShowAnswer(const TCardAnswer& Answer, const TCtlCall& Call) {
    if (Answer.Ended || !Answer.Text.empty()) {
        const std::string Line = (isatty(STDOUT_FILENO) ? VisibleText(Answer.Text) : Answer.Text) + "\n";
        if (!TStandardOutput().Write(Line))
            throw TOutputError{std::string("cannot write to standard output: ") + std::strerror(EPIPE)};
    }
    // A failed port is reported with its own message and status.
    if (Answer.Ended || Answer.PortFailed) return ExitOk;
    if (Answer.Signal) {
        LogError("ended by signal " + std::to_string(Answer.Signal) + " while waiting for the card's answer");
        return ExitSignal(Answer.Signal);
    }
    const std::string Within = " within " + std::to_string(Call.ReplyTimeout.count()) + " ms";
    LogError(Answer.Text.empty() ? "no answer from the card" + Within : "the card's answer did not end" + Within);
    return ExitNoAnswer;
}

int Run(const TCtlCall& Call, const TPortMapping& Choice, TLogFile* Log) {
    IgnoreBrokenPipe();  // a closed output is seen as EPIPE
    // Made before the port's monitor thread exists, so that thread inherits
    // the blocked stop signals: Ctrl-C arrives through the loop's descriptor
    // and the port is closed properly (DTR, exclusive mark) instead of the
    // process dying.
    std::optional<TCallLoop> Loop;
    try {
        Loop.emplace();
    } catch (const std::system_error& E) {
        LogError(std::strerror(E.code().value()));
        return ExitCannotOpen;
    }

    // The first failure is the one reported: the monitor's (a lost device)
    // when it came before the main thread's.
    std::exception_ptr Failure;
    std::optional<TOutputError> OutputFailure;
    auto Keep = [&](std::exception_ptr E) {
        if (!Failure) Failure = Loop->Failure() ? Loop->Failure() : E;
    };
    int Status = ExitOk;
    std::optional<TRelayPulse> Pulse;

    TComPort Port(nullptr);
    SetControlWindowLine(Port, Choice.Device);
    // A write the line holds (handshake, XOFF, a full queue) ends at once on
    // Ctrl-C, SIGTERM or SIGHUP rather than after its time-out.
    Port.SetWriteCancel(Loop->SignalFd());
    try {
        Port.Open();
        if (Call.Command == TCtlCommand::Listen) {
            ListenLoop(Port, *Loop, {Call.Seconds, Call.Timestamps, Call.Hex, bool(isatty(STDOUT_FILENO))}, Log);
        } else if (Call.Command == TCtlCommand::Pulse) {
            Pulse.emplace(Call.Relays, Call.PulseLength);
            if (const int Signal = RunPulseCall(Port, *Loop, *Pulse)) {
                LogError("ended by signal " + std::to_string(Signal) + " during the pulse; " + RelaysText(Call.Relays) +
                         " switched back");
                Status = ExitSignal(Signal);
            }
        } else if (Call.Reply) {
            Status = ShowAnswer(SendAndWaitForAnswer(Port, *Loop, Call.Bytes, Call.ReplyTimeout), Call);
        } else {
            Port.SendText(Call.Bytes);
        }
    } catch (const TOutputError& E) {
        OutputFailure = E;
    } catch (...) {
        Keep(std::current_exception());
    }
    // A signal that ended a held write is still waiting: it is what the
    // write's failure (code 125) means.
    const int CancelledBy = Failure ? Loop->TakeSignal() : 0;
    try {
        // The write has ended when its bytes have left the output queue, so
        // closing cannot cut the command off.
        Port.Close();
    } catch (...) {
        Keep(std::current_exception());
    }
    CheckSynchronize();  // what the monitor reported on its way out
    Keep(nullptr);

    if (Failure) {
        Status = Report(Failure, Choice);
        if (CancelledBy) LogError("ended by signal " + std::to_string(CancelledBy) + ": the write did not complete");
        if (Pulse && Pulse->WayBackFailed()) {
            LogError("switching back failed: " + RelaysText(Call.Relays) + " may still be switched over");
            Status = ExitMaySwitched;
        }
    }
    if (OutputFailure) {
        LogError(OutputFailure->Message);
        if (!Failure) Status = ExitOutput;
    }
    return Status;
}

int UsageFailure(const std::string& Message) {
    LogError(Message + "\nTry '" + Program + " --help'.");
    return ExitUsage;
}

// --help and --version: a text that does not reach standard output (a full
// disk, a closed output) is a failure, not a silent success.
int Print(const std::string& Text) {
    if (std::fputs(Text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0) return ExitOk;
    LogError(std::string("cannot write to standard output: ") + std::strerror(errno));
    return ExitOutput;
}

}  // namespace

int main(int argc, char** argv) {
    StartLog(Program);
    const bool OutputOpen = StandardOutputOpen();
    const TParsedCall Parsed = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!Parsed.Call) return UsageFailure(Parsed.Error.Message);
    const TCtlCall& Call = *Parsed.Call;
    const bool Shows = Call.Command == TCtlCommand::Help || Call.Command == TCtlCommand::Version ||
                       Call.Command == TCtlCommand::Listen || Call.Reply;
    if (Shows && !OutputOpen) {
        LogError("cannot write to standard output: it is closed");
        return ExitOutput;
    }
    if (Call.Command == TCtlCommand::Help) return Print(UsageText());
    if (Call.Command == TCtlCommand::Version) return Print(std::string(Program) + " " + RELAIS_VERSION + "\n");
    TPortMapping Choice;
    try {
        std::vector<std::string> Ports;
        if (!Call.Port.empty()) Ports.push_back(Call.Port);
        Choice = ChoosePorts({Ports, Call.Dir, Call.User}).Devices.front();
    } catch (const TPortChoiceError& E) {
        return UsageFailure(E.Message);
    }
    std::unique_ptr<TLogFile> Log;
    try {
        if (!Call.LogFile.empty()) Log = std::make_unique<TLogFile>(Call.LogFile);
    } catch (const TOutputError& E) {
        LogError(E.Message);
        return ExitOutput;
    }
    return Run(Call, Choice, Log.get());
}
