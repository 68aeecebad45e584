// Inside of the window layer: the program's focused-form model.
#pragma once

#include <QObject>
#include <QPointer>
#include <atomic>
#include <vector>

#include "Forms.h"

class QWindow;

struct TApplication::Private : QObject {
    Private();
    ~Private() override;

    bool eventFilter(QObject* Watched, QEvent* Event) override;

    void Register(TForm* Form);
    void Unregister(TForm* Form);
    TForm* FormOf(QObject* Object) const;
    TForm* FormOfWindow(QWindow* Window) const;

    // Makes Form the focused form: the old one gets OnDeactivate, then Form
    // OnActivate. RequestPlatform also asks the window system to activate
    // Form's window (see RequestActivation).
    void SwitchTo(TForm* Form, bool RequestPlatform);
    // Asks the window system to focus Form's window. Until it reports Form,
    // its reports of other forms are older than the request and not followed.
    void RequestActivation(TForm* Form);
    // A click or a key into Form, while no modal box runs: the user chose it.
    void UserInput(QObject* Target, bool Click);
    // A form's window was minimised or restored (by the window manager or
    // the program).
    void WindowStateChanged(TForm* Form, Qt::WindowStates Old);
    // The focused form was hidden: focus and activation go to the form
    // activated most recently among those still visible.
    void PassOn(TForm* Hidden);
    void PlatformFocusChanged(QWindow* Window);
    // After a modal box: the focused form gets its window back, no events.
    void RestoreAfterModal();
    void ShowBox(TMessageKind Kind, const QString& Caption, const QString& Text, const QString& Informative = {});

    QString Title;
    std::vector<TForm*> Forms;        // in creation order; the first is the main form
    std::vector<TForm*> Activations;  // most recently activated last
    TForm* Focused = nullptr;
    QPointer<TForm> Pending;
    // Forms minimised, and forms restored, since the window system last
    // reported where its focus is. A report that coincides with one of these
    // is the window manager's doing, not the user's choice.
    std::vector<TForm*> MinimisedSinceReport;
    std::vector<TForm*> RestoredSinceReport;
    bool Quitting = false;
    int ModalDepth = 0;
    std::atomic<bool> WakeUpPosted{false};
};
