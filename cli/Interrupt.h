#pragma once
// Ctrl-C, SIGTERM and SIGHUP for vesk-cli: the first of them sets the flag and records its
// number (the job then stops as "Abort" does, waits for its workers and reports); a second
// signal of the same kind ends the program at once.

#include <atomic>

// Both must outlive the program's run; `signal` may be null.
void InstallInterruptHandler(std::atomic<bool>& flag, std::atomic<int>* signal = nullptr);
