/*
 * Opens modal message boxes and file pickers with Qt and hands back the user's choice. A box or
 * picker blocks its caller until the user closes it, and a cancelled picker yields an empty
 * string, which callers test before using the path. The two job-file pickers share one helper,
 * while the picker for other output sets up its own dialog because it keeps Qt's question before
 * replacing a file. No state is kept between calls.
 */
#include "app/DialogServices.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QStandardPaths>
#include <QUrl>

#include "output/TileStores.h"

namespace {

const char* const JOB_FILE_FILTER = "Map Vesker files (*.vsk);;All Files (*)";

// Exclamation and warning share Qt's warning icon, since Qt has no separate one. A value outside
// the enum falls through to no icon.
QMessageBox::Icon ToQt(CDialogServices::Icon icon) {
    switch (icon) {
        case CDialogServices::IconInformation:
            return QMessageBox::Information;
        case CDialogServices::IconExclamation:
        case CDialogServices::IconWarning:
            return QMessageBox::Warning;
        case CDialogServices::IconError:
            return QMessageBox::Critical;
    }
    return QMessageBox::NoIcon;
}

QString RunFileDialog(QWidget* parent, QFileDialog::AcceptMode mode, const QString& start) {
    QFileDialog dialog(parent, QString(), start);
    dialog.setAcceptMode(mode);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(QString::fromLatin1(JOB_FILE_FILTER));
    // A name typed without an extension gets this one: "area" comes back as "area.vsk".
    dialog.setDefaultSuffix(QStringLiteral("vsk"));
    // With the question off, an accepted name goes straight to the caller, and OnSaveJobFile then
    // writes to that path.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    if (dialog.exec() != QDialog::Accepted) {
        return {};
    }
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? QString() : files.first();
}

}  // namespace

void CQtDialogServices::Message(QWidget* parent, const QString& caption, const QString& text,
                                Icon icon) {
    QMessageBox box(ToQt(icon), caption, text, QMessageBox::Ok, parent);
    box.exec();
}

bool CQtDialogServices::AskYesNo(QWidget* parent, const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Yes | QMessageBox::No,
                    parent);
    box.setDefaultButton(QMessageBox::No);
    // Escape or closing the box counts as No, so only a deliberate Yes returns true.
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

QString CQtDialogServices::SaveFileName(QWidget* parent, const QString& start) {
    return RunFileDialog(parent, QFileDialog::AcceptSave, start);
}

QString CQtDialogServices::OpenFileName(QWidget* parent, const QString& start) {
    return RunFileDialog(parent, QFileDialog::AcceptOpen, start);
}

QString CQtDialogServices::FolderName(QWidget* parent, const QString& start) {
    return QFileDialog::getExistingDirectory(parent, QStringLiteral("Path to store files"), start);
}

QString CQtDialogServices::OutputFileName(QWidget* parent, const QString& caption,
                                          const QString& filter, const QString& suffix) {
    QFileDialog dialog(parent, caption);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(filter);
    dialog.setDefaultSuffix(suffix);
    if (dialog.exec() != QDialog::Accepted) {
        return {};
    }
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? QString() : files.first();
}

bool CQtDialogServices::OpenUrl(const QUrl& url) {
    // True means the desktop took the request, not that the page or folder was really shown.
    return QDesktopServices::openUrl(url);
}

QString CQtDialogServices::MapCacheRoot() {
    // Qt only names the folder here; it may not exist yet, so whoever writes there must be ready
    // to create it.
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
}

QString CQtDialogServices::TilesName(QWidget* parent, bool folder) {
    if (folder) {
        return QFileDialog::getExistingDirectory(parent, QStringLiteral("Open a folder of tiles"));
    }
    QStringList filters;
    // Stores that are not single files are skipped. With two file stores the joined list reads "A
    // (*.a);;B (*.b);;All Files (*)", and with none only the last entry remains.
    for (const auto& driver : TileStores().Drivers()) {
        if (driver->IsFile()) {
            filters << QString::fromStdString(driver->FileFilter());
        }
    }
    filters << QStringLiteral("All Files (*)");
    return QFileDialog::getOpenFileName(parent, QStringLiteral("Open a file of tiles"), QString(),
                                        filters.join(QStringLiteral(";;")));
}

QString CQtDialogServices::ShapeFileName(QWidget* parent, const QString& start) {
    return QFileDialog::getOpenFileName(
        parent, QStringLiteral("Open a shape"), start,
        QStringLiteral("Shapes (*.geojson *.json *.shp *.gpkg *.kml *.gpx *.fgb);;All Files (*)"));
}
