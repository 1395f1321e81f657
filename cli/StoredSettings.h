#pragma once
// --stored: the desktop program's settings store, read through a module that is loaded only
// for it (cli/stored), so that vesk-cli does not load Qt Core for every job.

#include <string>

#include "engine/JobSettings.h"

// The module and the program must come from one build, so that both see the same
// JobSettings: a module of another version, or whose object differs in size, is refused
// rather than handed an object it does not know.
// Fills `settings` from the store; false with the reason when the module is missing or
// refuses.
bool LoadStoredSettings(JobSettings& settings, std::string& error);
