#include "Forms.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSpacerItem>
#include <QStringList>

#include "FormsPrivate.h"
#include "Screens.h"
#include "TextCodec.h"
#include "comms/Comms.h"
#include "comms/Thread.h"

TApplication* Application = nullptr;

namespace {

TMessageBoxFunction MessageBoxFunction;

struct TFailure {
    std::string Message;  // as bytes; the system's texts and file names in it are 8-bit
    int ErrorCode = Exception::NoErrorCode;
};

TFailure FailureOf(std::exception_ptr E) {
    try {
        std::rethrow_exception(E);
    } catch (const Exception& X) {
        return {X.Message(), X.ErrorCode()};
    } catch (const std::exception& X) {
        return {X.what()};
    } catch (...) {
        return {"Unknown exception"};
    }
}

}  // namespace

void SetMessageBoxFunction(TMessageBoxFunction Function) { MessageBoxFunction = std::move(Function); }

QString ErrorDisplayText(const QString& Message) {
    if (!Message.isEmpty() && Message.back().unicode() > u'.') return Message + u'.';
    return Message;
}

QFont LayoutFont(const QString& Family, int PixelHeight, bool Bold, bool Italic) {
    QFont Font;
    // Metric-compatible faces first, so captions take the room the layout gives them.
    if (Family == u"MS Sans Serif" || Family == u"Arial")
        Font.setFamilies({QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
    else
        Font.setFamilies({Family, QStringLiteral("DejaVu Sans")});
    Font.setStyleHint(QFont::SansSerif);
    Font.setPixelSize(PixelHeight);
    Font.setBold(Bold);
    Font.setItalic(Italic);
    return Font;
}

QPalette ClassicPalette() {
    const QColor Black(0, 0, 0), White(255, 255, 255), Face(192, 192, 192), Shadow(128, 128, 128);
    QPalette P(Black, Face, White, Shadow, Shadow, Black, White, White, Face);
    P.setColor(QPalette::Midlight, QColor(223, 223, 223));
    P.setColor(QPalette::Shadow, Black);
    P.setColor(QPalette::AlternateBase, QColor(232, 232, 232));
    P.setColor(QPalette::Highlight, QColor(0, 0, 128));
    P.setColor(QPalette::HighlightedText, White);
    P.setColor(QPalette::ToolTipBase, QColor(255, 255, 225));
    P.setColor(QPalette::ToolTipText, Black);
    P.setColor(QPalette::PlaceholderText, Shadow);
    P.setColor(QPalette::Link, QColor(0, 0, 255));
    P.setColor(QPalette::LinkVisited, QColor(128, 0, 128));
    for (const QPalette::ColorRole Role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        P.setColor(QPalette::Disabled, Role, Shadow);
    P.setColor(QPalette::Disabled, QPalette::Base, Face);
    return P;
}

TApplication::TApplication() : d(new Private) {
    Application = this;
    SetMainThread();
    QApplication::setQuitOnLastWindowClosed(false);
    // Hand-overs from the serial component's threads: one posted call at a
    // time drains the whole queue; posted calls also run inside modal boxes.
    SetMainThreadWakeUp([P = d] {
        if (P->WakeUpPosted.exchange(true)) return;
        QMetaObject::invokeMethod(
            P,
            [P] {
                P->WakeUpPosted.store(false);
                if (Application) Application->Guard([] { CheckSynchronize(); });
            },
            Qt::QueuedConnection);
    });
    SetThreadExceptionHook([](std::exception_ptr E) {
        if (Application) Application->HandleException(E);
    });
}

TApplication::~TApplication() {
    SetMainThreadWakeUp({});
    SetThreadExceptionHook({});
    if (Application == this) Application = nullptr;
    delete d;
}

QString TApplication::Title() const { return d->Title; }

void TApplication::SetTitle(const QString& Title) {
    d->Title = Title;
    // Not the display name: Qt would append that to every window caption.
    QCoreApplication::setApplicationName(Title);
}

void TApplication::HandleException(std::exception_ptr E) {
    if (!E) return;
    const TFailure Failure = FailureOf(E);
    const std::string Hint = ExceptionHint ? ExceptionHint(Failure.Message, Failure.ErrorCode) : std::string();
    ShowException(SettingTextToDisplay(Failure.Message), QString::fromStdString(Hint));
}

void TApplication::ShowException(const QString& Message, const QString& Informative) {
    d->ShowBox(TMessageKind::Error, d->Title, ErrorDisplayText(Message), Informative);
}

void TApplication::MessageInformation(const QString& Text) {
    d->ShowBox(TMessageKind::Information, QStringLiteral("Information"), Text);
}

void TApplication::Guard(const std::function<void()>& Handler) {
    try {
        if (Handler) Handler();
    } catch (...) {
        // The display itself must not let anything escape into Qt's loop.
        try {
            HandleException(std::current_exception());
        } catch (...) {
            qWarning("error display failed");
        }
    }
}

TForm* TApplication::MainForm() const { return d->Forms.empty() ? nullptr : d->Forms.front(); }
TForm* TApplication::FocusedForm() const { return d->Focused; }

int TApplication::Run() {
    // Closed already (a signal during a start-up box): not shown at all.
    if (d->Quitting) return 0;
    if (TForm* Main = MainForm()) Main->Show();
    if (d->Quitting) return 0;
    return QApplication::exec();
}

void TApplication::Private::ShowBox(TMessageKind Kind, const QString& Caption, const QString& Text,
                                    const QString& Informative) {
    if (MessageBoxFunction) {
        MessageBoxFunction(Kind, Caption, Text, Informative);
        return;
    }
    QWidget* Parent = (Focused && Focused->isVisible()) ? Focused : nullptr;
    QMessageBox Box(Kind == TMessageKind::Error ? QMessageBox::Critical : QMessageBox::Information, Caption, Text,
                    QMessageBox::Ok, Parent);
    Box.setTextFormat(Qt::PlainText);
    if (!Informative.isEmpty()) {
        Box.setInformativeText(Informative);
        // Plain text too: paths and process names are shown as they are.
        if (auto* Label = Box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
            Label->setTextFormat(Qt::PlainText);
    }
    Box.setWindowModality(Qt::ApplicationModal);
    // A short message makes a narrow box, whose title bar then cuts the
    // caption; keep room for the caption and the title bar's buttons.
    if (auto* Grid = qobject_cast<QGridLayout*>(Box.layout())) {
        QFont TitleFont = Box.font();
        TitleFont.setBold(true);
        const int Width = QFontMetrics(TitleFont).horizontalAdvance(Caption) + 140;
        Grid->addItem(new QSpacerItem(Width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), Grid->rowCount(), 0, 1,
                      Grid->columnCount());
    }
    ++ModalDepth;
    Box.exec();
    --ModalDepth;
    RestoreAfterModal();
}

TForm::TForm(QWidget* Parent) : QWidget(Parent, Qt::Window) {
    setPalette(ClassicPalette());
    setFont(LayoutFont(QStringLiteral("MS Sans Serif"), 11));
    if (Application) Application->d->Register(this);
}

TForm::~TForm() {
    if (Application) Application->d->Unregister(this);
}

// Outer sizes include a classic frame of 4 pixels on each side and a title
// bar of 19 pixels (so 432 x 329 outside is 424 x 302 of client area). The
// window system draws its own frame around the client area.
void TForm::SetFormLayout(const QString& Caption, int Left, int Top, int OuterWidth, int OuterHeight) {
    constexpr int Frame = 4, TitleBar = 19;
    setWindowTitle(Caption);
    resize(OuterWidth - 2 * Frame, OuterHeight - 2 * Frame - TitleBar);
    move(Left, Top);
}

void TForm::KeepOnScreen() {
    // The frame is known once the window system has drawn it; until then
    // the layout's frame stands in.
    QSize Frame = frameGeometry().size() - geometry().size();
    Frame = Frame.expandedTo(QSize(2 * 4, 2 * 4 + 19));
    const QRect Outer(pos(), size() + Frame);
    QScreen* Screen = QGuiApplication::screenAt(Outer.center());
    if (!Screen) Screen = screen();
    if (!Screen) return;
    const QPoint Place = FitOnScreen(Outer, Screen->availableGeometry());
    if (Place != pos()) move(Place);
}

void TForm::Show() {
    if (!isVisible()) {
        KeepOnScreen();
        show();
    }
    if (isMinimized()) showNormal();
    raise();
    if (Application)
        Application->d->SwitchTo(this, true);
    else
        activateWindow();
}

void TForm::Close() {
    if (Application && Application->MainForm() == this) {
        Application->d->Quitting = true;
        hide();
        QCoreApplication::exit(0);
        return;
    }
    hide();  // the layer's hide watch passes the focus on
}

void TForm::SetDefaultButton(QAbstractButton* Button) {
    FDefaultButton = Button;
    if (auto* Push = qobject_cast<QPushButton*>(Button)) Push->setDefault(true);
}

void TForm::SetFocusOrder(std::initializer_list<QWidget*> Controls) {
    FFocusOrder.assign(Controls.begin(), Controls.end());
    QWidget* Previous = nullptr;
    for (QWidget* Control : Controls) {
        if (Previous) QWidget::setTabOrder(Previous, Control);
        Previous = Control;
    }
}

void TForm::OnClick(QAbstractButton* Button, std::function<void()> Handler) {
    QObject::connect(Button, &QAbstractButton::clicked, this, [Handler = std::move(Handler)] {
        if (Application) Application->Guard(Handler);
    });
}

bool TForm::IsFocusedForm() const { return Application && Application->d->Focused == this; }
