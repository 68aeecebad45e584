// Control window: five relay buttons with their indicators, all off, the
// receive list, and the port that is open exactly while this window is the
// program's active window.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "Forms.h"
#include "Picture.h"
#include "PortMapping.h"
#include "QtDeviceWatch.h"
#include "SettingsStore.h"
#include "comms/Comms.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

class TForm1 : public TForm {
    Q_OBJECT
public:
    explicit TForm1(QWidget* Parent = nullptr);
    ~TForm1() override;

    QLabel* Label1;
    QLabel* Image1;
    QLabel* Image2;
    QLabel* Image3;
    QLabel* Image4;
    QLabel* Image5;
    QLabel* Label2;
    QPushButton* ButtonRelais1;
    QPushButton* ButtonRelais2;
    QPushButton* ButtonRelais3;
    QPushButton* ButtonRelais4;
    QPushButton* ButtonRelais5;
    QPlainTextEdit* Memo1;
    QPushButton* ButtonKonfiguration;
    QPushButton* ButtonAbout;
    QPushButton* ButtonBye;
    QPushButton* ButtonAlleAus;
    std::unique_ptr<TComPort> ComPort1;

    void FormActivate(TObject* Sender);
    void FormDeactivate(TObject* Sender);
    void ButtonRelais1Click(TObject* Sender);
    void ButtonRelais2Click(TObject* Sender);
    void ButtonRelais3Click(TObject* Sender);
    void ButtonRelais4Click(TObject* Sender);
    void ButtonRelais5Click(TObject* Sender);
    void ButtonAlleAusClick(TObject* Sender);
    void ComPort1RxChar(TObject* Sender, int32_t InQue);
    void ComPort1Error(TObject* Sender);
    void ButtonKonfigurationClick(TObject* Sender);
    void ButtonAboutClick(TObject* Sender);
    void ButtonByeClick(TObject* Sender);

    // The most one reception reads, and so the longest entry of the receive
    // list (one character per byte).
    static constexpr int ReceptionLimit = 1024;
    // What the receive list keeps, newest first; older lines drop off the
    // bottom. The line limit alone does not bound memory: the text view lays
    // out every line, some 45 bytes per character, so 5,000 lines of 1,024
    // characters would hold over 200 MB. The character limit (line breaks
    // count) keeps it near 12 MB whatever the card sends.
    static constexpr int MemoLineLimit = 5000;
    static constexpr int MemoCharacterLimit = 256 * 1024;
    static_assert(MemoCharacterLimit >= 100 * ReceptionLimit, "the list keeps many receptions");
    // The text view keeps what was removed from it in a buffer of its own
    // and, for empty lines, never compacts it: a flood of empty lines grew
    // the program by some 27 MB a minute. The receive list is set anew
    // (a fresh buffer) after this many characters went in.
    static constexpr int MemoRenewAfter = 2 * MemoCharacterLimit;

    void ResetSequence();

    // ComPort1's COMn mapping, with where it comes from: the one the reset
    // sequence opened, else as the settings give it now.
    TPortMapping PortMapping() const;
    // A failure with system error code ErrorCode reached the error display: a
    // device that has gone (unplugged), or was not there when this window
    // opened it, is waited for while this window is the active one.
    void PortFailed(int ErrorCode);
    // The informative text of the error display for a failure with system
    // error code ErrorCode; empty without a code.
    std::string FailureHint(int ErrorCode) const;
    // Waits for the device to come back after it was lost while this window
    // was active, and then runs the reset sequence.
    TQtDeviceWatch DeviceReturn;

private:
    void RelayToggle(int Relay);
    void AllIndicatorsOff();
    void AddReception(const std::string& Received);
    void TrimMemo();
    int MemoCharactersInserted = 0;
    std::optional<TPortMapping> OpenedMapping;
    std::array<QPushButton*, 5> RelayButtons() const;
    std::array<QLabel*, 5> Indicators() const;
};

extern TForm1* Form1;

// Which relays the program has switched on (relay 1 first).
extern std::array<bool, 5> RelayOn;
// The load buffer for the indicators; exists while Form1 does.
extern std::unique_ptr<TPicture> LedPicture;

// Creates SettingsList from FileName, or tells in the information box that
// the file cannot be opened and starts from the built-in settings.
void LoadSettings(const std::string& FileName);

// Runs the control window's reset sequence (captions and port from the
// settings, port opened, "0" sent, all indicators off).
void ApplySettings();

// Copies Picture into an indicator, drawn scaled to its 17 x 17 pixels.
void AssignPicture(QLabel* Indicator, const QImage& Picture);
