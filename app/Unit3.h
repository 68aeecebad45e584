// Information window (placeholder until the window is built).
#pragma once
#include "Forms.h"

class TFormAbout : public TForm {
    Q_OBJECT
public:
    explicit TFormAbout(QWidget* Parent = nullptr);
};

extern TFormAbout* FormAbout;
