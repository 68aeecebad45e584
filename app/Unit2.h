// Settings window (placeholder until the window is built).
#pragma once
#include "Forms.h"

class TFormEinstellungen : public TForm {
    Q_OBJECT
public:
    explicit TFormEinstellungen(QWidget* Parent = nullptr);
};

extern TFormEinstellungen* FormEinstellungen;
