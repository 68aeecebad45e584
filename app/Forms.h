// The window layer: what the forms of this program expect of their windows,
// on top of Qt Widgets.
//
//  - One "focused form" for the whole program. When the keyboard focus enters
//    another form, the old one gets OnDeactivate, then the new one OnActivate.
//    Switching to another application, minimising and restoring, and modal
//    boxes raise neither; hiding the focused form passes focus and activation
//    to the topmost remaining visible form. A click or a key into a form that
//    is not the focused one activates it before it acts.
//  - A default button per form (Enter presses it unless another button has
//    the focus, which Enter then presses); the first activation focuses the
//    first control of the focus order, later ones return the focus to where
//    it was.
//  - The error display: every handler runs guarded; an exception is shown in
//    a modal box (application title, stop icon, "OK") and the program goes on.
#pragma once

#include <QPalette>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

class QAbstractButton;
class QFont;
class TForm;

class TApplication {
public:
    TApplication();
    ~TApplication();

    QString Title() const;
    void SetTitle(const QString& Title);

    // The error display. The message gets a full stop appended when its last
    // character comes after "." in the character set. The box's informative
    // text, below the message, is what ExceptionHint gives for it.
    void HandleException(std::exception_ptr E);
    void ShowException(const QString& Message, const QString& Informative = {});

    // Asked with each failure's message and system error code (-1 for none)
    // before the error display shows it; gives the informative text (empty
    // for none). The control window sets it and so also learns that its
    // device was lost.
    std::function<std::string(const std::string& Message, int ErrorCode)> ExceptionHint;
    // The information box: caption "Information", information icon, "OK".
    void MessageInformation(const QString& Text);

    // Runs Handler; an exception from it goes to the error display.
    void Guard(const std::function<void()>& Handler);

    // The first form created (registered) is the main form: closing it ends
    // the event loop.
    TForm* MainForm() const;
    TForm* FocusedForm() const;

    // Shows the main form and runs the event loop until it is closed. Also
    // runs the serial component's main-thread hand-overs and shows exceptions
    // that left its threads.
    int Run();

private:
    friend class TForm;
    struct Private;
    Private* d;
};

extern TApplication* Application;

// The modal message boxes go through this function. Tests replace it to
// record what would be shown (a box would wait for a user); an empty
// function restores the real boxes.
enum class TMessageKind { Error, Information };
using TMessageBoxFunction =
    std::function<void(TMessageKind Kind, const QString& Caption, const QString& Text, const QString& Informative)>;
void SetMessageBoxFunction(TMessageBoxFunction Function);

// The text the error display shows for a message.
QString ErrorDisplayText(const QString& Message);

// A font of like size: "MS Sans Serif" and "Arial" map to available sans
// serif faces; PixelHeight is the layout's character height.
QFont LayoutFont(const QString& Family, int PixelHeight, bool Bold = false, bool Italic = false);

// The colours of the program's windows, whatever the desktop's theme: the
// classic light scheme the layouts are drawn for. Window, buttons and the
// receive list are button-face grey (192, 192, 192), the background the
// indicator pictures carry, so an indicator shows as a round LED and not as a
// square on a dark window; edit fields are white with black text.
QPalette ClassicPalette();

class TForm : public QWidget {
    Q_OBJECT
public:
    explicit TForm(QWidget* Parent = nullptr);
    ~TForm() override;

    // Caption, outer position and outer size (frame and title bar included),
    // in pixels at 96 dpi.
    void SetFormLayout(const QString& Caption, int Left, int Top, int OuterWidth, int OuterHeight);

    // Handlers, each run through the error display.
    std::function<void()> OnActivate;
    std::function<void()> OnDeactivate;

    // Modeless show: visible, to the front, focused. On a visible form only
    // brings it to the front and focuses it. A form that would not fit on
    // its screen is first moved so that all of it is visible.
    void Show();
    // Hides the form (the main form: ends the event loop).
    void Close();

    // The button Enter presses when no other button has the focus.
    void SetDefaultButton(QAbstractButton* Button);
    // Focus order; the first activation focuses the first of them.
    void SetFocusOrder(std::initializer_list<QWidget*> Controls);
    // Runs Handler, guarded, when Button is clicked (mouse, Enter, Space).
    void OnClick(QAbstractButton* Button, std::function<void()> Handler);

    bool IsFocusedForm() const;

    // Called just before the title bar's close button hides the form. Not a
    // handler of the layout: the settings window uses it to keep the text of
    // the field that holds the focus.
    std::function<void()> OnTitleBarClose;

private:
    friend class TApplication;
    // Moves a window that would reach past its screen so that all of it shows.
    void KeepOnScreen();
    QPointer<QAbstractButton> FDefaultButton;
    std::vector<QPointer<QWidget>> FFocusOrder;
    bool FEverActivated = false;
};
