// The desktop program's settings store for vesk-cli's --stored, in a module of its own that
// vesk-cli loads only then: every other run starts without Qt Core and the libraries it
// brings (about 3 ms of a one-tile job's start).

#include <cstddef>
#include <exception>

#include "cli/StoredSettings.h"
#include "settings/SettingsStore.h"

extern "C" __attribute__((visibility("default"))) const char* vesk_stored_version() {
    return VESK_VERSION;
}

extern "C" __attribute__((visibility("default"))) std::size_t vesk_stored_object_size() {
    return sizeof(JobSettings);
}

extern "C" __attribute__((visibility("default"))) int vesk_load_stored_settings(
    JobSettings* settings) {
    try {
        CSettingsStore store;
        store.Load(*settings);
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}
