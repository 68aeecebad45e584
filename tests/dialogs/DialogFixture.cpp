#include "DialogFixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>
#include <QWidget>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <utility>
#include <fstream>
#include <sstream>

#include "Forms.h"
#include "SettingsStore.h"
#include "Unit1.h"
#include "Unit2.h"
#include "Unit2.h"
#include "Unit3.h"

namespace fs = std::filesystem;

namespace {

// One QApplication for the whole run, ended after the last test so that
// what it holds is released before the leak check.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override { App = new QApplication(Argc, Argv); }
    void TearDown() override {
        delete App;
        App = nullptr;
    }

private:
    int Argc = 1;
    char Name[13] = "dialogs_test";
    char* Argv[2] = {Name, nullptr};
    QApplication* App = nullptr;
};

const auto* const RegisteredQt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

std::string CaptionBytes(const QString& Text) { return Text.toUtf8().toStdString(); }

void DialogTest::SetUp() {
    char Template[] = "/tmp/dialogs-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Dir = Template;
    OldDir = fs::current_path().string();
    fs::current_path(Dir);

    // The card: the program opens the slave side as COM1, the test reads what
    // arrives at the master. The test keeps the slave open too, so the master
    // does not report a hang-up while the program has its port closed.
    char SlaveName[128] = {};
    ASSERT_EQ(openpty(&Master, &Slave, SlaveName, nullptr, nullptr), 0);
    struct termios Raw {};
    tcgetattr(Slave, &Raw);
    cfmakeraw(&Raw);
    tcsetattr(Slave, TCSANOW, &Raw);
    fcntl(Master, F_SETFL, fcntl(Master, F_GETFL) | O_NONBLOCK);
    setenv("COM1", SlaveName, 1);

    App = new TApplication;
    App->SetTitle("RS232-Relais-Velmora");
    SetMessageBoxFunction([this](TMessageKind Kind, const QString& Caption, const QString& Text) {
        Messages.push_back({Kind == TMessageKind::Error, Caption, Text});
    });
}

void DialogTest::TearDown() {
    delete FormAbout;
    FormAbout = nullptr;
    delete FormEinstellungen;
    FormEinstellungen = nullptr;
    delete Form1;
    Form1 = nullptr;
    SettingsList.reset();
    SetMessageBoxFunction({});
    delete App;
    App = nullptr;
    QCoreApplication::processEvents();
    CloseCard();
    unsetenv("COM1");
    if (!OldDir.empty()) fs::current_path(OldDir);
    std::error_code Ignored;
    fs::permissions(Dir, fs::perms::owner_all, Ignored);
    fs::remove_all(Dir, Ignored);
}

void DialogTest::CloseCard() {
    if (Slave >= 0) ::close(Slave);
    if (Master >= 0) ::close(Master);
    Slave = Master = -1;
}

void DialogTest::StartProgram(const std::optional<std::string>& InitText) {
    if (InitText) {
        std::ofstream Out("Init.txt", std::ios::binary | std::ios::trunc);
        Out.write(InitText->data(), std::streamsize(InitText->size()));
    }
    // The indicator pictures the control window loads on every reset.
    for (const auto& [Name, Colour] : {std::pair{"ledon.bmp", Qt::red}, std::pair{"ledoff.bmp", Qt::darkGray}}) {
        QImage Led(15, 15, QImage::Format_RGB32);
        Led.fill(Colour);
        ASSERT_TRUE(Led.save(Name, "BMP"));
    }
    Form1 = new TForm1;
    FormEinstellungen = new TFormEinstellungen;
    FormAbout = new TFormAbout;
    LoadSettings("Init.txt");
    Form1->Show();
    Settle();
}

std::string DialogTest::FileBytes() const {
    std::ifstream In("Init.txt", std::ios::binary);
    std::ostringstream S;
    S << In.rdbuf();
    return S.str();
}

std::vector<std::string> DialogTest::StoreLines() const {
    return SettingsList ? SettingsList->Lines() : std::vector<std::string>{};
}

bool DialogTest::WaitFor(const std::function<bool()>& Condition, int TimeoutMs) {
    return QTest::qWaitFor(Condition, TimeoutMs);
}

void DialogTest::Settle() {
    WaitFor([] {
        TForm* Focused = Application->FocusedForm();
        return Focused && QApplication::activeWindow() == Focused;
    });
    QCoreApplication::processEvents();
}

std::string DialogTest::CardReceivedNow() {
    char Buffer[256];
    for (;;) {
        const ssize_t N = ::read(Master, Buffer, sizeof Buffer);
        if (N <= 0) break;
        CardBuffer.append(Buffer, size_t(N));
    }
    std::string Out;
    Out.swap(CardBuffer);
    return Out;
}

QLineEdit* DialogTest::Field(int Number) {
    QLineEdit* Fields[] = {FormEinstellungen->EditButtonTextRelais1, FormEinstellungen->EditButtonTextRelais2,
                           FormEinstellungen->EditButtonTextRelais3, FormEinstellungen->EditButtonTextRelais4,
                           FormEinstellungen->EditButtonTextRelais5};
    return Fields[Number - 1];
}

QRadioButton* DialogTest::Choice(int Index) { return FormEinstellungen->RadioGroupComPortItems[size_t(Index)]; }

std::string DialogTest::CardReceived(size_t Count) {
    std::string Got;
    WaitFor([&] {
        Got += CardReceivedNow();
        return Got.size() >= Count;
    });
    return Got + CardReceivedNow();
}

void DialogTest::PressKey(int Key, int Modifiers) {
    QWidget* Target = QApplication::focusWidget();
    ASSERT_NE(Target, nullptr) << "no control has the focus";
    QTest::keyClick(Target, Qt::Key(Key), Qt::KeyboardModifiers(Modifiers));
    QCoreApplication::processEvents();
}

void DialogTest::Click(QWidget* Control) {
    QTest::mouseClick(Control, Qt::LeftButton, Qt::NoModifier, Control->rect().center());
    QCoreApplication::processEvents();
    Settle();
}

void DialogTest::TypeInto(QWidget* Field, const QString& Text) {
    QTest::keyClick(Field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(Field, Qt::Key_Delete);
    // Key presses carrying each character, as a keyboard layout would send
    // them (QTest's own typing knows only ASCII).
    for (QChar C : Text) {
        QTest::sendKeyEvent(QTest::Press, Field, Qt::Key_unknown, QString(C), Qt::NoModifier);
        QTest::sendKeyEvent(QTest::Release, Field, Qt::Key_unknown, QString(C), Qt::NoModifier);
    }
}
