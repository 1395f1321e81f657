// vesk [FILE.vsk]: the desktop program.

#include "app/VeskApp.h"

int main(int argc, char** argv) {
    CVeskApp app(argc, argv);
    const QStringList arguments = CVeskApp::arguments();
    return app.Run(arguments.size() > 1 ? arguments.at(1) : QString());
}
