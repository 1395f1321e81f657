#include "app/VeskApp.h"

#include <curl/curl.h>

#include <QIcon>
#include <QMessageBox>

#include "app/JobFileDialogs.h"
#include "app/Strings.h"
#include "app/VeskDlg.h"

CVeskApp::CVeskApp(int& argc, char** argv) : QApplication(argc, argv) {
    // The icons live in the static vesk_app library, which nothing else makes the linker keep.
    Q_INIT_RESOURCE(resources);
    setOrganizationName(QStringLiteral("Zarvo's Software"));
    setApplicationName(LoadString(IDS_APP_TITLE));
    setWindowIcon(QIcon(QStringLiteral(":/vesk/vesk.png")));
    // Once for the whole process, before any worker thread exists.
    m_bNetworkReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

CVeskApp::~CVeskApp() {
    if (m_bNetworkReady) {
        curl_global_cleanup();
    }
}

int CVeskApp::Run(const QString& jobFile) {
    if (!m_bNetworkReady) {
        QMessageBox::warning(nullptr, LoadString(IDS_APP_TITLE), LoadString(IDS_SOCKETS_FAILED));
        return 1;
    }
    // The dialog saves the settings when it goes away at the end of this block.
    CVeskDlg dlg;
    if (!jobFile.isEmpty()) {
        // A file that cannot be read has been reported; the dialog opens all the same.
        LoadJobFileAtStart(dlg, jobFile);
    }
    dlg.exec();
    return 0;
}
