// vesk [OPTION] [FILE.vsk]: the desktop program.

#include <iostream>

#include "app/CommandLine.h"
#include "app/VeskApp.h"
#include "engine/OpenFiles.h"

int main(int argc, char** argv) {
    // Before the application object, which needs a display.
    const CommandLineAction action = HandleInfoOptions(argc, argv, std::cout);
    if (action.m_bExit) {
        return action.m_nExitCode;
    }
    // Before Qt starts its threads: a tree job of many workers needs a few hundred descriptors.
    RaiseOpenFileLimit();
    CVeskApp app(argc, argv);
    // Qt has taken its own options out of argv by now.
    const char* file = nullptr;
    if (!JobFileArgument(argc, argv, file, std::cerr)) {
        return 2;
    }
    return app.Run(file != nullptr ? QString::fromLocal8Bit(file) : QString());
}
