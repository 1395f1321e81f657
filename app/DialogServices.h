#pragma once
// The seam between the dialogs and the modal boxes they open: the program uses real message
// boxes and file dialogs; tests substitute answers.

#include <QString>

class QUrl;
class QWidget;

class CDialogServices {
public:
    enum Icon { IconInformation, IconExclamation, IconError, IconWarning };

    virtual ~CDialogServices() = default;
    // A box with one OK button.
    virtual void Message(QWidget* parent, const QString& caption, const QString& text,
                         Icon icon) = 0;
    // A warning box with Yes and No, No the default; true for Yes.
    virtual bool AskYesNo(QWidget* parent, const QString& caption, const QString& text) = 0;
    // Job-file dialogs that open in the folder `start`; an empty result means the user
    // cancelled.
    virtual QString SaveFileName(QWidget* parent, const QString& start) = 0;
    virtual QString OpenFileName(QWidget* parent, const QString& start) = 0;
    // A folder picker that starts at `start`; an empty result means the user cancelled.
    virtual QString FolderName(QWidget* /*parent*/, const QString& /*start*/) { return {}; }
    // A save dialog for another kind of file than a job file: `filter` as "MBTiles (*.mbtiles)",
    // `suffix` added to a name typed without one; asks before replacing a file. Empty when
    // the user cancelled.
    virtual QString OutputFileName(QWidget* /*parent*/, const QString& /*caption*/,
                                   const QString& /*filter*/, const QString& /*suffix*/) {
        return {};
    }
    // Hands a URL to the desktop (a folder opens in the file manager); false when nothing
    // could open it.
    virtual bool OpenUrl(const QUrl& /*url*/) { return false; }
    // The folder under which the maps keep the tiles they fetch from a job's source, between
    // runs; empty: the maps ask no server at all.
    virtual QString MapCacheRoot() { return {}; }
    // A picker for a folder of tiles or a tile file to look at ("" when cancelled).
    virtual QString TilesName(QWidget* /*parent*/, bool /*folder*/) { return {}; }
    // A picker for a shape file (GeoJSON, shapefile, ...) that starts at `start` ("" when
    // cancelled).
    virtual QString ShapeFileName(QWidget* /*parent*/, const QString& /*start*/) { return {}; }
};

// Real QMessageBox and QFileDialog ("Map Vesker files (*.vsk);;All Files (*)", suffix vsk,
// no question before replacing, the typed file need not exist).
class CQtDialogServices : public CDialogServices {
public:
    void Message(QWidget* parent, const QString& caption, const QString& text, Icon icon) override;
    bool AskYesNo(QWidget* parent, const QString& caption, const QString& text) override;
    QString SaveFileName(QWidget* parent, const QString& start) override;
    QString OpenFileName(QWidget* parent, const QString& start) override;
    QString FolderName(QWidget* parent, const QString& start) override;
    QString OutputFileName(QWidget* parent, const QString& caption, const QString& filter,
                           const QString& suffix) override;
    bool OpenUrl(const QUrl& url) override;
    // The user's cache folder (XDG_CACHE_HOME's, for this program).
    QString MapCacheRoot() override;
    QString TilesName(QWidget* parent, bool folder) override;
    QString ShapeFileName(QWidget* parent, const QString& start) override;
};
