#include "cli/Interrupt.h"

#include <signal.h>

namespace {

// A signal handler can reach nothing else: this is the one place that needs a global.
std::atomic<bool>* g_pInterrupt = nullptr;

void OnInterrupt(int) {
    if (g_pInterrupt != nullptr) {
        g_pInterrupt->store(true);
    }
}

}  // namespace

void InstallInterruptHandler(std::atomic<bool>& flag) {
    g_pInterrupt = &flag;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // After the first one the default action is back: a second Ctrl-C ends the program.
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
}
