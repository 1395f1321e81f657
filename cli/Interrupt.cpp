#include "cli/Interrupt.h"

#include <signal.h>

namespace {

// A signal handler can reach nothing else: this is the one place that needs globals.
std::atomic<bool>* g_pInterrupt = nullptr;
std::atomic<int>* g_pSignal = nullptr;

void OnInterrupt(int number) {
    if (g_pSignal != nullptr) {
        // The first signal names the exit status; a later one of another kind does not.
        int none = 0;
        g_pSignal->compare_exchange_strong(none, number);
    }
    if (g_pInterrupt != nullptr) {
        g_pInterrupt->store(true);
    }
}

}  // namespace

void InstallInterruptHandler(std::atomic<bool>& flag, std::atomic<int>* signal) {
    g_pInterrupt = &flag;
    g_pSignal = signal;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // After the first one the default action is back: a second one ends the program.
    action.sa_flags = SA_RESETHAND;
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(number, &action, nullptr);
    }
}
