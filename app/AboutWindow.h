// Information window: names the program and its makers.
#pragma once

#include "Forms.h"

class QLabel;
class QPushButton;

// A window whose layout is built entirely in its constructor; clicking OK runs ButtonOKClick,
// which closes it.
class TFormAbout : public TForm {
    Q_OBJECT
public:
    explicit TFormAbout(QWidget* Parent = nullptr);

    QLabel* LabelTitel;
    QLabel* LabelName;
    QLabel* LabelStr;
    QLabel* LabelEMail;
    QLabel* Labelwww;
    QLabel* ImageLogo;
    QLabel* LabelYears;
    QPushButton* ButtonOK;

    void ButtonOKClick();
};

// Starts as nullptr; the control window's About button calls Show on it.
extern TFormAbout* FormAbout;
