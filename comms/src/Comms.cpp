/*
 * Implements component ownership and the serial port on top of the platform layer. Settings are
 * plain fields until Open, which closes any earlier session, opens the device, applies line
 * settings, time-outs and queue sizes, and then starts the TComThread monitor. Close reverses
 * this: it stops the monitor before the handle is released. Send, receive, status and purge calls
 * forward to the platform, and each failure is thrown as a SystemError carrying the errno read
 * right after the call. The Do* methods are what the monitor dispatches on the main thread; each
 * calls its callback only when one is assigned.
 */
#include "comms/Comms.h"

#include <algorithm>
#include <cerrno>

#include "SerialPlatform.h"
#include "SystemErrors.h"
#include "Trace.h"
#include "comms/ComThread.h"

TComponent::TComponent(TComponent* AOwner) : FOwner(AOwner) {
    // Registering here is what lets the owner's destructor delete this component later.
    if (FOwner) FOwner->FComponents.push_back(this);
}

TComponent::~TComponent() {
    // Last created goes first; each one removes itself from the list.
    while (!FComponents.empty()) delete FComponents.back();
    // When the owner is the one deleting, this erase shortens the owner's list, which lets its
    // while loop end; without it the loop would delete the same pointer again.
    if (FOwner) {
        auto& Siblings = FOwner->FComponents;
        Siblings.erase(std::remove(Siblings.begin(), Siblings.end(), this), Siblings.end());
    }
}

namespace {

// Indexed by TBaudRate's ordinal, so the order must match the enum: br9600 is ordinal 6, giving
// 9600.
constexpr uint32_t BaudOf[] = {110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000, 57600, 115200};

constexpr uint32_t DTR_CONTROL_DISABLE = 0;
constexpr uint32_t DTR_CONTROL_ENABLE = 1;
constexpr uint32_t RTS_CONTROL_DISABLE = 0;
constexpr uint32_t RTS_CONTROL_HANDSHAKE = 2;
constexpr uint32_t MAXDWORD = 0xFFFFFFFFu;

}  // namespace

TComPort::TComPort(TComponent* AOwner) : TComPort(AOwner, CreateSerialPlatform()) {}

TComPort::TComPort(TComponent* AOwner, std::shared_ptr<SerialPlatform> APlatform)
    : TComponent(AOwner), FPlatform(std::move(APlatform)) {}

TComPort::~TComPort() {
    // Nothing may leave a destructor (the program would end): a failure of
    // OnClose goes where the monitor's failures go, to the event loop's error
    // display. The port is closed by then all the same.
    try {
        Close();
    } catch (...) {
        QueueThreadException(std::current_exception());
    }
}

void TComPort::SetDataBits(uint8_t V) {
    if (V == FDataBits) return;
    // Out-of-range values are pinned rather than rejected: 9 becomes 8 and 3 becomes 5.
    FDataBits = std::clamp<uint8_t>(V, 5, 8);
}

// The ordinal is zero-based: COM3 has ordinal 2 and gives "COM3".
std::string TComPort::PortName() const { return "COM" + std::to_string(int(FPort) + 1); }

TDCB TComPort::BuildDCB() const {
    TDCB Dcb;
    Dcb.DCBlength = 28;
    Dcb.BaudRate = BaudOf[FBaudRate];
    Dcb.fBinary = 1;
    Dcb.fParity = 0;
    // RTS/CTS sets both CTS output flow and the RTS handshake; XON/XOFF sets fOutX and fInX alike.
    Dcb.fOutxCtsFlow = FFlowControl == fcRtsCts ? 1 : 0;
    Dcb.fDtrControl = FEnableDTR ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    Dcb.fOutX = FFlowControl == fcXonXoff ? 1 : 0;
    Dcb.fInX = Dcb.fOutX;
    Dcb.fRtsControl = FFlowControl == fcRtsCts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_DISABLE;
    // A quarter of the write buffer: the default 2048 gives 512, truncated to 16 bits.
    Dcb.XonLim = uint16_t(FWriteBufSize / 4);
    Dcb.XoffLim = 1;
    Dcb.ByteSize = FDataBits;
    // Parity and stop bits pass through as the enum ordinals, so prNone is 0 and sbTwoStopBits is
    // 2.
    Dcb.Parity = uint8_t(FParity);
    Dcb.StopBits = uint8_t(FStopBits);
    // 17 and 19 are the ASCII DC1 and DC3 codes used as XON and XOFF.
    Dcb.XonChar = 17;
    Dcb.XoffChar = 19;
    return Dcb;
}

TCommTimeouts TComPort::BuildTimeouts() {
    TCommTimeouts T;
    // In the Win32 meaning of these fields, a maximal interval with zero read totals makes a read
    // return at once with whatever has already arrived.
    T.ReadIntervalTimeout = MAXDWORD;
    T.ReadTotalTimeoutMultiplier = 0;
    T.ReadTotalTimeoutConstant = 0;
    // The write limit is 1000 ms per byte plus 1500 ms: an 8-byte command may take up to 9500 ms.
    T.WriteTotalTimeoutMultiplier = 1000;
    T.WriteTotalTimeoutConstant = 1500;
    return T;
}

bool TComPort::HandleValid() const { return FHandle != INVALID_HANDLE_VALUE; }

void TComPort::OpenHandle() {
    FHandle = FPlatform->Open(FDeviceName);
    if (!HandleValid()) {
        // Read at once, before tracing can overwrite errno.
        const int Code = errno;
        if (TraceOn()) {
            char Error[96];
            TraceLine("open %s failed: %s", FDeviceName.c_str(), TraceError(Code, Error));
        }
        throw SystemError<EComHandle>("Unable to open com port", Code);
    }
    COMMS_TRACE("open %s: handle %d", FDeviceName.c_str(), FHandle);
}

void TComPort::ReleaseHandle() {
    if (!HandleValid()) return;
    COMMS_TRACE("close handle %d", FHandle);
    FPlatform->Close(FHandle);
    // Resetting makes a second release do nothing.
    FHandle = INVALID_HANDLE_VALUE;
}

void TComPort::ApplyLineSettings() {
    auto Fail = [this](const char* Step) {
        const int Code = errno;
        TraceFailure(Step, FHandle, Code);
        throw SystemError<EComState>("Unable to set com state", Code);
    };
    const TDCB Dcb = BuildDCB();
    if (!FPlatform->SetState(FHandle, Dcb)) Fail("configure (line settings)");
    TCommTimeouts Timeouts;
    if (!FPlatform->GetTimeouts(FHandle, Timeouts)) Fail("configure (time-outs)");
    // What GetTimeouts read is replaced entirely; only its failure matters, as it stops the Open.
    Timeouts = BuildTimeouts();
    if (!FPlatform->SetTimeouts(FHandle, Timeouts)) Fail("configure (time-outs)");
    if (!FPlatform->SetupQueues(FHandle, FReadBufSize, FWriteBufSize)) Fail("configure (queues)");
    static const char* const ParityNames[] = {"none", "odd", "even", "mark", "space"};
    static const char* const StopNames[] = {"1", "1.5", "2"};
    static const char* const FlowNames[] = {"none", "RTS/CTS", "XON/XOFF"};
    COMMS_TRACE("configure handle %d: %u baud, %u data bits, parity %s, stop bits %s, handshake %s, DTR %s", FHandle,
                unsigned(Dcb.BaudRate), unsigned(Dcb.ByteSize), ParityNames[FParity], StopNames[FStopBits],
                FlowNames[FFlowControl], FEnableDTR ? "on" : "off");
}

void TComPort::Open() {
    // Reopening first ends the old monitor and handle; on a closed port this returns at once.
    Close();
    OpenHandle();
    try {
        ApplyLineSettings();
        // Made after the settings because its constructor reads Handle and Events to set the event
        // mask.
        FMonitor = std::make_unique<TComThread>(this);
    } catch (...) {
        // Left open, the device would stay busy for our own next Open.
        ReleaseHandle();
        throw;
    }
    // Set only after every step succeeded, so Close after a failed Open does nothing.
    FConnected = true;
    if (OnOpen) OnOpen(this);
}

void TComPort::Close() {
    if (!FConnected) return;
    // The handle stays valid until the monitor has ended; a dispatch it asked
    // for before the stop may run in here.
    FMonitor.reset();
    // Only after the monitor has ended, since its thread body and a pending dispatch still use the
    // handle.
    ReleaseHandle();
    FConnected = false;
    if (OnClose) OnClose(this);
}

// With nothing taken yet, FinishText writes the whole text and waits for it.
int32_t TComPort::SendText(const std::string& Text) { return FinishText(Text, 0); }

bool TComPort::TrySendText(const std::string& Text, int32_t& Taken) {
    bool Ended = false;
    Taken = 0;
    if (!FPlatform->WriteNow(FHandle, Text.data(), int32_t(Text.size()), Taken, Ended)) {
        const int Code = errno;
        TraceFailure("write", FHandle, Code);
        throw SystemError<EWriteError>("Unable to write to port", Code);
    }
    COMMS_TRACE("write handle %d: %d of %zu bytes at once%s", FHandle, int(Taken), Text.size(),
                Ended ? "" : ", the rest on");
    return Ended;
}

int32_t TComPort::FinishText(const std::string& Text, int32_t Taken) {
    int32_t Written = 0;
    if (!FPlatform->WriteRest(FHandle, Text.data(), int32_t(Text.size()), Taken, Written, FWriteCancel)) {
        const int Code = errno;
        // A write reported as failed must not reach the device later, when
        // the line is released: the card would switch while the caller
        // believes it did not. A failed purge leaves the write's failure as
        // the one reported.
        if (Code == ErrorTimedOut || Code == ErrorCancelled)
            (void)FPlatform->Purge(FHandle, PURGE_TXABORT | PURGE_TXCLEAR);
        TraceFailure("write", FHandle, Code);
        throw SystemError<EWriteError>("Unable to write to port", Code);
    }
    COMMS_TRACE("write handle %d: %d of %zu bytes", FHandle, int(Written), Text.size());
    return Written;
}

int32_t TComPort::ReceiveText(std::string& Text, int32_t Count) {
    // A negative Count gives an empty buffer to read into.
    Text.resize(size_t(std::max<int32_t>(Count, 0)));
    int32_t Done = 0;
    if (!FPlatform->Read(FHandle, Text.data(), int32_t(Text.size()), Done)) {
        const int Code = errno;
        // Cleared so a failed read never leaves stale buffer bytes for the caller.
        Text.clear();
        TraceFailure("read", FHandle, Code);
        throw SystemError<EReadError>("Unable to read from port", Code);
    }
    // Shrunk to what arrived: asking for 64 and getting 10 leaves 10 bytes.
    Text.resize(size_t(Done));
    return Done;
}

int32_t TComPort::InputCount() {
    int32_t Count = 0;
    if (!FPlatform->InputCount(FHandle, Count)) {
        const int Code = errno;
        TraceFailure("status", FHandle, Code);
        throw SystemError<EComStatus>("Unable to read com status", Code);
    }
    return Count;
}

void TComPort::ClearInput() {
    if (!FPlatform->Purge(FHandle, PURGE_RXABORT | PURGE_RXCLEAR)) {
        const int Code = errno;
        TraceFailure("purge input", FHandle, Code);
        throw SystemError<EComPurge>("Unable to purge com", Code);
    }
}

void TComPort::ClearOutput() {
    if (!FPlatform->Purge(FHandle, PURGE_TXABORT | PURGE_TXCLEAR)) {
        const int Code = errno;
        TraceFailure("purge output", FHandle, Code);
        throw SystemError<EComPurge>("Unable to purge com", Code);
    }
}

void TComPort::DoRxChar() {
    if (!OnRxChar) return;
    // Queried only when a handler exists; a failure here throws EComStatus out of the dispatch,
    // and Synchronize raises it again in the monitor thread.
    const int32_t InQue = InputCount();
    OnRxChar(this, InQue);
}

void TComPort::DoTxEmpty() {
    if (OnTxEmpty) OnTxEmpty(this);
}
void TComPort::DoRxFlag() {
    if (OnRxFlag) OnRxFlag(this);
}
void TComPort::DoRing() {
    if (OnRing) OnRing(this);
}
void TComPort::DoBreak() {
    if (OnBreak) OnBreak(this);
}
void TComPort::DoCTS() {
    if (OnCTS) OnCTS(this);
}
void TComPort::DoDSR() {
    if (OnDSR) OnDSR(this);
}
void TComPort::DoError() {
    if (OnError) OnError(this);
}
void TComPort::DoRLSD() {
    if (OnRLSD) OnRLSD(this);
}
