// Settings window: edits the button captions and the port number directly in
// the settings store; "OK" saves the store to "Init.txt" and applies it.
#pragma once

#include <QString>
#include <array>
#include <string>

#include "Forms.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

class TFormEinstellungen : public TForm {
    Q_OBJECT
public:
    explicit TFormEinstellungen(QWidget* Parent = nullptr);
    ~TFormEinstellungen() override;

    QGroupBox* RadioGroupComPort;
    QLineEdit* EditButtonTextRelais1;
    QLabel* Label1;
    QLabel* Label2;
    QLineEdit* EditButtonTextRelais2;
    QLabel* LabelTitleEinstellungen;
    QLabel* Label3;
    QLineEdit* EditButtonTextRelais3;
    QLabel* Label4;
    QLineEdit* EditButtonTextRelais4;
    QLabel* Label5;
    QLineEdit* EditButtonTextRelais5;
    QPushButton* ButtonOK;
    QPushButton* ButtonAbbruch;

    // The radio group's choices "Com 1" to "Com 4", and the selected one
    // (-1 for none).
    std::array<QRadioButton*, 4> RadioGroupComPortItems{};
    int RadioGroupComPortItemIndex() const;

    void FormActivate();
    void EditButtonTextRelais1Exit();
    void EditButtonTextRelais2Exit();
    void ButtonOKClick();
    void ButtonAbbruchClick();
    void EditButtonTextRelais3Exit();
    void EditButtonTextRelais4Exit();
    void EditButtonTextRelais5Exit();
    void RadioGroupComPortExit();

private:
    // What a field held after it was last filled or written, so that an
    // unchanged field writes back exactly the bytes it came from, also when
    // the field holds only the first part of a caption longer than its
    // maximum length.
    struct TShownValue {
        std::string Bytes;
        QString Text;
    };

    void FieldExit(int Index);
    // Writes the field or the radio group that holds the focus, for the ways
    // of leaving that move no focus inside this window (Enter on "OK", the
    // title bar, another window of the program).
    void WriteFocusedControl();
    void FocusChanged(QWidget* Old, QWidget* Now);
    bool InRadioGroup(const QWidget* W) const;
    void KeepOneTabStop();

    std::array<QLineEdit*, 5> FFields{};
    QMetaObject::Connection FFocusWatch;
    std::array<TShownValue, 5> FShown;
};

extern TFormEinstellungen* FormEinstellungen;
