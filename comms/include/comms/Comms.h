// Serial port component: TComPort, its event monitor TComThread and the small
// class-library layer they stand on (TObject, TComponent, TThread). Its
// failures are the exception kinds of the base library (Exceptions.h), each
// with its system error code. No GUI dependency: a GUI event loop hooks in
// through SetMainThreadWakeUp() and calls CheckSynchronize().
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "comms/Thread.h"

class TObject {
public:
    virtual ~TObject() = default;
};

// An owner destroys the components it owns; a component that goes first
// removes itself from its owner.
class TComponent : public TObject {
public:
    explicit TComponent(TComponent* AOwner);
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return FOwner; }
    const std::vector<TComponent*>& Components() const { return FComponents; }

private:
    TComponent* FOwner;
    std::vector<TComponent*> FComponents;
};

enum TBaudRate {
    br110,
    br300,
    br600,
    br1200,
    br2400,
    br4800,
    br9600,
    br14400,
    br19200,
    br38400,
    br56000,
    br57600,
    br115200
};
enum TPortType { COM1, COM2, COM3, COM4 };
enum TParity { prNone, prOdd, prEven, prMark, prSpace };
enum TStopBits { sbOneStopBit, sbOne5StopBits, sbTwoStopBits };
enum TFlowControl { fcNone, fcRtsCts, fcXonXoff };
enum TEvent { evRxChar, evTxEmpty, evRxFlag, evRing, evBreak, evCTS, evDSR, evError, evRLSD };

// A set of TEvent; bit i stands for the i-th enumeration value.
class TEvents {
public:
    constexpr TEvents() = default;
    constexpr TEvents(std::initializer_list<TEvent> Members) {
        for (TEvent E : Members) FBits |= Bit(E);
    }
    static constexpr TEvents All() {
        TEvents S;
        S.FBits = 0x1FF;
        return S;
    }

    constexpr bool Contains(TEvent E) const { return (FBits & Bit(E)) != 0; }
    constexpr void Include(TEvent E) { FBits |= Bit(E); }
    constexpr void Exclude(TEvent E) { FBits &= ~Bit(E); }
    constexpr bool Empty() const { return FBits == 0; }
    constexpr uint16_t Bits() const { return FBits; }
    constexpr bool operator==(const TEvents&) const = default;

private:
    static constexpr uint16_t Bit(TEvent E) { return uint16_t(1u << unsigned(E)); }
    uint16_t FBits = 0;
};

// A callback is "assigned" when the std::function holds a target.
using TNotifyEvent = std::function<void(TObject* Sender)>;
using TRxCharEvent = std::function<void(TObject* Sender, int32_t InQue)>;

// The device control block and time-outs that ApplyLineSettings builds; the
// platform layer translates them to the operating system's terms.
struct TDCB {
    uint32_t DCBlength = 0;
    uint32_t BaudRate = 0;
    uint32_t fBinary = 0;
    uint32_t fParity = 0;
    uint32_t fOutxCtsFlow = 0;
    uint32_t fOutxDsrFlow = 0;
    uint32_t fDtrControl = 0;
    uint32_t fDsrSensitivity = 0;
    uint32_t fTXContinueOnXoff = 0;
    uint32_t fOutX = 0;
    uint32_t fInX = 0;
    uint32_t fErrorChar = 0;
    uint32_t fNull = 0;
    uint32_t fRtsControl = 0;
    uint32_t fAbortOnError = 0;
    uint16_t XonLim = 0;
    uint16_t XoffLim = 0;
    uint8_t ByteSize = 0;
    uint8_t Parity = 0;
    uint8_t StopBits = 0;
    char XonChar = 0;
    char XoffChar = 0;
    char ErrorChar = 0;
    char EofChar = 0;
    char EvtChar = 0;
    bool operator==(const TDCB&) const = default;
};

struct TCommTimeouts {
    uint32_t ReadIntervalTimeout = 0;
    uint32_t ReadTotalTimeoutMultiplier = 0;
    uint32_t ReadTotalTimeoutConstant = 0;
    uint32_t WriteTotalTimeoutMultiplier = 0;
    uint32_t WriteTotalTimeoutConstant = 0;
    bool operator==(const TCommTimeouts&) const = default;
};

class SerialPlatform;  // private OS layer, see comms/src/SerialPlatform.h
class TComThread;

class TComPort : public TComponent {
public:
    // Handle value when no device is open.
    static constexpr int INVALID_HANDLE_VALUE = -1;

    explicit TComPort(TComponent* AOwner);
    // For tests: a port that talks to the given platform layer.
    TComPort(TComponent* AOwner, std::shared_ptr<SerialPlatform> APlatform);
    ~TComPort() override;

    void Open();
    void Close();
    int32_t SendText(const std::string& Text);
    // SendText begun without waiting, for a thread that must not wait (a
    // loop's): sends what the line takes at once. True when all of Text went
    // out and its write has ended as SendText's would; else Taken bytes of it
    // went out (maybe none) and FinishText, on any one thread, ends the
    // write. Throws as SendText.
    bool TrySendText(const std::string& Text, int32_t& Taken);
    // Ends what TrySendText began: the rest of Text and the wait for it, as
    // SendText (its time-out, its cancel, its purge of what was not sent).
    int32_t FinishText(const std::string& Text, int32_t Taken);
    int32_t ReceiveText(std::string& Text, int32_t Count);
    int32_t InputCount();
    void ClearInput();
    void ClearOutput();

    void DoRxChar();
    void DoTxEmpty();
    void DoRxFlag();
    void DoRing();
    void DoBreak();
    void DoCTS();
    void DoDSR();
    void DoError();
    void DoRLSD();

    // Settings: plain values, applied to the device by the next Open.
    TBaudRate BaudRate() const { return FBaudRate; }
    void SetBaudRate(TBaudRate V) { FBaudRate = V; }
    TPortType Port() const { return FPort; }
    void SetPort(TPortType V) { FPort = V; }
    // The device Open opens, a path such as /dev/ttyUSB0: the program's COMn
    // mapping (ResolvePort) gives it. Without one Open fails with ENOENT.
    const std::string& DeviceName() const { return FDeviceName; }
    void SetDeviceName(std::string V) { FDeviceName = std::move(V); }
    TParity Parity() const { return FParity; }
    void SetParity(TParity V) { FParity = V; }
    TStopBits StopBits() const { return FStopBits; }
    void SetStopBits(TStopBits V) { FStopBits = V; }
    TFlowControl FlowControl() const { return FFlowControl; }
    void SetFlowControl(TFlowControl V) { FFlowControl = V; }
    uint8_t DataBits() const { return FDataBits; }
    void SetDataBits(uint8_t V);  // held within 5..8
    TEvents Events() const { return FEvents; }
    void SetEvents(TEvents V) { FEvents = V; }
    bool EnableDTR() const { return FEnableDTR; }
    void SetEnableDTR(bool V) { FEnableDTR = V; }
    int32_t WriteBufSize() const { return FWriteBufSize; }
    void SetWriteBufSize(int32_t V) { FWriteBufSize = V; }
    int32_t ReadBufSize() const { return FReadBufSize; }
    void SetReadBufSize(int32_t V) { FReadBufSize = V; }
    // A descriptor that ends a write held on the line (a handshake, a full
    // queue) as soon as it turns readable: SendText then fails with code 125
    // (ECANCELED) and what it had not sent is purged, as after a time-out.
    // The caller owns it and keeps it readable no longer than it wants
    // writes to end at once: an eventfd set from another thread, or the
    // signalfd of a program's stop signals. -1, the default, is none.
    int WriteCancel() const { return FWriteCancel; }
    void SetWriteCancel(int Fd) { FWriteCancel = Fd; }

    TRxCharEvent OnRxChar;
    TNotifyEvent OnTxEmpty;
    TNotifyEvent OnBreak;
    TNotifyEvent OnRing;
    TNotifyEvent OnCTS;
    TNotifyEvent OnDSR;
    TNotifyEvent OnRLSD;
    TNotifyEvent OnError;
    TNotifyEvent OnRxFlag;
    TNotifyEvent OnOpen;
    TNotifyEvent OnClose;

    int Handle() const { return FHandle; }
    bool Connected() const { return FConnected; }
    SerialPlatform& Platform() const { return *FPlatform; }

    // The records ApplyLineSettings hands to the platform (unit-testable).
    TDCB BuildDCB() const;
    static TCommTimeouts BuildTimeouts();
    std::string PortName() const;

protected:
    void OpenHandle();
    void ReleaseHandle();
    bool HandleValid() const;
    void ApplyLineSettings();

private:
    int FHandle = INVALID_HANDLE_VALUE;
    std::unique_ptr<TComThread> FMonitor;
    bool FConnected = false;

    TBaudRate FBaudRate = br9600;
    TPortType FPort = COM1;
    std::string FDeviceName;
    TParity FParity = prNone;
    TStopBits FStopBits = sbOneStopBit;
    TFlowControl FFlowControl = fcNone;
    uint8_t FDataBits = 8;
    TEvents FEvents = TEvents::All();
    bool FEnableDTR = true;
    int32_t FWriteBufSize = 2048;
    int32_t FReadBufSize = 2048;
    int FWriteCancel = -1;

    std::shared_ptr<SerialPlatform> FPlatform;
};
