#pragma once
// Shared pieces of the dialog tests: one QApplication (offscreen by default), a message-box
// seam that records what it was asked, a temporary INI store, and a bounded event pump.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QThread>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "app/DataExchange.h"
#include "app/DialogServices.h"
#include "settings/SettingsStore.h"
#include "tests/support/TestSupport.h"

namespace vesktest {

// Created on first use, before any widget; lives until the process ends.
inline QApplication& GuiApp() {
    static int argc = 1;
    static char name[] = "vesk-gui-test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        // A desktop's screen, unless the test names its own ("offscreen:configfile=...", or
        // xcb under Xvfb).
        const QByteArray named = qgetenv("QT_QPA_PLATFORM");
        if (!named.startsWith("offscreen") && !named.startsWith("xcb")) {
#ifdef VESK_DESKTOP_SCREEN
            qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + VESK_DESKTOP_SCREEN);
#else
            qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
        }
        return new QApplication(argc, argv);
    }();
    return *app;
}

class CFakeServices : public CDialogServices {
public:
    struct Box {
        QString m_strCaption;
        QString m_strText;
        Icon m_icon;
    };

    void Message(QWidget*, const QString& caption, const QString& text, Icon icon) override {
        // Boxes belong on the UI thread, whoever asked for them.
        if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
            m_bOffThread = true;
        }
        m_messages.push_back({caption, text, icon});
    }
    bool AskYesNo(QWidget*, const QString& caption, const QString& text) override {
        m_questions.push_back({caption, text, IconWarning});
        return m_bAnswerYes;
    }
    QString SaveFileName(QWidget*, const QString& start) override {
        m_fileStarts.push_back(start);
        return m_strFileName;
    }
    QString OpenFileName(QWidget*, const QString& start) override {
        m_fileStarts.push_back(start);
        return m_strFileName;
    }
    QString FolderName(QWidget*, const QString& start) override {
        m_folderStarts.push_back(start);
        return m_strFolder;
    }
    QString OutputFileName(QWidget*, const QString&, const QString&,
                           const QString& suffix) override {
        m_outputSuffixes.push_back(suffix);
        return m_strOutputFile;
    }
    bool OpenUrl(const QUrl& url) override {
        m_openedUrls.push_back(url);
        return m_bOpenUrlWorks;
    }
    QString MapCacheRoot() override { return m_strMapCache; }
    QString ShapeFileName(QWidget*, const QString& start) override {
        m_fileStarts.push_back(start);
        return m_strShape;
    }
    QString TilesName(QWidget*, bool folder) override {
        m_tilesPickers.push_back(folder);
        return m_strTiles;
    }

    std::vector<Box> m_messages;
    std::vector<Box> m_questions;
    bool m_bAnswerYes = false;
    bool m_bOffThread = false;
    QString m_strFileName;
    std::vector<QString> m_fileStarts;    // where each job-file dialog opened
    QString m_strFolder;                  // the folder picker's answer
    std::vector<QString> m_folderStarts;  // where each folder picker started
    std::vector<QUrl> m_openedUrls;
    bool m_bOpenUrlWorks = true;            // false: no file manager could open it
    QString m_strOutputFile;                // the answer of a save picker for other files
    std::vector<QString> m_outputSuffixes;  // the suffix each of them was asked with
    QString m_strMapCache;  // where the maps keep the source's tiles; empty: no map fetches
    QString m_strTiles;                // the answer of the tiles picker
    QString m_strShape;                // the answer of the shape picker
    std::vector<bool> m_tilesPickers;  // each time it was asked: for a folder?
};

// A settings store in an INI file of a private temporary directory.
class CTempStore {
public:
    CTempStore()
        : m_strPath(QString::fromStdString(m_dir.File("store.ini"))),
          m_pSettings(std::make_unique<QSettings>(m_strPath, QSettings::IniFormat)),
          m_store(*m_pSettings) {}

    CSettingsStore& Store() { return m_store; }
    QSettings& Settings() { return *m_pSettings; }
    const QString& Path() const { return m_strPath; }
    const TempDir& Dir() const { return m_dir; }
    // A fresh look at the file, as another process would have.
    std::unique_ptr<QSettings> Reopen() const {
        m_pSettings->sync();
        return std::make_unique<QSettings>(m_strPath, QSettings::IniFormat);
    }

private:
    TempDir m_dir;
    QString m_strPath;
    std::unique_ptr<QSettings> m_pSettings;
    CSettingsStore m_store;
};

// Runs the event loop until the predicate holds or the time-out passes.
inline bool PumpUntil(const std::function<bool()>& predicate,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    QElapsedTimer timer;
    timer.start();
    while (!predicate()) {
        if (timer.elapsed() > timeout.count()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

template <class T>
T* Ctrl(QWidget* dialog, int ctrlId) {
    QWidget* w = FindCtrl(dialog, ctrlId);
    EXPECT_NE(w, nullptr) << "no control " << ctrlId;
    T* typed = qobject_cast<T*>(w);
    EXPECT_NE(typed, nullptr) << "control " << ctrlId << " has another kind";
    return typed;
}

}  // namespace vesktest
