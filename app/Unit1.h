// Control window (placeholder until the window is built).
#pragma once
#include "Forms.h"

class TForm1 : public TForm {
    Q_OBJECT
public:
    explicit TForm1(QWidget* Parent = nullptr);
};

extern TForm1* Form1;

// Runs the control window's reset sequence (captions and port from the
// settings, port opened, "0" sent, all indicators off).
void ApplySettings();
