// What the card sends, as the receive list shows it: newest first, one
// character per byte, control bytes visible, bounded.
#include <QPlainTextEdit>
#include <QScrollBar>
#include <algorithm>
#include <QStringList>
#include <QTextBlock>
#include <QTextDocument>

#include "ProgramFixture.h"
#include "ControlWindow.h"

namespace {

// As held: the plain text would show a no-break space as a blank.
QStringList MemoLines() { return Form1->Memo1->document()->toRawText().split(QChar::ParagraphSeparator); }

// Sends Bytes as one reception and waits until the program has read them.
// The main thread runs no event until every byte waits in the port's queue,
// so the reception handler reads them in one go, and it has inserted them
// once the queue is empty.
void Receive(PtyCard& Card, const std::string& Bytes) {
    Card.WriteAndWaitQueued(Bytes);
    ASSERT_TRUE(WaitFor([&] { return Card.SlaveInputCount() == 0; })) << MemoLines().join('|').toStdString();
}

}  // namespace

class ReceiveListTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        Start();
        ASSERT_EQ(Card->Read(1), "0");
        ASSERT_EQ(MemoLines(), QStringList{""});
    }
};

TEST_F(ReceiveListTest, NewestReceptionIsTheFirstLine) {
    Receive(*Card, "AB");
    Receive(*Card, "CD");
    EXPECT_EQ(MemoLines(), (QStringList{"CD", "AB", ""}));
}

TEST_F(ReceiveListTest, LineBreaksAndControlBytesInOneReception) {
    struct Case {
        std::string Bytes;
        QStringList Lines;  // the new lines, first line first
    };
    const Case Cases[] = {
        {"X\r\nY", {"X", "Y"}},
        {"P\rQ", {"P", "Q"}},
        {"L\nM", {"L", "M"}},
        // Line ends at either edge: the entry is a line of its own anyway.
        {"K\r\n", {"K"}},
        {"\r\nJ\r", {"J"}},
        {"\n\nA\r\n\r\nB\n\r", {"A", "", "B"}},
        // Only line ends: no entry at all.
        {"\n\r", {}},
        {"\r", {}},
        {std::string("A\0B", 3), {QString::fromUtf8("A\u2400B")}},
        {"\x07\x1b[1m\x7f", {QString::fromUtf8("\u2407\u241b[1m\u2421")}},
        {"<b>&amp;</b>", {"<b>&amp;</b>"}},
        {"\x80\xe4\x81", {QString::fromUtf8("\u20ac\u00e4\ufffd")}},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Bytes);
        const QStringList Before = MemoLines();
        Receive(*Card, C.Bytes);
        EXPECT_EQ(MemoLines(), C.Lines + Before);
    }
}

// At 1200 baud the program reads a card's answer one byte at a time, each
// its own entry: the newest characters stay in view, not the empty lines of
// its CR and LF.
TEST_F(ReceiveListTest, AnAnswerByteByByteShowsItsCharactersOnly) {
    for (const std::string Answer : {"Relais 1 EIN\r\n", "Relais 4 AUS\r\n"})
        for (char Byte : Answer) Receive(*Card, std::string(1, Byte));
    EXPECT_EQ(MemoLines().mid(0, 3), (QStringList{"S", "U", "A"}));
    EXPECT_EQ(MemoLines().join(""), QString("SUA 4 sialeRNIE 1 sialeR"));
}

TEST_F(ReceiveListTest, AReceptionWithNothingWaitingInsertsAnEmptyLine) {
    Form1->ComPort1RxChar(nullptr, 0);
    EXPECT_EQ(MemoLines(), (QStringList{"", ""}));
}

// A burst longer than one read: the report of its arrival reads all of it,
// 1024 bytes an entry, with nothing more from the card. A further report may
// find nothing left (an empty line).
TEST_F(ReceiveListTest, OneReportReadsTheWholeBurstInEntriesOfAtMost1024Bytes) {
    for (const int Size : {1500, 2048, 3120}) {
        SCOPED_TRACE(Size);
        Form1->Memo1->clear();
        std::string Bytes;
        for (int I = 0; I < Size; ++I) Bytes += char('a' + I % 26);
        Card->WriteAndWaitQueued(Bytes);
        auto Entries = [] {
            QStringList Lines = MemoLines();
            Lines.removeAll(QString());
            std::reverse(Lines.begin(), Lines.end());
            return Lines;
        };
        EXPECT_TRUE(WaitFor([&] { return Entries().join("").toStdString() == Bytes; }))
            << Entries().join("").size() << " of " << Size << " bytes shown";
        ASSERT_FALSE(Entries().isEmpty());
        EXPECT_EQ(Entries().front().toStdString(), Bytes.substr(0, 1024));
        for (const QString& Line : Entries()) EXPECT_LE(Line.size(), 1024);
        EXPECT_EQ(Card->SlaveInputCount(), 0);
    }
}

TEST_F(ReceiveListTest, KeepsTheNewestLinesUpToTheLimit) {
    // Receptions of 100 lines each (under 1024 bytes), until well over the
    // limit. A reception may also be an empty line (a report that came after
    // its bytes were read already).
    constexpr int PerReception = 100;
    const int Receptions = TForm1::MemoLineLimit / PerReception + 8;
    auto LineOf = [](int Reception, int I) { return QString("R%1:%2").arg(Reception).arg(I); };
    for (int R = 0; R < Receptions; ++R) {
        std::string Bytes;
        for (int I = 0; I < PerReception; ++I) Bytes += LineOf(R, I).toStdString() + (I + 1 < PerReception ? "\n" : "");
        Card->WriteAndWaitQueued(Bytes);
        ASSERT_TRUE(WaitFor([&] { return MemoLines().mid(0, 3).contains(LineOf(R, 0)); }))
            << R << " " << MemoLines().mid(0, 3).join("|").toStdString() << " queued " << Card->SlaveInputCount();
    }
    ASSERT_TRUE(WaitFor([&] { return Card->SlaveInputCount() == 0; }));
    RunEventsFor(50);
    EXPECT_EQ(Form1->Memo1->document()->blockCount(), TForm1::MemoLineLimit);
    EXPECT_EQ(Form1->Memo1->verticalScrollBar()->value(), 0);  // the newest line in view
    // Newest reception first, each in its own order; the oldest lines went.
    QStringList Expected;
    for (int R = Receptions - 1; R >= 0; --R)
        for (int I = 0; I < PerReception; ++I) Expected << LineOf(R, I);
    QStringList Shown = MemoLines();
    Shown.removeAll(QString());
    ASSERT_GE(Shown.size(), TForm1::MemoLineLimit - 100);
    EXPECT_EQ(Shown, Expected.mid(0, Shown.size()));
}

TEST_F(ReceiveListTest, KeepsTheNewestCharactersUpToTheLimit) {
    // Full receptions without a line end, each a long line of its own, until
    // well over the character limit: the lines alone would stay far below
    // their limit. A reception may also be an empty line (see above).
    const int Receptions = TForm1::MemoCharacterLimit / TForm1::ReceptionLimit + 20;
    auto Reception = [](int R) {
        std::string Bytes = "R" + std::to_string(R) + ":";
        Bytes.resize(TForm1::ReceptionLimit, char('a' + R % 26));
        return Bytes;
    };
    const QTextDocument* Text = Form1->Memo1->document();
    for (int R = 0; R < Receptions; ++R) {
        Receive(*Card, Reception(R));
        ASSERT_LE(Text->characterCount(), TForm1::MemoCharacterLimit) << R;
    }
    // Whole lines, newest first, as many as fit.
    QStringList Shown = MemoLines();
    Shown.removeAll(QString());
    ASSERT_GE(Shown.size(), TForm1::MemoCharacterLimit / (TForm1::ReceptionLimit + 1) - 1);
    for (int I = 0; I < int(Shown.size()); ++I)
        ASSERT_EQ(Shown[I].toStdString(), Reception(Receptions - 1 - I)) << I;
    // Nothing kept aside for an undo.
    EXPECT_FALSE(Text->isUndoRedoEnabled());
    EXPECT_EQ(Text->availableUndoSteps(), 0);
}

TEST_F(ReceiveListTest, StaysTheSameWhenTheListIsSetAnew) {
    // Well past the point where the list is set anew to free what its text
    // view kept of removed lines: each reception shows as sent, and every
    // line stays as it came (a no-break space stays one).
    const QString Nbsp(QChar(0xA0));
    const int Receptions = TForm1::MemoRenewAfter / TForm1::ReceptionLimit + 20;
    for (int R = 0; R < Receptions; ++R) {
        const std::string Head = "R" + std::to_string(R) + "\xa0";
        std::string Bytes = Head + "\n\n";
        Bytes.resize(TForm1::ReceptionLimit, 'x');
        Receive(*Card, Bytes);
        const QStringList Top = MemoLines().mid(0, 3);
        ASSERT_EQ(Top, (QStringList{QString::fromLatin1(Head.data(), qsizetype(Head.size())), "",
                                    QString(int(Bytes.size() - Head.size() - 2), u'x')}))
            << R;
        ASSERT_EQ(Form1->Memo1->verticalScrollBar()->value(), 0) << R;
    }
    const QTextDocument* Text = Form1->Memo1->document();
    EXPECT_LE(Text->characterCount(), TForm1::MemoCharacterLimit);
    EXPECT_FALSE(Text->isUndoRedoEnabled());
    for (const QString& Line : MemoLines()) {
        if (Line.startsWith('R')) {
            EXPECT_TRUE(Line.endsWith(Nbsp)) << Line.toStdString();
        }
    }
}
