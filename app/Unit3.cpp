/*
 * Global information-window pointer, null until assigned, and a constructor that only passes
 * Parent to TForm.
 */
#include "Unit3.h"

TFormAbout* FormAbout = nullptr;

TFormAbout::TFormAbout(QWidget* Parent) : TForm(Parent) {}
