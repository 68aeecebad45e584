/*
 * Builds the fixed-layout About window in its constructor: five centred text lines from the
 * MakeLine helper, a logo picture, a year label shaded like a button, and an OK button whose click
 * closes the window.
 */
#include "AboutWindow.h"

#include <QLabel>
#include <QPixmap>
#include <QPushButton>

#include "Logo.h"

TFormAbout* FormAbout = nullptr;

TFormAbout::TFormAbout(QWidget* Parent) : TForm(Parent) {
    SetFormLayout("About the Author...", 267, 208, 369, 258);
    setFont(LayoutFont("MS Sans Serif", 11));

    // The text lines sit centred under each other; each keeps its box and
    // only grows, evenly to both sides, when a face needs more room.
    auto MakeLine = [this](const QString& Caption, int Left, int Top, int Width, int Height, const QFont& Font) {
        auto* L = new QLabel(Caption, this);
        L->setFont(Font);
        L->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        const int Needed = L->sizeHint().width();
        if (Needed > Width) {
            // The excess is split with the odd pixel on the left: a 146-wide box needing 151 moves
            // Left from 112 to 109 and ends at 260, two pixels further right.
            Left -= (Needed - Width + 1) / 2;
            Width = Needed;
        }
        L->setGeometry(Left, Top, Width, Height);
        return L;
    };
    // The one face shared by the four contact lines.
    const QFont Contact = LayoutFont("Arial", 13, false, true);

    LabelTitel = MakeLine("RS232-Velmora Relaiskarte by", 56, 16, 246, 19, LayoutFont("Arial", 16, true));
    LabelName = MakeLine("Das Velmora-Team", 112, 48, 146, 16, Contact);
    LabelStr = MakeLine(QString::fromUtf8("Musterweg 1, 12345 Musterstadt"), 80, 72, 211, 16, Contact);
    LabelEMail = MakeLine("relais@example.org", 96, 96, 168, 16, Contact);
    Labelwww = MakeLine("www.example.org", 64, 120, 240, 16, Contact);

    ImageLogo = new QLabel(this);
    ImageLogo->setGeometry(24, 144, 121, 73);
    ImageLogo->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The logo box keeps its fixed 121 x 73 size, and the image is shown unscaled, since scaled
    // contents are not switched on.
    ImageLogo->setPixmap(QPixmap::fromImage(RelayCardLogo()));

    LabelYears = new QLabel("2026", this);
    LabelYears->setGeometry(160, 144, 67, 13);
    LabelYears->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Without autofill a QLabel paints no Window background, so the button colour set below would
    // not show.
    LabelYears->setAutoFillBackground(true);
    QPalette YearsPalette = LabelYears->palette();
    YearsPalette.setColor(QPalette::Window, YearsPalette.color(QPalette::Button));
    LabelYears->setPalette(YearsPalette);

    ButtonOK = new QPushButton("OK", this);
    ButtonOK->setGeometry(232, 192, 113, 25);

    SetFocusOrder({ButtonOK});
    OnClick(ButtonOK, [this] { ButtonOKClick(); });
}

void TFormAbout::ButtonOKClick() { Close(); }
