// vesk-cli: connects RunVeskCli to the process: standard streams, the terminal and Ctrl-C.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <sys/ioctl.h>
#include <unistd.h>

#include "cli/Interrupt.h"
#include "engine/OpenFiles.h"
#include "cli/VeskCli.h"

namespace {

// An empty NO_COLOR counts as unset. An unset, empty or "dumb" TERM means no colours, even on a
// terminal.
bool TakesColours(int fd) {
    const char* noColor = std::getenv("NO_COLOR");
    if (noColor != nullptr && noColor[0] != '\0') {
        return false;
    }
    const char* term = std::getenv("TERM");
    return isatty(fd) && term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
}

// Asks the terminal afresh at each call, so a later call sees a resized window. When stdout is no
// terminal or reports 0 columns, COLUMNS decides, then 80.
int TerminalWidth() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    const char* columns = std::getenv("COLUMNS");
    return columns != nullptr ? std::atoi(columns) : 80;
}

}  // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    // Before any thread: a tree job of many workers needs a few hundred descriptors.
    RaiseOpenFileLimit();
    // Static, so both flags stay valid if a signal arrives while main is returning.
    static std::atomic<bool> interrupted{false};
    static std::atomic<int> signalNumber{0};
    InstallInterruptHandler(interrupted, &signalNumber);

    CliEnvironment env;
    env.m_pOut = &std::cout;
    env.m_pErr = &std::cerr;
    const char* term = std::getenv("TERM");
    // Unlike TakesColours, this accepts an unset TERM and ignores NO_COLOR.
    env.m_bOutTerminal =
        isatty(STDOUT_FILENO) && !(term != nullptr && std::strcmp(term, "dumb") == 0);
    env.m_bOutColor = TakesColours(STDOUT_FILENO);
    // Judged apart from stdout: with `2>log` only the log loses its colours.
    env.m_bErrColor = TakesColours(STDERR_FILENO);
    env.m_widthFn = TerminalWidth;
    env.m_pInterrupt = &interrupted;
    env.m_pSignal = &signalNumber;
    return RunVeskCli(std::vector<std::string>(argv + 1, argv + argc), env);
}
