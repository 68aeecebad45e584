/*
 * Global settings-window pointer, null until assigned, and a constructor that only passes Parent
 * to TForm.
 */
#include "Unit2.h"

TFormEinstellungen* FormEinstellungen = nullptr;

TFormEinstellungen::TFormEinstellungen(QWidget* Parent) : TForm(Parent) {}
