#include "ControlWindow.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>

#include "AboutWindow.h"
#include "CardLine.h"
#include "PortHints.h"
#include "PortLoss.h"
#include "PortMapping.h"
#include "RelayCard.h"
#include "SettingsWindow.h"
#include "TextCodec.h"

TForm1* Form1 = nullptr;
std::array<bool, 5> RelayOn{};
std::unique_ptr<TPicture> LedPicture;

namespace {

// Captions are plain text: a "&" from the settings is shown, not taken as a
// keyboard shortcut.
QString ButtonCaption(const std::string& Bytes) {
    return SettingTextToDisplay(Bytes).replace(u'&', QStringLiteral("&&"));
}

}  // namespace

void AssignPicture(QLabel* Indicator, const QImage& Picture) {
    // A picture of the indicator's size already (TPicture::Scaled) is taken as it is.
    Indicator->setPixmap(QPixmap::fromImage(ScaledPicture(Picture, Indicator->size())));
}

TForm1::TForm1(QWidget* Parent) : TForm(Parent) {
    SetFormLayout(QStringLiteral("RS232-Relais-Velmora"), 249, 155, 432, 329);

    Label1 = new QLabel(QString::fromUtf8("Velmora für Relaiskarte"), this);
    Label1->setGeometry(104, 16, 236, 24);
    Label1->setFont(LayoutFont(QStringLiteral("Arial"), 21));

    const QImage StartLed = LayoutLedOff();
    auto MakeImage = [&](int Left) {
        auto* Image = new QLabel(this);
        Image->setGeometry(Left, 56, 17, 17);
        AssignPicture(Image, StartLed);
        return Image;
    };
    Image1 = MakeImage(40);
    Image2 = MakeImage(120);
    Image3 = MakeImage(200);
    Image4 = MakeImage(280);
    Image5 = MakeImage(360);

    Label2 = new QLabel(QStringLiteral("RS232-Empfang:"), this);
    Label2->setGeometry(16, 152, 81, 13);
    // Labels size themselves to their text, so a wider face cuts nothing off.
    for (QLabel* Label : {Label1, Label2}) {
        Label->setTextFormat(Qt::PlainText);
        Label->resize(std::max(Label->width(), Label->sizeHint().width()),
                      std::max(Label->height(), Label->sizeHint().height()));
    }

    auto MakeButton = [&](const QString& Caption, int Left, int Top, int Width, int Height) {
        auto* Button = new QPushButton(Caption, this);
        Button->setGeometry(Left, Top, Width, Height);
        Button->setFocusPolicy(Qt::StrongFocus);
        return Button;
    };
    ButtonRelais1 = MakeButton(QStringLiteral("Relais1"), 16, 88, 73, 49);
    ButtonRelais2 = MakeButton(QStringLiteral("Relais2"), 96, 88, 73, 49);
    ButtonRelais3 = MakeButton(QStringLiteral("Relais3"), 176, 88, 73, 49);
    ButtonRelais4 = MakeButton(QStringLiteral("Relais4"), 256, 88, 73, 49);
    ButtonRelais5 = MakeButton(QStringLiteral("Relais5"), 336, 88, 73, 49);

    Memo1 = new QPlainTextEdit(this);
    Memo1->setGeometry(16, 176, 393, 65);
    Memo1->setReadOnly(true);
    Memo1->setFocusPolicy(Qt::StrongFocus);
    Memo1->setTabChangesFocus(true);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setFont(LayoutFont(QStringLiteral("Arial"), 13));
    Memo1->viewport()->setCursor(Qt::ForbiddenCursor);
    Memo1->setCursor(Qt::ForbiddenCursor);
    QPalette MemoPalette = Memo1->palette();
    MemoPalette.setColor(QPalette::Base, MemoPalette.color(QPalette::Button));
    Memo1->setPalette(MemoPalette);
    // A flooding card must not grow an undo history.
    Memo1->document()->setUndoRedoEnabled(false);

    ButtonKonfiguration = MakeButton(QStringLiteral("Konfiguration"), 16, 256, 113, 25);
    ButtonAbout = MakeButton(QStringLiteral("About"), 152, 256, 113, 25);
    ButtonBye = MakeButton(QStringLiteral("Beenden"), 288, 256, 113, 25);
    ButtonAlleAus = MakeButton(QStringLiteral("Alle Relais ausschalten"), 104, 144, 305, 25);

    SetDefaultButton(ButtonRelais1);
    SetFocusOrder({ButtonRelais1, ButtonRelais2, ButtonRelais3, ButtonRelais4, ButtonRelais5, Memo1,
                   ButtonKonfiguration, ButtonAbout, ButtonBye, ButtonAlleAus});

    ComPort1 = std::make_unique<TComPort>(nullptr);
    // The device follows the settings at each open (ResetSequence).
    SetCardLine(*ComPort1);
    ComPort1->SetPort(COM1);
    // Not guarded: a failed read goes back to the port's monitor thread,
    // which ends and reports it once through the thread-exception hook.
    ComPort1->OnRxChar = [this](TObject* Sender, int32_t InQue) { ComPort1RxChar(Sender, InQue); };
    ComPort1->OnError = [this](TObject* Sender) { Application->Guard([&] { ComPort1Error(Sender); }); };

    LedPicture = std::make_unique<TPicture>();

    if (Application)
        Application->ExceptionHint = [this](const std::string&, int ErrorCode) {
            PortFailed(ErrorCode);
            return FailureHint(ErrorCode);
        };
    // As an activation would; a failure shows once, like any other.
    DeviceReturn.OnReturn = [this] {
        if (IsFocusedForm() && Application) Application->Guard([this] { ResetSequence(); });
    };

    OnActivate = [this] { FormActivate(nullptr); };
    OnDeactivate = [this] { FormDeactivate(nullptr); };
    OnClick(ButtonRelais1, [this] { ButtonRelais1Click(nullptr); });
    OnClick(ButtonRelais2, [this] { ButtonRelais2Click(nullptr); });
    OnClick(ButtonRelais3, [this] { ButtonRelais3Click(nullptr); });
    OnClick(ButtonRelais4, [this] { ButtonRelais4Click(nullptr); });
    OnClick(ButtonRelais5, [this] { ButtonRelais5Click(nullptr); });
    OnClick(ButtonAlleAus, [this] { ButtonAlleAusClick(nullptr); });
    OnClick(ButtonKonfiguration, [this] { ButtonKonfigurationClick(nullptr); });
    OnClick(ButtonAbout, [this] { ButtonAboutClick(nullptr); });
    OnClick(ButtonBye, [this] { ButtonByeClick(nullptr); });
}

TForm1::~TForm1() {
    DeviceReturn.Stop();
    if (Application) Application->ExceptionHint = nullptr;
    // The port goes first: closing it may still run a reception into Memo1.
    ComPort1.reset();
    LedPicture.reset();
    if (Form1 == this) Form1 = nullptr;
}

std::array<QPushButton*, 5> TForm1::RelayButtons() const {
    return {ButtonRelais1, ButtonRelais2, ButtonRelais3, ButtonRelais4, ButtonRelais5};
}

std::array<QLabel*, 5> TForm1::Indicators() const { return {Image1, Image2, Image3, Image4, Image5}; }

// Each step that ran stays done when a later one fails.
void TForm1::ResetSequence() {
    DeviceReturn.Stop();
    const auto Buttons = RelayButtons();
    for (int I = 0; I < 5; ++I)
        Buttons[size_t(I)]->setText(ButtonCaption(SettingsList->ValueOf("Relais" + std::to_string(I + 1))));
    const std::string Port = SettingsList->ValueOf("ComPort");
    if (Port == "1")
        ComPort1->SetPort(COM1);
    else if (Port == "2")
        ComPort1->SetPort(COM2);
    else if (Port == "3")
        ComPort1->SetPort(COM3);
    else if (Port == "4")
        ComPort1->SetPort(COM4);
    OpenedMapping = ResolvePort(int(ComPort1->Port()) + 1, SettingsList.get());
    ComPort1->SetDeviceName(OpenedMapping->Device);
    ComPort1->Open();
    ComPort1->SendText(AllOffCommand);
    AllIndicatorsOff();
}

TPortMapping TForm1::PortMapping() const {
    if (OpenedMapping) return *OpenedMapping;
    return ResolvePort(int(ComPort1->Port()) + 1, SettingsList.get());
}

void TForm1::PortFailed(int ErrorCode) {
    if (PortDeviceGone(ErrorCode) && IsFocusedForm() && !DeviceReturn.Watching())
        DeviceReturn.Watch(PortMapping().Device);
}

std::string TForm1::FailureHint(int ErrorCode) const {
    if (ErrorCode < 0) return {};
    return PortHint(PortMapping(), ErrorCode);
}

void TForm1::AllIndicatorsOff() {
    RelayOn.fill(false);
    LedPicture->LoadFromFile("ledoff.bmp");
    for (QLabel* Indicator : Indicators()) AssignPicture(Indicator, LedPicture->Scaled(Indicator->size()));
}

void TForm1::RelayToggle(int Relay) {
    ComPort1->SendText(RelayCommand({Relay}));
    bool& On = RelayOn[size_t(Relay - 1)];
    On = !On;
    LedPicture->LoadFromFile(On ? "ledon.bmp" : "ledoff.bmp");
    QLabel* Indicator = Indicators()[size_t(Relay - 1)];
    AssignPicture(Indicator, LedPicture->Scaled(Indicator->size()));
}

void TForm1::FormActivate(TObject*) { ResetSequence(); }
void TForm1::FormDeactivate(TObject*) {
    DeviceReturn.Stop();
    ComPort1->Close();
}
void TForm1::ButtonRelais1Click(TObject*) { RelayToggle(1); }
void TForm1::ButtonRelais2Click(TObject*) { RelayToggle(2); }
void TForm1::ButtonRelais3Click(TObject*) { RelayToggle(3); }
void TForm1::ButtonRelais4Click(TObject*) { RelayToggle(4); }
void TForm1::ButtonRelais5Click(TObject*) { RelayToggle(5); }

void TForm1::ButtonAlleAusClick(TObject*) {
    ComPort1->SendText(AllOffCommand);
    AllIndicatorsOff();
}

// The port reports arrivals, not waiting bytes: what is left unread here
// stays until the card sends again. So every report reads what waited when it
// came, one entry per read; bytes after that bring a report of their own,
// and a flooding card cannot keep the handler from returning.
void TForm1::ComPort1RxChar(TObject*, int32_t InQue) {
    std::string Received;
    int32_t Left = InQue;
    do {
        Left -= ComPort1->ReceiveText(Received, ReceptionLimit);
        AddReception(Received);
    } while (Received.size() == size_t(ReceptionLimit) && Left > 0);
}

void TForm1::AddReception(const std::string& Received) {
    const std::optional<QString> Entry = ReceptionEntry(Received);
    if (!Entry) return;
    QTextCursor Start(Memo1->document());
    Start.movePosition(QTextCursor::Start);
    Start.insertText(*Entry + u'\n');
    TrimMemo();
    MemoCharactersInserted += int(Entry->size()) + 1;
    if (MemoCharactersInserted > MemoRenewAfter) {
        MemoCharactersInserted = 0;
        // The raw text: the plain one would turn no-break spaces into blanks.
        Memo1->setPlainText(Memo1->document()->toRawText());
    }
    // The view keeps its first visible line across an insertion above it;
    // the newest line is the one to see.
    Memo1->verticalScrollBar()->setValue(0);
}

// Newest first, so the oldest lines go from the bottom (a maximum block count
// would cut the newest at the top). Whole lines only: one entry is far below
// the character limit.
void TForm1::TrimMemo() {
    QTextDocument* Text = Memo1->document();
    int Lines = Text->blockCount();
    int Characters = Text->characterCount();
    if (Lines <= MemoLineLimit && Characters <= MemoCharacterLimit) return;
    QTextBlock LastKept = Text->lastBlock();
    while ((Lines > MemoLineLimit || Characters > MemoCharacterLimit) && LastKept.previous().isValid()) {
        Characters -= LastKept.length();
        --Lines;
        LastKept = LastKept.previous();
    }
    QTextCursor Cut(Text);
    Cut.setPosition(LastKept.position() + LastKept.length() - 1);
    Cut.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    Cut.removeSelectedText();
}

void TForm1::ComPort1Error(TObject*) {
    Application->MessageInformation(QStringLiteral("Fehler bei Zugriff auf COM-Port aufgetreten"));
}

void TForm1::ButtonKonfigurationClick(TObject*) { FormEinstellungen->Show(); }
void TForm1::ButtonAboutClick(TObject*) { FormAbout->Show(); }

void TForm1::ButtonByeClick(TObject*) {
    DeviceReturn.Stop();
    ComPort1->Close();
    Close();
}

void ApplySettings() { Form1->ResetSequence(); }

void LoadSettings(const std::string& FileName) {
    auto Loaded = std::make_unique<TSettingsList>();
    if (Loaded->LoadIfReadable(FileName)) {
        SettingsList = std::move(Loaded);
    } else {
        Application->MessageInformation(QString::fromUtf8("Kann Datei ") + SettingTextToDisplay(FileName) +
                                        QString::fromUtf8(" nicht öffnen"));
        SettingsList = std::make_unique<TSettingsList>(BuiltInSettings());
    }
}
