#pragma once
// "Save" and "Load" of the main dialog: job-settings files chosen by the user.

#include <QString>

class CVeskDlg;

void OnSaveJobFile(CVeskDlg& dlg);
void OnLoadJobFile(CVeskDlg& dlg);
// Loads `path` as "Load" would, without asking for a file; false when it could not be read
// completely (the user has been told).
bool LoadJobFileAtStart(CVeskDlg& dlg, const QString& path);
