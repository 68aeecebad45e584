// The program's focused form, kept by the layer itself.
//
// Qt's own activation events do not fit the forms: the new window's
// activation arrives before the old one's deactivation, modal boxes and
// other applications take part, and without a window manager hiding a window
// activates nothing. So the layer decides: a click or a key into a form, a
// Show, a hidden focused form, or the window system moving the focus into
// another visible form changes the focused form; it raises OnDeactivate on
// the old form and then OnActivate on the new one.
//
// Not every move of the window system's focus is the user's choice. When the
// focused form is minimised, the window manager hands the focus to another
// window, often another form; when a form is restored, it gets the focus with
// it. Neither is an activation: the window system reports the state change
// before the focus that follows from it, so a focus report that comes with a
// form minimised or restored since the previous report changes nothing. A
// click or a key into the other form then activates it, as the user's choice.
#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QWindow>
#include <QWindowStateChangeEvent>
#include <algorithm>

#include "FormsPrivate.h"

namespace {

bool IsModifierKey(int Key) {
    switch (Key) {
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
        case Qt::Key_Meta:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
        case Qt::Key_CapsLock:
        case Qt::Key_NumLock:
            return true;
        default:
            return false;
    }
}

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
    std::erase(MinimisedSinceReport, Form);
    std::erase(RestoredSinceReport, Form);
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

void TApplication::Private::RequestActivation(TForm* Form) {
    // A window that has the focus already is not reported again; with no
    // other request outstanding there is nothing older to wait out.
    const bool Answered = !Pending && QGuiApplication::focusWindow() == Form->windowHandle();
    Form->activateWindow();
    Pending = Answered ? nullptr : Form;
}

void TApplication::Private::SwitchTo(TForm* Form, bool RequestPlatform) {
    if (RequestPlatform) RequestActivation(Form);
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
            SwitchTo(Form, true);
            return;
        }
    }
    Focused = nullptr;
    Application->Guard(Hidden->OnDeactivate);
}

void TApplication::Private::PlatformFocusChanged(QWindow* Window) {
    const bool FocusedJustMinimised =
        std::find(MinimisedSinceReport.begin(), MinimisedSinceReport.end(), Focused) != MinimisedSinceReport.end();
    TForm* Form = FormOfWindow(Window);
    const bool JustRestored =
        std::find(RestoredSinceReport.begin(), RestoredSinceReport.end(), Form) != RestoredSinceReport.end();
    MinimisedSinceReport.clear();
    RestoredSinceReport.clear();
    // A request that can no longer be answered, or the focus gone to another
    // application: what the window system reports next is newer than it.
    if (Pending && (!Window || !Pending->isVisible() || Pending->isMinimized())) Pending = nullptr;

    // No window of the program (another application) or a window that is not
    // a form (a modal box): the focused form stays.
    if (!Form || Quitting || ModalDepth > 0 || QApplication::activeModalWidget()) return;
    if (!Form->isVisible()) return;  // a late report for a form hidden since
    if (Pending) {
        if (Form != Pending) return;
        Pending = nullptr;
    }
    // A restored form takes the activation only when no form holds it (all
    // others hidden since).
    if (Form == Focused || FocusedJustMinimised || (JustRestored && Focused)) return;
    SwitchTo(Form, false);
}

void TApplication::Private::WindowStateChanged(TForm* Form, Qt::WindowStates Old) {
    const bool WasMinimised = Old.testFlag(Qt::WindowMinimized);
    if (Form->isMinimized() && !WasMinimised) MinimisedSinceReport.push_back(Form);
    if (!Form->isMinimized() && WasMinimised) RestoredSinceReport.push_back(Form);
}

void TApplication::Private::UserInput(QObject* Target, bool Click) {
    TForm* Form = FormOf(Target);
    if (!Form || Form == Focused || Quitting || ModalDepth > 0 || QApplication::activeModalWidget() ||
        !Form->isVisible())
        return;
    // A click raises and focuses its window whether or not the window
    // manager does; a key arrives only where the window system's focus is
    // already, so no older report can still be on its way.
    if (Click) {
        Form->raise();
    } else {
        Pending = nullptr;
    }
    SwitchTo(Form, Click);
}

void TApplication::Private::RestoreAfterModal() {
    if (ModalDepth > 0 || Quitting || !Focused || !Focused->isVisible()) return;
    RequestActivation(Focused);
}

bool TApplication::Private::eventFilter(QObject* Watched, QEvent* Event) {
    switch (Event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            // A click into another form activates it before the click acts.
            UserInput(Watched, true);
            break;
        case QEvent::WindowStateChange: {
            auto* Form = qobject_cast<TForm*>(Watched);
            if (Form && std::find(Forms.begin(), Forms.end(), Form) != Forms.end())
                WindowStateChanged(Form, static_cast<QWindowStateChangeEvent*>(Event)->oldState());
            break;
        }
        case QEvent::KeyPress: {
            auto* Key = static_cast<QKeyEvent*>(Event);
            // A key typed into a form that has the window system's focus but is
            // not the focused form (after a minimise or restore) activates it
            // before it acts. Modifiers alone choose nothing: Alt starts the
            // window manager's switching.
            if (!IsModifierKey(Key->key())) UserInput(Watched, false);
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
            if (Form && Form == Focused && !Quitting && !Event->spontaneous() && !Form->isVisible() &&
                std::find(Forms.begin(), Forms.end(), Form) != Forms.end())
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
