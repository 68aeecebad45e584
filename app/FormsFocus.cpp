// The program's focused form, kept by the layer itself.
//
// Qt's own activation events do not fit the forms: the new window's
// activation arrives before the old one's deactivation, modal boxes and
// other applications take part, and without a window manager hiding a window
// activates nothing. So the layer decides: a click into a form, a Show, a
// hidden focused form, or the window system moving the focus into another
// visible form changes the focused form; it raises OnDeactivate on the old
// form and then OnActivate on the new one.
#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QWindow>
#include <algorithm>

#include "FormsPrivate.h"

namespace {
// How long reports of the window system that predate an activation request
// are ignored when the requested window never reports back.
constexpr qint64 PendingLimitMs = 1500;
}  // namespace

TApplication::Private::Private() {
    qApp->installEventFilter(this);
    QObject::connect(qApp, &QGuiApplication::focusWindowChanged, this,
                     [this](QWindow* Window) { PlatformFocusChanged(Window); });
}

TApplication::Private::~Private() {
    if (qApp) qApp->removeEventFilter(this);
}

void TApplication::Private::Register(TForm* Form) { Forms.push_back(Form); }

void TApplication::Private::Unregister(TForm* Form) {
    std::erase(Forms, Form);
    std::erase(Activations, Form);
    if (Focused == Form) Focused = nullptr;
}

TForm* TApplication::Private::FormOf(QObject* Object) const {
    auto* Widget = qobject_cast<QWidget*>(Object);
    if (!Widget) return nullptr;
    QWidget* Window = Widget->window();
    for (TForm* Form : Forms)
        if (Form == Window) return Form;
    return nullptr;
}

TForm* TApplication::Private::FormOfWindow(QWindow* Window) const {
    if (!Window) return nullptr;
    for (TForm* Form : Forms)
        if (Form->windowHandle() == Window) return Form;
    return nullptr;
}

void TApplication::Private::SwitchTo(TForm* Form, bool RequestPlatform) {
    if (RequestPlatform) {
        Pending = Form;
        PendingSince.start();
    }
    std::erase(Activations, Form);
    Activations.push_back(Form);
    if (Form == Focused) return;

    TForm* Old = Focused;
    Focused = Form;
    if (!Form->FEverActivated) {
        Form->FEverActivated = true;
        for (const auto& Control : Form->FFocusOrder)
            if (Control && Control->isEnabled() && Control->isVisibleTo(Form)) {
                Control->setFocus(Qt::ActiveWindowFocusReason);
                break;
            }
    }
    // Focused is set before the handlers run: a box shown from them returns
    // the focus to this form, which then is the focused form already.
    if (Old) Application->Guard(Old->OnDeactivate);
    if (Focused == Form) Application->Guard(Form->OnActivate);
}

void TApplication::Private::PassOn(TForm* Hidden) {
    for (auto It = Activations.rbegin(); It != Activations.rend(); ++It) {
        TForm* Form = *It;
        if (Form != Hidden && Form->isVisible() && !Form->isMinimized()) {
            Form->raise();
            Form->activateWindow();
            SwitchTo(Form, true);
            return;
        }
    }
    Focused = nullptr;
    Application->Guard(Hidden->OnDeactivate);
}

void TApplication::Private::PlatformFocusChanged(QWindow* Window) {
    // No window of the program (another application, minimised) or a window
    // that is not a form (a modal box): the focused form stays.
    TForm* Form = FormOfWindow(Window);
    if (!Form || Quitting || ModalDepth > 0 || QApplication::activeModalWidget()) return;
    if (!Form->isVisible()) return;  // a late report for a form hidden since
    if (Pending) {
        if (Form != Pending && PendingSince.elapsed() < PendingLimitMs) return;
        Pending = nullptr;
    }
    SwitchTo(Form, false);
}

void TApplication::Private::RestoreAfterModal() {
    if (ModalDepth > 0 || Quitting || !Focused || !Focused->isVisible()) return;
    Focused->activateWindow();
    Pending = Focused;
    PendingSince.start();
}

bool TApplication::Private::eventFilter(QObject* Watched, QEvent* Event) {
    switch (Event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        // A click into another form activates it before the click acts,
        // whether or not the window system moves its focus.
        TForm* Form = FormOf(Watched);
        if (Form && Form != Focused && !Quitting && ModalDepth == 0 && !QApplication::activeModalWidget()
            && Form->isVisible()) {
            Form->raise();
            Form->activateWindow();
            SwitchTo(Form, true);
        }
        break;
    }
    case QEvent::KeyPress: {
        auto* Key = static_cast<QKeyEvent*>(Event);
        if (Key->key() != Qt::Key_Return && Key->key() != Qt::Key_Enter) break;
        if ((Key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) break;
        TForm* Form = FormOf(Watched);
        if (!Form) break;
        // Enter presses the button that has the focus (key events go to the
        // focus widget first), else the default button.
        auto* Target = qobject_cast<QPushButton*>(Watched);
        if (!Target) Target = qobject_cast<QPushButton*>(Form->FDefaultButton.data());
        if (Target && Target->isEnabled() && Target->isVisible()) Target->click();
        return true;
    }
    case QEvent::Hide: {
        auto* Form = qobject_cast<TForm*>(Watched);
        if (Form && Form == Focused && !Quitting && !Event->spontaneous() && !Form->isVisible()
            && std::find(Forms.begin(), Forms.end(), Form) != Forms.end())
            PassOn(Form);
        break;
    }
    case QEvent::Close: {
        auto* Form = qobject_cast<TForm*>(Watched);
        if (!Form || std::find(Forms.begin(), Forms.end(), Form) == Forms.end()) break;
        if (Form == Forms.front()) {
            // The main form's title bar: the program ends.
            Quitting = true;
            QCoreApplication::exit(0);
        } else if (!Quitting && Form->OnTitleBarClose) {
            Application->Guard(Form->OnTitleBarClose);
        }
        break;
    }
    default:
        break;
    }
    return QObject::eventFilter(Watched, Event);
}
