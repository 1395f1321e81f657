#pragma once
// The "Advanced options" dialog: link mode, network options, widths and switches.

class CVeskDlg;

// Opens the dialog over the main dialog's settings; "OK" writes them back. Either way the
// main dialog's tooltips then follow its `Tooltips` setting.
void RunAdvancedDialog(CVeskDlg& dlg);
