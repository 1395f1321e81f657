#pragma once
// Ctrl-C for vesk-cli: the first SIGINT sets the flag (the job then stops as "Abort" does and
// waits for its workers); a second one ends the program at once.

#include <atomic>

// `flag` must outlive the program's run.
void InstallInterruptHandler(std::atomic<bool>& flag);
