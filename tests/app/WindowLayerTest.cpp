// The window layer with forms of its own: the focused-form model, Enter and
// the default button, the focus order, the error display and the serial
// component's hand-overs through Qt's event loop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <thread>

#include "ProgramTestSupport.h"
#include "comms/Comms.h"
#include "comms/Thread.h"

namespace {

// Shared sink for every LogForm handler; SetUp points it at the fixture's Events before any form
// exists and TearDown clears it only after all forms are destroyed, because the handlers
// dereference it without a check.
std::vector<std::string>* Log = nullptr;

// Records each activation as "Name+", each deactivation as "Name-" and each click as
// "Name:caption", so for form M a click on its third button logs "M:third".
class LogForm : public TForm {
public:
    explicit LogForm(const std::string& Name) {
        resize(200, 100);
        First = new QPushButton("first", this);
        First->setGeometry(0, 0, 60, 30);
        Second = new QPushButton("second", this);
        Second->setGeometry(70, 0, 60, 30);
        Third = new QPushButton("third", this);
        Third->setGeometry(140, 0, 60, 30);
        // The focus order picks the button that gets the focus when the form is first shown; the
        // Enter test expects First.
        SetFocusOrder({First, Second, Third});
        // Enter with no button focused presses First, which is what logs "M:first" in the Enter
        // test.
        SetDefaultButton(First);
        OnActivate = [Name] { Log->push_back(Name + "+"); };
        OnDeactivate = [Name] { Log->push_back(Name + "-"); };
        // B is captured by value, so each lambda reports its own button's caption and not the
        // loop's last one.
        for (QPushButton* B : {First, Second, Third})
            OnClick(B, [Name, B] { Log->push_back(Name + ":" + B->text().toStdString()); });
    }
    QPushButton* First;
    QPushButton* Second;
    QPushButton* Third;
};

class WindowLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureQApplication();
        // Must happen before the forms are built, since their handlers push through Log.
        Log = &Events;
        // The application comes first; the first test expects Main, the first form made after it,
        // to be the main form.
        App = std::make_unique<TApplication>();
        // This title is the caption the error boxes are expected to carry.
        App->SetTitle("RS232-Relais-Velmora");
        Main = std::make_unique<LogForm>("M");
        Other = std::make_unique<LogForm>("O");
        Third = std::make_unique<LogForm>("T");
    }
    // Forms go in reverse order of creation and before the application; processEvents then
    // delivers whatever the deletions queued while Log still points at Events.
    void TearDown() override {
        Third.reset();
        Other.reset();
        Main.reset();
        App.reset();
        QCoreApplication::processEvents();
        Log = nullptr;
    }
    // What happened since the last call.
    std::vector<std::string> Take() { return std::exchange(Events, {}); }
    // Show only asks the window system for activation, which confirms later, so tests poll until
    // the platform's focused window is W's native window before relying on it.
    static bool PlatformFocusOn(QWidget* W) {
        return WaitFor([W] { return QGuiApplication::focusWindow() == W->windowHandle(); });
    }

    std::vector<std::string> Events;
    std::unique_ptr<TApplication> App;
    std::unique_ptr<LogForm> Main, Other, Third;
    // Built with the fixture, it collects the message boxes that the error tests inspect.
    BoxRecorder Boxes;
};

using Steps = std::vector<std::string>;

}  // namespace

TEST_F(WindowLayerTest, DeactivationOfTheOldFormComesBeforeActivationOfTheNew) {
    EXPECT_EQ(App->MainForm(), Main.get());
    EXPECT_EQ(App->FocusedForm(), nullptr);
    // No form was focused, so there is no "-" entry before "M+".
    Main->Show();
    EXPECT_EQ(Take(), Steps{"M+"});
    Other->Show();
    EXPECT_EQ(Take(), (Steps{"M-", "O+"}));
    ASSERT_TRUE(PlatformFocusOn(Other.get()));
    // Two Shows in a row before the platform can answer: each switch is logged at once, so M is
    // activated and immediately deactivated again.
    Main->Show();
    Third->Show();
    EXPECT_EQ(Take(), (Steps{"O-", "M+", "M-", "T+"}));
    // Late reports of the window system about the earlier requests change nothing.
    RunEventsFor(300);
    EXPECT_EQ(Take(), Steps{});
    EXPECT_EQ(App->FocusedForm(), Third.get());
    // Show on the focused form: no events.
    Third->Show();
    EXPECT_EQ(Take(), Steps{});
}

TEST_F(WindowLayerTest, HidingTheFocusedFormActivatesTheMostRecentlyActivatedVisibleOne) {
    // Activations run M, T, O, M, O, so the most recently activated visible form other than O is
    // M, not T.
    Main->Show();
    Third->Show();
    Other->Show();
    Main->Show();
    Other->Show();
    Take();
    Other->Close();
    EXPECT_EQ(Take(), (Steps{"O-", "M+"}));
    EXPECT_TRUE(Main->IsFocusedForm());
    // A hidden form that is not focused: no events.
    Third->Close();
    EXPECT_EQ(Take(), Steps{});
    RunEventsFor(300);
    EXPECT_EQ(Take(), Steps{});
    EXPECT_TRUE(Main->IsFocusedForm());
}

TEST_F(WindowLayerTest, AClickIntoAnotherFormActivatesItBeforeTheClickActs) {
    Main->Show();
    Other->Show();
    Take();
    // Main is not focused: the activation switch is logged before the click handler runs.
    QTest::mouseClick(Main->Third, Qt::LeftButton);
    EXPECT_EQ(Take(), (Steps{"O-", "M+", "M:third"}));
    QTest::mouseClick(Main->Second, Qt::LeftButton);
    EXPECT_EQ(Take(), Steps{"M:second"});
}

TEST_F(WindowLayerTest, OtherWindowsAndLosingTheFocusRaiseNothing) {
    Main->Show();
    ASSERT_TRUE(PlatformFocusOn(Main.get()));
    Take();
    // A plain QWidget is not a form, so its gaining and losing the focus, and minimizing and
    // restoring Main, must leave the log empty.
    QWidget Foreign;
    Foreign.show();
    Foreign.activateWindow();
    ASSERT_TRUE(PlatformFocusOn(&Foreign));
    Foreign.hide();
    Main->activateWindow();
    ASSERT_TRUE(PlatformFocusOn(Main.get()));
    Main->showMinimized();
    Main->showNormal();
    RunEventsFor(200);
    EXPECT_EQ(Take(), Steps{});
    EXPECT_TRUE(Main->IsFocusedForm());
}

TEST_F(WindowLayerTest, TheWindowSystemMovingTheFocusToAnotherFormActivatesIt) {
    Main->Show();
    Other->Show();
    ASSERT_TRUE(PlatformFocusOn(Other.get()));
    Take();
    Main->activateWindow();  // as a window manager would on a title-bar click
    // The activation comes from the platform's focus report, which arrives later, hence the
    // polling.
    ASSERT_TRUE(WaitFor([&] { return Main->IsFocusedForm(); }));
    EXPECT_EQ(Take(), (Steps{"O-", "M+"}));
}

TEST_F(WindowLayerTest, ARealModalBoxFromAnActivationHandlerDoesNotActivateAgain) {
    SetMessageBoxFunction({});  // the real box
    int Activations = 0;
    // Throws on every activation; the box taking and returning the window focus must not run this
    // again, so the count stays 1.
    Main->OnActivate = [&] {
        ++Activations;
        throw Exception("Unable to open com port: 2");
    };
    QString Shown;
    // Polls every 20 ms for the modal box, records its title and text, checks the icon and presses
    // OK so the test can go on.
    QTimer Closer;
    QObject::connect(&Closer, &QTimer::timeout, [&] {
        if (auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            Shown = Box->windowTitle() + "|" + Box->text();
            EXPECT_EQ(Box->icon(), QMessageBox::Critical);
            Box->button(QMessageBox::Ok)->click();
        }
    });
    Closer.start(20);
    Main->Show();
    RunEventsFor(500);
    Closer.stop();
    EXPECT_EQ(Activations, 1);
    // The caption is the application title and the text gains a full stop through
    // ErrorDisplayText.
    EXPECT_EQ(Shown, "RS232-Relais-Velmora|Unable to open com port: 2.");
    EXPECT_TRUE(Main->IsFocusedForm());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(WindowLayerTest, EnterPressesTheFocusedButtonOrTheDefaultButton) {
    Main->Show();
    ASSERT_TRUE(PlatformFocusOn(Main.get()));
    EXPECT_EQ(QApplication::focusWidget(), Main->First);  // first of the focus order
    Take();
    Main->Third->setFocus();
    QTest::keyClick(Main->Third, Qt::Key_Return);
    EXPECT_EQ(Take(), Steps{"M:third"});
    // Keypad Enter goes to the form itself and presses the default button, First.
    QTest::keyClick(Main.get(), Qt::Key_Enter, Qt::KeypadModifier);  // no button has the focus
    EXPECT_EQ(Take(), Steps{"M:first"});
    // Ctrl+Return presses nothing, not even the focused button.
    QTest::keyClick(Main->Third, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(Take(), Steps{});
    QTest::keyClick(Main->Second, Qt::Key_Space);
    EXPECT_EQ(Take(), Steps{"M:second"});
}

TEST_F(WindowLayerTest, LaterActivationsReturnTheFocusWhereItWas) {
    Main->Show();
    ASSERT_TRUE(PlatformFocusOn(Main.get()));
    Main->Third->setFocus();
    Other->Show();
    ASSERT_TRUE(PlatformFocusOn(Other.get()));
    // The first activation of Other focuses the first button of its focus order.
    EXPECT_EQ(QApplication::focusWidget(), Other->First);
    Other->Second->setFocus();
    Other->Close();
    ASSERT_TRUE(PlatformFocusOn(Main.get()));
    // Main gets back Third, the widget it had focused before Other was shown.
    EXPECT_EQ(QApplication::focusWidget(), Main->Third);
    Other->Show();
    ASSERT_TRUE(PlatformFocusOn(Other.get()));
    EXPECT_EQ(QApplication::focusWidget(), Other->Second);
}

TEST_F(WindowLayerTest, TitleBarCloseHidesAFormAndEndsTheLoopForTheMainForm) {
    int TitleBarCloses = 0;
    Other->OnTitleBarClose = [&] { ++TitleBarCloses; };
    Main->Show();
    Other->Show();
    Take();
    Other->close();  // what the title bar's close button does
    // QWidget::close takes the title-bar path: OnTitleBarClose runs once, the form hides and Main
    // is activated.
    EXPECT_EQ(TitleBarCloses, 1);
    EXPECT_FALSE(Other->isVisible());
    EXPECT_EQ(Take(), (Steps{"O-", "M+"}));

    // Queued before Run so the close happens inside the loop; closing the main form ends Run with
    // 0 and does not call Other's title-bar handler.
    QTimer::singleShot(0, [&] { Main->close(); });
    EXPECT_EQ(App->Run(), 0);
    EXPECT_FALSE(Main->isVisible());
    EXPECT_EQ(TitleBarCloses, 1);
}

TEST_F(WindowLayerTest, HandlerExceptionsReachTheErrorDisplayAndTheProgramGoesOn) {
    Main->Show();
    Main->OnClick(Main->Second, [] { throw EWriteError("Unable to write to port: 5"); });
    Main->OnClick(Main->Third, [] { throw std::runtime_error("plain"); });
    QTest::mouseClick(Main->Second, Qt::LeftButton);
    QTest::mouseClick(Main->Third, Qt::LeftButton);
    QTest::mouseClick(Main->First, Qt::LeftButton);
    // Two exceptions give two boxes, and the click on First still works afterwards.
    ASSERT_EQ(Boxes.Boxes.size(), 2u);
    EXPECT_EQ(Boxes.Boxes[0].Kind, TMessageKind::Error);
    EXPECT_EQ(Boxes.Boxes[0].Caption, "RS232-Relais-Velmora");
    // Both the EWriteError and the std::runtime_error text get a full stop.
    EXPECT_EQ(Boxes.Texts(), (std::vector<QString>{"Unable to write to port: 5.", "plain."}));
    EXPECT_EQ(Take().back(), "M:first");

    App->MessageInformation("Kann Datei Init.txt nicht öffnen");
    EXPECT_EQ(Boxes.Boxes[2].Kind, TMessageKind::Information);
    EXPECT_EQ(Boxes.Boxes[2].Caption, "Information");
    EXPECT_EQ(Boxes.Boxes[2].Text, "Kann Datei Init.txt nicht öffnen");  // no full stop added
}

// With the test's name, the cases fix the rule to the last character's code being above '.': '/',
// ':', digits and letters including 'ö' get one; '-', ',', ')', '!', a space and '.' itself do
// not; an empty message stays empty.
TEST(ErrorDisplayText, FullStopWhenTheLastCharacterComesAfterTheDot) {
    const std::pair<QString, QString> Cases[] = {
        {"Unable to open com port: 2", "Unable to open com port: 2."},
        {"Bitmap ist ungültig", "Bitmap ist ungültig."},
        {"Stream-Write-Fehler", "Stream-Write-Fehler."},
        {"Ends in a full stop.", "Ends in a full stop."},
        {"Unable to write to port: ", "Unable to write to port: "},
        {"Alarm!", "Alarm!"},
        {"dash-", "dash-"},
        {"comma,", "comma,"},
        {"slash/", "slash/."},
        {"colon:", "colon:."},
        {"(parenthesis)", "(parenthesis)"},
        {QString::fromUtf8("Größe ö"), QString::fromUtf8("Größe ö.")},
        {"", ""},
    };
    for (const auto& [Message, Shown] : Cases) EXPECT_EQ(ErrorDisplayText(Message), Shown) << Message.toStdString();
}

namespace {

// Execute hands Step to the main thread through Synchronize and sets Done only after that
// hand-over returns.
class StepThread : public TThread {
public:
    explicit StepThread(std::function<void()> AStep) : Step(std::move(AStep)) {}
    // Waits for the thread to end, so destroying a StepThread never leaves Execute running.
    ~StepThread() override { WaitFor(); }
    // Atomic because the worker writes it while the main thread polls it.
    std::atomic<bool> Done{false};

protected:
    void Execute() override {
        Synchronize(Step);
        Done = true;
    }

private:
    std::function<void()> Step;
};

}  // namespace

TEST_F(WindowLayerTest, HandOversRunOnTheMainThreadFromQtsLoopAlsoInsideModalBoxes) {
    std::thread::id RanOn;
    StepThread Plain([&] { RanOn = std::this_thread::get_id(); });
    Plain.Resume();
    // Done is set only after Synchronize returns, so by now Step has run, and it ran on the main
    // thread.
    ASSERT_TRUE(WaitFor([&] { return Plain.Done.load(); }));
    EXPECT_EQ(RanOn, std::this_thread::get_id());

    // A hand-over queued while a real modal box runs its own loop: the step
    // closes the box, so the box only ends if the step ran inside it.
    SetMessageBoxFunction({});
    std::unique_ptr<StepThread> Inside;
    bool StepRan = false;
    // Started 50 ms later, so the thread and its hand-over are created while the box below already
    // runs its loop.
    QTimer::singleShot(50, [&] {
        Inside = std::make_unique<StepThread>([&] {
            StepRan = true;
            if (auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                Box->button(QMessageBox::Ok)->click();
        });
        Inside->Resume();
    });
    // A guard in case the hand-over never runs: close the box, fail below.
    QTimer::singleShot(10000, [] {
        if (auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) Box->done(0);
    });
    // Blocks inside the box's own event loop until something presses OK or the guard ends it.
    App->MessageInformation("waiting for the hand-over");
    EXPECT_TRUE(StepRan);
    // Destroying the thread joins it through the destructor's WaitFor.
    Inside.reset();
}

TEST_F(WindowLayerTest, AnExceptionThatLeftAThreadIsShownOnce) {
    // Queued from a plain std::thread, not a TThread; the main thread's loop must show it.
    std::thread Worker([] { QueueThreadException(std::make_exception_ptr(EReadError("Unable to read from port: 5"))); });
    Worker.join();
    ASSERT_TRUE(WaitFor([&] { return !Boxes.Boxes.empty(); }));
    // After the first box, more events run so that a second showing would be recorded and fail the
    // count of one.
    RunEventsFor(100);
    EXPECT_EQ(Boxes.Texts(), std::vector<QString>{"Unable to read from port: 5."});
    EXPECT_EQ(Boxes.Boxes[0].Kind, TMessageKind::Error);
}
