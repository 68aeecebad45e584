#include "SettingsWindow.h"

#include <algorithm>

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "ControlWindow.h"
#include "SettingsStore.h"
#include "TextCodec.h"
#include "Utf8.h"

TFormEinstellungen* FormEinstellungen = nullptr;

namespace {

const std::array<const char*, 5> FieldKeys = {"Relais1", "Relais2", "Relais3", "Relais4", "Relais5"};
const std::array<const char*, 4> PortValues = {"1", "2", "3", "4"};

bool HasNonAscii(const std::string& Bytes) {
    for (unsigned char C : Bytes)
        if (C >= 0x80) return true;
    return false;
}

// A value keeps the encoding it came in; a new one follows the file: UTF-8
// in a file with a byte-order mark or once any line holds UTF-8 text,
// Windows-1252 otherwise.
bool WriteAsUtf8(const std::string& OldValue) {
    if (SettingsList->Unicode()) return true;
    if (HasNonAscii(OldValue)) return IsValidUtf8(OldValue);
    for (const std::string& Line : SettingsList->Lines())
        if (HasNonAscii(Line) && IsValidUtf8(Line)) return true;
    return false;
}

// A pasted line break or NUL would split or cut the line in the file (and
// could smuggle in a key of its own), so a field's text stays one line.
QString OneLine(QString Text) {
    Text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    Text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    Text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    Text.remove(QChar(0));
    return Text;
}

}  // namespace

TFormEinstellungen::TFormEinstellungen(QWidget* Parent) : TForm(Parent) {
    SetFormLayout("Einstellungen", 284, 159, 359, 354);
    setFont(LayoutFont("MS Sans Serif", 11));

    auto MakeLabel = [this](const QString& Caption, int Left, int Top, int Width, int Height) {
        auto* L = new QLabel(Caption, this);
        // Labels size to their text; a wider face must not clip the caption.
        L->setGeometry(Left, Top, std::max(Width, L->sizeHint().width()), Height);
        return L;
    };
    auto MakeEdit = [this](int Top) {
        auto* E = new QLineEdit(this);
        E->setGeometry(168, Top, 129, 21);
        // A field holds at most its maximum length (32,767 characters): one
        // line of megabytes takes a line edit seconds to lay out and
        // gigabytes of memory, on every activation. A longer caption shows
        // its beginning, and an unchanged field still saves it whole.
        return E;
    };

    RadioGroupComPort = new QGroupBox("ComPort", this);
    RadioGroupComPort->setGeometry(40, 88, 105, 137);
    // The group has a hint, but hints are not shown in this window: a status
    // tip, with no status bar to show it, keeps it without a tool tip.
    RadioGroupComPort->setStatusTip(QString::fromUtf8("Wählen Sie einen gültigen ComPort"));
    // One column: the item area below the caption split into four rows.
    for (int I = 0; I < 4; ++I) {
        auto* R = new QRadioButton(QString("Com %1").arg(I + 1), RadioGroupComPort);
        R->setGeometry(8, 15 + I * 29, 95, 29);
        RadioGroupComPortItems[size_t(I)] = R;
        connect(R, &QAbstractButton::toggled, this, [this] { KeepOneTabStop(); });
    }
    KeepOneTabStop();

    EditButtonTextRelais1 = MakeEdit(72);
    Label1 = MakeLabel(QString::fromUtf8("Text für Button Relais1:"), 168, 56, 111, 13);
    Label2 = MakeLabel(QString::fromUtf8("Text für Button Relais2:"), 168, 96, 111, 13);
    EditButtonTextRelais2 = MakeEdit(112);
    LabelTitleEinstellungen = MakeLabel("Einstellungen zu Velmora", 40, 8, 228, 22);
    LabelTitleEinstellungen->setFont(LayoutFont("Arial", 19));
    LabelTitleEinstellungen->resize(std::max(228, LabelTitleEinstellungen->sizeHint().width()), 22);
    Label3 = MakeLabel(QString::fromUtf8("Text für Button Relais 3:"), 168, 136, 114, 13);
    EditButtonTextRelais3 = MakeEdit(152);
    Label4 = MakeLabel(QString::fromUtf8("Text für Button Relais 4:"), 168, 176, 114, 13);
    EditButtonTextRelais4 = MakeEdit(192);
    Label5 = MakeLabel(QString::fromUtf8("Text für Button Relais 5:"), 168, 216, 114, 13);
    EditButtonTextRelais5 = MakeEdit(232);

    ButtonOK = new QPushButton("OK", this);
    ButtonOK->setGeometry(40, 272, 89, 33);
    ButtonAbbruch = new QPushButton("Abbruch", this);
    ButtonAbbruch->setGeometry(216, 272, 89, 33);

    FFields = {EditButtonTextRelais1, EditButtonTextRelais2, EditButtonTextRelais3, EditButtonTextRelais4,
               EditButtonTextRelais5};

    SetFocusOrder({EditButtonTextRelais1, EditButtonTextRelais2, EditButtonTextRelais3, EditButtonTextRelais4,
                   EditButtonTextRelais5, RadioGroupComPortItems[0], RadioGroupComPortItems[1],
                   RadioGroupComPortItems[2], RadioGroupComPortItems[3], ButtonOK, ButtonAbbruch});
    SetDefaultButton(ButtonOK);

    OnActivate = [this] { FormActivate(); };
    OnDeactivate = [this] { WriteFocusedControl(); };
    OnTitleBarClose = [this] { WriteFocusedControl(); };
    OnClick(ButtonOK, [this] { ButtonOKClick(); });
    OnClick(ButtonAbbruch, [this] { ButtonAbbruchClick(); });
    FFocusWatch = connect(qApp, &QApplication::focusChanged, this, &TFormEinstellungen::FocusChanged);
}

// QWidget's destructor still hides the window and so moves the focus; by then
// this part of the object is gone and must not hear of it.
TFormEinstellungen::~TFormEinstellungen() { disconnect(FFocusWatch); }

int TFormEinstellungen::RadioGroupComPortItemIndex() const {
    for (size_t I = 0; I < RadioGroupComPortItems.size(); ++I)
        if (RadioGroupComPortItems[I]->isChecked()) return int(I);
    return -1;
}

// The group is one stop of the focus order, on its selected choice (on the
// first while none is selected); the arrow keys move between the choices.
void TFormEinstellungen::KeepOneTabStop() {
    const int Selected = std::max(RadioGroupComPortItemIndex(), 0);
    for (int I = 0; I < int(RadioGroupComPortItems.size()); ++I)
        RadioGroupComPortItems[size_t(I)]->setFocusPolicy(I == Selected ? Qt::StrongFocus : Qt::ClickFocus);
}

bool TFormEinstellungen::InRadioGroup(const QWidget* W) const {
    return W && (W == RadioGroupComPort || RadioGroupComPort->isAncestorOf(W));
}

// The exits run only when the focus moves to another control of this window;
// a text set by the program moves no focus and so writes nothing.
void TFormEinstellungen::FocusChanged(QWidget* Old, QWidget* Now) {
    if (!Old || !Now || Now->window() != this) return;
    using TExitHandler = void (TFormEinstellungen::*)();
    static constexpr std::array<TExitHandler, 5> FieldExits = {
        &TFormEinstellungen::EditButtonTextRelais1Exit, &TFormEinstellungen::EditButtonTextRelais2Exit,
        &TFormEinstellungen::EditButtonTextRelais3Exit, &TFormEinstellungen::EditButtonTextRelais4Exit,
        &TFormEinstellungen::EditButtonTextRelais5Exit};
    for (size_t I = 0; I < FFields.size(); ++I)
        if (Old == FFields[I]) {
            Application->Guard([this, I] { (this->*FieldExits[I])(); });
            return;
        }
    if (InRadioGroup(Old) && !InRadioGroup(Now)) Application->Guard([this] { RadioGroupComPortExit(); });
}

void TFormEinstellungen::WriteFocusedControl() {
    QWidget* Focused = focusWidget();
    for (size_t I = 0; I < FFields.size(); ++I)
        if (Focused == FFields[I]) return FieldExit(int(I));
    if (InRadioGroup(Focused)) RadioGroupComPortExit();
}

void TFormEinstellungen::FormActivate() {
    for (size_t I = 0; I < FFields.size(); ++I) {
        FShown[I].Bytes = SettingsList->ValueOf(FieldKeys[I]);
        FFields[I]->setText(SettingTextToDisplay(FShown[I].Bytes));
        FShown[I].Text = FFields[I]->text();
    }
    const std::string Port = SettingsList->ValueOf("ComPort");
    for (size_t I = 0; I < PortValues.size(); ++I)
        if (Port == PortValues[I]) RadioGroupComPortItems[I]->setChecked(true);
}

void TFormEinstellungen::FieldExit(int Index) {
    QLineEdit* Field = FFields[size_t(Index)];
    TShownValue& Shown = FShown[size_t(Index)];
    const QString Text = OneLine(Field->text());
    if (Text != Field->text()) Field->setText(Text);
    if (Text != Shown.Text) {
        Shown.Bytes = DisplayToSettingText(Text, WriteAsUtf8(Shown.Bytes));
        Shown.Text = Text;
    }
    SettingsList->PutValue(FieldKeys[size_t(Index)], Shown.Bytes);
}

void TFormEinstellungen::EditButtonTextRelais1Exit() { FieldExit(0); }
void TFormEinstellungen::EditButtonTextRelais2Exit() { FieldExit(1); }
void TFormEinstellungen::EditButtonTextRelais3Exit() { FieldExit(2); }
void TFormEinstellungen::EditButtonTextRelais4Exit() { FieldExit(3); }
void TFormEinstellungen::EditButtonTextRelais5Exit() { FieldExit(4); }

void TFormEinstellungen::RadioGroupComPortExit() {
    const int Index = RadioGroupComPortItemIndex();
    if (Index >= 0) SettingsList->PutValue("ComPort", PortValues[size_t(Index)]);
}

void TFormEinstellungen::ButtonOKClick() {
    // Enter presses "OK" without moving the focus: the field must still be
    // written, or its typed text would be lost.
    WriteFocusedControl();
    SettingsList->SaveFile("Init.txt");
    ApplySettings();
    Close();
}

void TFormEinstellungen::ButtonAbbruchClick() { Close(); }
