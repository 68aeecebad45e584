// The two windows against their layout tables: caption, client size,
// positions and sizes of the controls (client pixels), texts, fonts, and the
// order in which Tab visits the settings window's controls.
#include <QApplication>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>

#include "DialogFixture.h"
#include "Logo.h"
#include "ControlWindow.h"
#include "SettingsWindow.h"
#include "AboutWindow.h"

namespace {

// One expected control: a name for the trace, the widget, its rectangle in the parent's client
// pixels, its text as UTF-8 (or nullptr) and its font size in pixels, where 0 means the size is
// not checked.
struct Placed {
    const char* Name;
    QWidget* Control;
    QRect Rect;
    const char* Text;  // nullptr: no text to check
    int FontPixels;
};

// Returns a label's text, a button's text (QAbstractButton covers both push and radio buttons), a
// line edit's text or a group box's title; any other widget gives an empty string.
QString TextOf(QWidget* W) {
    if (auto* L = qobject_cast<QLabel*>(W)) return L->text();
    if (auto* B = qobject_cast<QAbstractButton*>(W)) return B->text();
    if (auto* E = qobject_cast<QLineEdit*>(W)) return E->text();
    if (auto* G = qobject_cast<QGroupBox*>(W)) return G->title();
    return {};
}

// The top-left corner and the height must always match exactly; only the width of a label with a
// text to check may differ.
void CheckPlaces(const std::vector<Placed>& Table) {
    for (const Placed& P : Table) {
        SCOPED_TRACE(P.Name);
        const QRect G = P.Control->geometry();
        EXPECT_EQ(G.topLeft(), P.Rect.topLeft());
        EXPECT_EQ(G.height(), P.Rect.height());
        // Labels size to their text: a face wider than the original may make
        // one wider, never narrower.
        if (qobject_cast<QLabel*>(P.Control) && P.Text) {
            EXPECT_GE(G.width(), P.Rect.width());
            // The size hint must fit in the actual width, or part of the text would not be drawn.
            EXPECT_LE(P.Control->sizeHint().width(), G.width()) << "the text is cut off";
        } else {
            EXPECT_EQ(G.width(), P.Rect.width());
        }
        if (P.Text) {
            EXPECT_EQ(CaptionBytes(TextOf(P.Control)), P.Text);
        }
        if (P.FontPixels) {
            // pixelSize() is -1 for a font set in points, so such a font fails any nonzero
            // expectation here.
            EXPECT_EQ(P.Control->font().pixelSize(), P.FontPixels);
        }
    }
}

class LayoutTest : public DialogTest {};

TEST_F(LayoutTest, SettingsWindow) {
    // An empty "Init.txt" has no "ComPort" line, which is why no port choice is checked below.
    StartProgram("");
    TFormEinstellungen* F = FormEinstellungen;
    EXPECT_EQ(F->windowTitle(), "Einstellungen");
    // 359 x 354 outside: a 4 pixel frame and a 19 pixel title bar.
    EXPECT_EQ(F->size(), QSize(351, 327));
    EXPECT_EQ(F->font().pixelSize(), 11);
    CheckPlaces({
        {"LabelTitleEinstellungen", F->LabelTitleEinstellungen, {40, 8, 228, 22}, "Einstellungen zu Velmora", 19},
        {"Label1", F->Label1, {168, 56, 111, 13}, "Text für Button Relais1:", 11},
        {"EditButtonTextRelais1", F->EditButtonTextRelais1, {168, 72, 129, 21}, nullptr, 11},
        {"Label2", F->Label2, {168, 96, 111, 13}, "Text für Button Relais2:", 11},
        {"EditButtonTextRelais2", F->EditButtonTextRelais2, {168, 112, 129, 21}, nullptr, 11},
        {"Label3", F->Label3, {168, 136, 114, 13}, "Text für Button Relais 3:", 11},
        {"EditButtonTextRelais3", F->EditButtonTextRelais3, {168, 152, 129, 21}, nullptr, 11},
        {"Label4", F->Label4, {168, 176, 114, 13}, "Text für Button Relais 4:", 11},
        {"EditButtonTextRelais4", F->EditButtonTextRelais4, {168, 192, 129, 21}, nullptr, 11},
        {"Label5", F->Label5, {168, 216, 114, 13}, "Text für Button Relais 5:", 11},
        {"EditButtonTextRelais5", F->EditButtonTextRelais5, {168, 232, 129, 21}, nullptr, 11},
        {"RadioGroupComPort", F->RadioGroupComPort, {40, 88, 105, 137}, "ComPort", 11},
        {"ButtonOK", F->ButtonOK, {40, 272, 89, 33}, "OK", 11},
        {"ButtonAbbruch", F->ButtonAbbruch, {216, 272, 89, 33}, "Abbruch", 11},
    });
    // The radio buttons' geometry is in the group's own coordinates, so it is compared with the
    // group's rect(), whose origin is 0,0.
    for (int I = 0; I < 4; ++I) {
        QRadioButton* R = F->RadioGroupComPortItems[size_t(I)];
        EXPECT_EQ(R->text(), QString("Com %1").arg(I + 1));
        EXPECT_FALSE(R->isChecked());
        EXPECT_TRUE(F->RadioGroupComPort->rect().contains(R->geometry())) << I;
    }
    EXPECT_TRUE(F->RadioGroupComPort->toolTip().isEmpty()) << "hints are not shown in this window";
    // OK is the default button, so Enter in a field presses it; "Abbruch" is not.
    EXPECT_EQ(F->ButtonOK->isDefault(), true);
    EXPECT_EQ(F->ButtonAbbruch->isDefault(), false);
}

TEST_F(LayoutTest, SettingsWindowFocusOrder) {
    // "ComPort=3" checks choice index 2, and that choice is the only radio button the expected Tab
    // order visits.
    StartProgram("ComPort=3\r\n");
    Click(Form1->ButtonKonfiguration);
    TFormEinstellungen* F = FormEinstellungen;
    // The last entry repeats field 1: Tab from "Abbruch" wraps around to the first field.
    const std::vector<QWidget*> Order = {
        F->EditButtonTextRelais1, F->EditButtonTextRelais2, F->EditButtonTextRelais3,
        F->EditButtonTextRelais4, F->EditButtonTextRelais5, F->RadioGroupComPortItems[2],
        F->ButtonOK,              F->ButtonAbbruch,         F->EditButtonTextRelais1};
    ASSERT_EQ(QApplication::focusWidget(), Order[0]) << "the first activation focuses field 1";
    for (size_t I = 1; I < Order.size(); ++I) {
        PressKey(Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), Order[I]) << "after Tab number " << I;
    }
    for (size_t I = Order.size() - 1; I-- > 0;) {
        PressKey(Qt::Key_Backtab);
        EXPECT_EQ(QApplication::focusWidget(), Order[I]) << "Shift+Tab back to " << I;
    }
}

TEST_F(LayoutTest, AboutWindow) {
    StartProgram("");
    TFormAbout* F = FormAbout;
    EXPECT_EQ(F->windowTitle(), "About the Author...");
    // 361 x 231 is the client size, without frame or title bar.
    EXPECT_EQ(F->size(), QSize(361, 231));
    EXPECT_EQ(F->font().pixelSize(), 11);
    CheckPlaces({
        {"LabelTitel", F->LabelTitel, {56, 16, 246, 19}, "RS232-Velmora Relaiskarte by", 16},
        {"LabelName", F->LabelName, {112, 48, 146, 16}, "Das Velmora-Team", 13},
        {"LabelStr", F->LabelStr, {80, 72, 211, 16}, "Musterweg 1, 12345 Musterstadt", 13},
        {"LabelEMail", F->LabelEMail, {96, 96, 168, 16}, "relais@example.org", 13},
        {"Labelwww", F->Labelwww, {64, 120, 240, 16}, "www.example.org", 13},
        {"ImageLogo", F->ImageLogo, {24, 144, 121, 73}, nullptr, 0},
        {"LabelYears", F->LabelYears, {160, 144, 67, 13}, "2026", 11},
        {"ButtonOK", F->ButtonOK, {232, 192, 113, 25}, "OK", 11},
    });
    EXPECT_TRUE(F->LabelTitel->font().bold());
    EXPECT_TRUE(F->LabelName->font().italic());
    // A pixmap of the label's own size shows that the logo is drawn without scaling.
    EXPECT_EQ(F->ImageLogo->pixmap().size(), QSize(121, 73)) << "drawn unscaled";
    // The logo is 121 x 73 in indexed 8-bit colour, the same size as the ImageLogo rectangle.
    const QImage Logo = RelayCardLogo();
    EXPECT_EQ(Logo.size(), QSize(121, 73));
    EXPECT_EQ(Logo.format(), QImage::Format_Indexed8);
    // The years label fills its own background, and its Window colour is the form's Button colour,
    // so it shows a button-coloured area.
    EXPECT_TRUE(F->LabelYears->autoFillBackground());
    EXPECT_EQ(F->LabelYears->palette().color(QPalette::Window), F->palette().color(QPalette::Button));
}

}  // namespace
