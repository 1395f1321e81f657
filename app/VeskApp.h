#pragma once
// The application object: prepares the network layer and the settings store's names, runs
// the main dialog, and ends the program when the dialog ends.

#include <QApplication>

class CVeskApp : public QApplication {
    Q_OBJECT
public:
    CVeskApp(int& argc, char** argv);
    ~CVeskApp() override;

    // Runs the main dialog; `jobFile`, when not empty, is loaded after the stored settings.
    // Returns the program's exit code.
    int Run(const QString& jobFile);

private:
    bool m_bNetworkReady = false;
};
