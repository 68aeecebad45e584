// The control window's layout: positions and sizes in client pixels,
// captions, fonts, the receive list's settings, the focus order and the
// port's line settings.
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>

#include "ProgramFixture.h"
#include "ControlWindow.h"

TEST_F(ProgramTest, ControlWindowLayout) {
    Form1 = new TForm1;
    EXPECT_EQ(Form1->windowTitle(), "RS232-Relais-Velmora");
    EXPECT_EQ(Form1->size(), QSize(424, 302));  // 432 x 329 outside
    EXPECT_EQ(Form1->pos(), QPoint(249, 155));
    EXPECT_EQ(Form1->font().pixelSize(), 11);

    // A control, its expected geometry in client pixels, and a caption that is only checked when
    // the control is a button.
    struct Row {
        QWidget* Control;
        QRect Geometry;
        QString Caption;
    };
    const Row Rows[] = {
        {Form1->Image1, {40, 56, 17, 17}, ""},
        {Form1->Image2, {120, 56, 17, 17}, ""},
        {Form1->Image3, {200, 56, 17, 17}, ""},
        {Form1->Image4, {280, 56, 17, 17}, ""},
        {Form1->Image5, {360, 56, 17, 17}, ""},
        {Form1->ButtonRelais1, {16, 88, 73, 49}, "Relais1"},
        {Form1->ButtonRelais2, {96, 88, 73, 49}, "Relais2"},
        {Form1->ButtonRelais3, {176, 88, 73, 49}, "Relais3"},
        {Form1->ButtonRelais4, {256, 88, 73, 49}, "Relais4"},
        {Form1->ButtonRelais5, {336, 88, 73, 49}, "Relais5"},
        {Form1->Memo1, {16, 176, 393, 65}, ""},
        {Form1->ButtonKonfiguration, {16, 256, 113, 25}, "Konfiguration"},
        {Form1->ButtonAbout, {152, 256, 113, 25}, "About"},
        {Form1->ButtonBye, {288, 256, 113, 25}, "Beenden"},
        {Form1->ButtonAlleAus, {104, 144, 305, 25}, "Alle Relais ausschalten"},
    };
    for (const Row& R : Rows) {
        // The class name plus the caption tell the rows apart in a failure; the five images share
        // a class and an empty caption, so only their geometry differs.
        SCOPED_TRACE(R.Control->metaObject()->className() + (" " + R.Caption.toStdString()));
        EXPECT_EQ(R.Control->geometry(), R.Geometry);
        // qobject_cast gives null for the labels and the memo, so their empty captions are never
        // compared.
        if (auto* Button = qobject_cast<QPushButton*>(R.Control)) {
            EXPECT_EQ(Button->text(), R.Caption);
        }
    }
    // Labels keep their place and grow to their text where the face is wider.
    EXPECT_EQ(Form1->Label1->pos(), QPoint(104, 16));
    EXPECT_GE(Form1->Label1->width(), 236);
    EXPECT_EQ(Form1->Label1->text(), QString::fromUtf8("Velmora für Relaiskarte"));
    EXPECT_EQ(Form1->Label1->font().pixelSize(), 21);
    EXPECT_EQ(Form1->Label2->pos(), QPoint(16, 152));
    EXPECT_EQ(Form1->Label2->text(), "RS232-Empfang:");
    // Label2 must be at least as wide as its text needs, so the text is not clipped whatever the
    // face.
    EXPECT_GE(Form1->Label2->width(), Form1->Label2->sizeHint().width());

    // Every indicator starts with the layout's unlit LED.
    const QImage Layout = IndicatorPicture(LayoutLedOff());
    for (QLabel* Image : {Form1->Image1, Form1->Image2, Form1->Image3, Form1->Image4, Form1->Image5})
        EXPECT_EQ(Shown(Image), Layout);

    // The receive list can only be read: no editing, no undo, the forbidden cursor over its text,
    // and the button colour as its background.
    QPlainTextEdit* Memo = Form1->Memo1;
    EXPECT_TRUE(Memo->isReadOnly());
    EXPECT_EQ(Memo->toPlainText(), "");
    EXPECT_EQ(Memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(Memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(Memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(Memo->viewport()->cursor().shape(), Qt::ForbiddenCursor);
    EXPECT_EQ(Memo->palette().color(QPalette::Base), Memo->palette().color(QPalette::Button));
    EXPECT_EQ(Memo->font().pixelSize(), 13);
    EXPECT_FALSE(Memo->document()->isUndoRedoEnabled());

    // Focus order: the relay buttons, the receive list, the three lower
    // buttons, then all off, and round again.
    const QWidget* Order[] = {Form1->ButtonRelais1, Form1->ButtonRelais2, Form1->ButtonRelais3, Form1->ButtonRelais4,
                              Form1->ButtonRelais5, Form1->Memo1,         Form1->ButtonKonfiguration,
                              Form1->ButtonAbout,   Form1->ButtonBye,     Form1->ButtonAlleAus};
    // Walks the focus chain and skips every widget without TabFocus, such as the labels, so the
    // result is the widget Tab moves to.
    auto NextTabStop = [](const QWidget* W) {
        do W = W->nextInFocusChain();
        while (!(W->focusPolicy() & Qt::TabFocus));
        return W;
    };
    // The modulo wraps the last entry around, so ButtonAlleAus at index 9 must lead back to
    // ButtonRelais1 at index 0.
    for (size_t I = 0; I < std::size(Order); ++I)
        EXPECT_EQ(NextTabStop(Order[I]), Order[(I + 1) % std::size(Order)]) << I;
    // No caption may contain '&', so no button gets a keyboard mnemonic.
    for (QPushButton* B : Form1->findChildren<QPushButton*>()) EXPECT_EQ(B->text().contains('&'), false);

    const TComPort& Port = *Form1->ComPort1;
    EXPECT_EQ(Port.BaudRate(), br1200);
    EXPECT_EQ(Port.Port(), COM1);
    EXPECT_EQ(Port.Parity(), prNone);
    EXPECT_EQ(Port.StopBits(), sbOneStopBit);
    EXPECT_EQ(Port.FlowControl(), fcNone);
    EXPECT_EQ(Port.DataBits(), 8);
    EXPECT_EQ(Port.Events(), TEvents{evRxChar});
    EXPECT_TRUE(Port.EnableDTR());
    EXPECT_EQ(Port.WriteBufSize(), 2048);
    EXPECT_EQ(Port.ReadBufSize(), 2048);
    EXPECT_FALSE(Port.Connected());  // creating the window opens nothing
    // Nothing arrives at the card within 50 ms, which confirms that no byte was sent while the
    // window was being built.
    EXPECT_EQ(Card->ReadFor(50), "");
}
