#pragma once
// Names and descriptions for assistive technology, taken from what a sighted user reads: a
// control's label (its buddy) or its own caption, and the tooltip string of its number.

#include <QString>

class QWidget;

// The caption without its mnemonic marks ("&&" stays one "&"), line breaks as blanks.
QString StripMnemonic(const QString& text);

// Every control of `dialog` with a ctrlId gets an accessible name, unless the .ui file gave
// one: its buddy label's text, else its own caption, else its tooltip string. Labels with a
// ctrlId keep none, so that their current text is what is read out. Where a control has a
// tooltip string that is not already its name, it becomes the accessible description,
// whether or not tips are switched on.
void SetAccessibleTexts(QWidget* dialog);
