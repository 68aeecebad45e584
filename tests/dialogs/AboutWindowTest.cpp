// The information window: shown from the control window, closed by "OK",
// Enter, Space or the title bar, and the card switched off on the return.
#include <QApplication>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

#include "DialogFixture.h"
#include "ControlWindow.h"
#include "AboutWindow.h"

namespace {

class AboutWindowTest : public DialogTest {
protected:
    // Clicks the control window's button and requires the information window to be visible and the
    // focused form; an ASSERT failure here returns only from this helper, so the calling test goes
    // on.
    void OpenAbout() {
        Click(Form1->ButtonAbout);
        ASSERT_TRUE(FormAbout->isVisible());
        ASSERT_TRUE(FormAbout->IsFocusedForm());
    }
};

TEST_F(AboutWindowTest, ClosingItSwitchesTheRelaysOffOnTheReturn) {
    enum Way { ClickOk, Enter, Space, TitleBar };
    // TearDown and SetUp at the end of each pass restart the fixture, so every way of closing
    // starts from a fresh program with no relay on.
    for (const Way How : {ClickOk, Enter, Space, TitleBar}) {
        SCOPED_TRACE(int(How));
        StartProgram("Relais3=Licht\r\n");
        // The card gets "0" when the control window becomes active; the relay 3 button then sends
        // "3" and sets RelayOn[2], the index counting from 0.
        EXPECT_EQ(CardReceived(1), "0");
        Click(Form1->ButtonRelais3);
        EXPECT_EQ(CardReceived(1), "3");
        ASSERT_TRUE(RelayOn[2]);

        OpenAbout();
        EXPECT_EQ(QApplication::focusWidget(), FormAbout->ButtonOK);
        // Nothing reaches the card while the information window is active.
        EXPECT_EQ(CardReceivedNow(), "");
        switch (How) {
        case ClickOk: Click(FormAbout->ButtonOK); break;
        case Enter: PressKey(Qt::Key_Return); break;
        case Space: PressKey(Qt::Key_Space); break;
        case TitleBar: FormAbout->close(); break;
        }
        // Settle waits until the control window is active again; that activation sends the "0" and
        // leaves all five relays off.
        Settle();
        EXPECT_FALSE(FormAbout->isVisible());
        EXPECT_TRUE(Form1->IsFocusedForm());
        EXPECT_EQ(CardReceived(1), "0");
        EXPECT_EQ(RelayOn, (std::array<bool, 5>{}));
        EXPECT_TRUE(Messages.empty());
        TearDown();
        SetUp();
    }
}

TEST_F(AboutWindowTest, AboutTwiceLeavesOneWindowInFront) {
    StartProgram("Relais1=Pumpe\r\n");
    OpenAbout();
    CardReceivedNow();
    Click(Form1->ButtonAbout);  // activates the control window first
    // The activation of the control window sends "0" before the information window comes back to
    // the front.
    EXPECT_EQ(CardReceived(1), "0");
    EXPECT_TRUE(FormAbout->IsFocusedForm());
    EXPECT_EQ(QApplication::activeWindow(), FormAbout);
    EXPECT_EQ(QApplication::focusWidget(), FormAbout->ButtonOK);
    // Counts the visible top-level windows of the information window's class, so a second instance
    // would show as 2.
    int Shown = 0;
    for (QWidget* W : QApplication::topLevelWidgets())
        if (qobject_cast<TFormAbout*>(W) && W->isVisible()) ++Shown;
    EXPECT_EQ(Shown, 1);
}

TEST_F(AboutWindowTest, EscapeDoesNothing) {
    StartProgram("");
    OpenAbout();
    PressKey(Qt::Key_Escape);
    EXPECT_TRUE(FormAbout->isVisible());
    EXPECT_TRUE(FormAbout->IsFocusedForm());
}

TEST_F(AboutWindowTest, OnlyOkTakesTheFocus) {
    StartProgram("");
    OpenAbout();
    PressKey(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), FormAbout->ButtonOK);
    // Clicking a label leaves the focus on "OK".
    Click(FormAbout->LabelName);
    EXPECT_EQ(QApplication::focusWidget(), FormAbout->ButtonOK);
}

}  // namespace
