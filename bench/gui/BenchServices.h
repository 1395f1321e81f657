#pragma once
// The dialogs' boxes for the programs in bench/gui: messages go to stderr, questions are
// answered No, pickers cancelled, and the maps keep their tiles in a temporary cache folder.

#include <QString>
#include <cstdio>

#include "app/DialogServices.h"
#include "tests/support/TestSupport.h"

class CBenchServices : public CDialogServices {
public:
    void Message(QWidget*, const QString& caption, const QString& text, Icon) override {
        std::fprintf(stderr, "box: %s: %s\n", qPrintable(caption), qPrintable(text));
    }
    bool AskYesNo(QWidget*, const QString&, const QString&) override { return false; }
    QString SaveFileName(QWidget*, const QString&) override { return {}; }
    QString OpenFileName(QWidget*, const QString&) override { return {}; }
    QString MapCacheRoot() override { return QString::fromStdString(m_cache.Path()); }

private:
    vesktest::TempDir m_cache;
};
