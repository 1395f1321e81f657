#include "app/JobFileDialogs.h"

#include <QDir>
#include <QFile>
#include <string>

#include "app/DialogServices.h"
#include "app/Strings.h"
#include "app/VeskDlg.h"
#include "engine/JobFile.h"

namespace {

std::string LocalPath(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

void Complain(CVeskDlg& dlg, const QString& text) {
    dlg.Services().Message(&dlg, LoadString(IDS_APP_TITLE), text, CDialogServices::IconExclamation);
}

bool LoadJobFile(CVeskDlg& dlg, const QString& path) {
    // The file is read into a copy so that a file that cannot even be opened changes nothing,
    // not even the controls the user has typed into since they were last read.
    const JobSettings before = [&dlg] {
        JobSettings s = dlg.Settings();
        s.Variables = dlg.Fields();
        return s;
    }();
    JobSettings loaded = before;
    std::string error;
    const bool bComplete = ReadJobFile(LocalPath(path), loaded, error);
    const bool bChanged = !(loaded == before);
    if (bComplete || bChanged) {
        // A file that ends early still leaves what was read before the end.
        dlg.Settings() = loaded;
        dlg.ReplaceFields(loaded.Variables);
        dlg.UpdateData(false);
        dlg.SetIdle(true);
        dlg.SetJobFile(path, true);
    }
    if (!bComplete) {
        QString text = QStringLiteral("Could not load the job file \"%1\".\n%2")
                           .arg(QDir::toNativeSeparators(path), QString::fromStdString(error));
        if (bChanged) {
            text += QStringLiteral(
                "\nThe settings read before the error have been taken; "
                "the others are unchanged.");
        }
        Complain(dlg, text);
    }
    return bComplete;
}

}  // namespace

void OnSaveJobFile(CVeskDlg& dlg) {
    const QString path = dlg.Services().SaveFileName(&dlg, dlg.JobFileFolder());
    if (path.isEmpty()) {
        return;
    }
    // A rejected box has told the user; the file gets the values as they stand.
    dlg.UpdateData(true);
    JobSettings record = dlg.Settings();
    record.Variables = dlg.Fields();
    std::string error;
    if (!WriteJobFile(LocalPath(path), record, error)) {
        Complain(dlg, QStringLiteral("Could not save the job file \"%1\".\n%2")
                          .arg(QDir::toNativeSeparators(path), QString::fromStdString(error)));
        return;
    }
    dlg.SetJobFile(path, false);
}

void OnLoadJobFile(CVeskDlg& dlg) {
    const QString path = dlg.Services().OpenFileName(&dlg, dlg.JobFileFolder());
    if (path.isEmpty()) {
        return;
    }
    LoadJobFile(dlg, path);
}

bool LoadJobFileAtStart(CVeskDlg& dlg, const QString& path) {
    return LoadJobFile(dlg, path);
}
