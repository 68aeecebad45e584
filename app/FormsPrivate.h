// Inside of the window layer: the program's focused-form model.
#pragma once

#include <QElapsedTimer>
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
    // Form's window; its reports of other windows are not followed until it
    // has reported Form (they are older than the request).
    void SwitchTo(TForm* Form, bool RequestPlatform);
    // The focused form was hidden: focus and activation go to the form
    // activated most recently among those still visible.
    void PassOn(TForm* Hidden);
    void PlatformFocusChanged(QWindow* Window);
    // After a modal box: the focused form gets its window back, no events.
    void RestoreAfterModal();
    void ShowBox(TMessageKind Kind, const QString& Caption, const QString& Text, const QString& Informative = {});

    QString Title;
    std::vector<TForm*> Forms;       // in creation order; the first is the main form
    std::vector<TForm*> Activations; // most recently activated last
    TForm* Focused = nullptr;
    QPointer<TForm> Pending;
    QElapsedTimer PendingSince;
    bool Quitting = false;
    int ModalDepth = 0;
    std::atomic<bool> WakeUpPosted{false};
};
