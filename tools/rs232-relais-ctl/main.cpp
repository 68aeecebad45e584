// rs232-relais-ctl: switches the relay card from scripts, one command per
// call, on the serial component alone.
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>

#include "CommandLine.h"
#include "ExitStatus.h"
#include "Listen.h"
#include "PortChoice.h"
#include "PortHints.h"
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
        return E.ErrorCode() == EBUSY ? ExitBusy : ExitCannotOpen;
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
TExitStatus Report(const std::exception_ptr& Failure, const TPortChoice& Port) {
    const TFailure F = FailureOf(Failure);
    std::fprintf(stderr, "%s: %s\n", Program, WithFullStop(F.Message).c_str());
    if (const std::string Hint = PortHint(Port, F.ErrorCode); !Hint.empty()) std::fprintf(stderr, "%s\n", Hint.c_str());
    return StatusOf(Failure);
}

// A port set up as the control window's: 1200 baud, 8N1, no handshake, DTR
// on, reports of arriving characters only.
void SetControlWindowLine(TComPort& Port, const std::string& Device) {
    Port.SetBaudRate(br1200);
    Port.SetParity(prNone);
    Port.SetStopBits(sbOneStopBit);
    Port.SetFlowControl(fcNone);
    Port.SetDataBits(8);
    Port.SetEvents({evRxChar});
    Port.SetEnableDTR(true);
    Port.SetWriteBufSize(2048);
    Port.SetReadBufSize(2048);
    Port.SetDeviceName(Device);
}

TExitStatus Run(const TCtlCall& Call, const TPortChoice& Choice) {
    // Blocked before the port's monitor thread exists, so that thread inherits
    // the mask and Ctrl-C arrives only through the descriptor: the port is
    // then closed properly (DTR, exclusive mark) instead of the process dying.
    sigset_t Signals;
    sigemptyset(&Signals);
    for (int S : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&Signals, S);
    pthread_sigmask(SIG_BLOCK, &Signals, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a closed output is seen as EPIPE
    const int SignalFd = signalfd(-1, &Signals, SFD_CLOEXEC);
    const int WakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (SignalFd < 0 || WakeFd < 0) {
        std::perror(Program);
        return ExitCannotOpen;
    }
    SetMainThreadWakeUp([WakeFd] {
        const uint64_t One = 1;
        (void)!::write(WakeFd, &One, sizeof One);
    });
    // The monitor thread reports a lost device or a failed read this way.
    std::exception_ptr Failure;
    bool PortFailed = false;
    SetThreadExceptionHook([&](std::exception_ptr E) {
        if (!Failure) Failure = E;
        PortFailed = true;
    });

    TComPort Port(nullptr);
    SetControlWindowLine(Port, Choice.Device);
    try {
        Port.Open();
        if (Call.Command == TCtlCommand::Listen)
            ListenLoop(Port, WakeFd, SignalFd, Call.Seconds, isatty(STDOUT_FILENO), PortFailed);
        else
            Port.SendText(Call.Bytes);
    } catch (...) {
        if (!Failure) Failure = std::current_exception();
    }
    try {
        // The write has ended when its bytes have left the output queue, so
        // closing cannot cut the command off.
        Port.Close();
    } catch (...) {
        if (!Failure) Failure = std::current_exception();
    }
    CheckSynchronize();  // what the monitor reported on its way out
    SetThreadExceptionHook(nullptr);
    SetMainThreadWakeUp(nullptr);
    return Failure ? Report(Failure, Choice) : ExitOk;
}

int UsageFailure(const std::string& Message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", Program, Message.c_str(), Program);
    return ExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    const TParsedCall Parsed = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!Parsed.Call) return UsageFailure(Parsed.Error.Message);
    const TCtlCall& Call = *Parsed.Call;
    if (Call.Command == TCtlCommand::Help) {
        std::fputs(UsageText().c_str(), stdout);
        return ExitOk;
    }
    if (Call.Command == TCtlCommand::Version) {
        std::printf("%s %s\n", Program, RELAIS_VERSION);
        return ExitOk;
    }
    TPortChoice Choice;
    try {
        Choice = ChoosePort(Call);
    } catch (const TUsageError& E) {
        return UsageFailure(E.Message);
    }
    return Run(Call, Choice);
}
