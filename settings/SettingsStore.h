#pragma once
// The per-user settings store: every scalar of JobSettings in the top-level section, the form
// fields in sections "Variable 0", "Variable 1", ... Qt Core only, so that the command-line
// program can read the same store.

#include <QSettings>
#include <memory>

#include "engine/JobSettings.h"

class CSettingsStore {
public:
    // The user's store: organisation "Zarvo's Software", application "Map vesker", INI format.
    CSettingsStore();
    // Any other QSettings, e.g. an INI file of a test. Not owned.
    explicit CSettingsStore(QSettings& settings);
    ~CSettingsStore();

    // Every entry in the store's order, with the defaults of JobSettings for missing
    // entries; a number entry that is not a 32-bit number counts as missing. Replaces the
    // form-field list.
    void Load(JobSettings& settings);
    // Every scalar, the form-field sections from 0 on, then the count. Sections beyond the
    // count are left alone.
    void Save(const JobSettings& settings);

    QSettings& Settings() { return *m_pSettings; }

private:
    std::unique_ptr<QSettings> m_pOwned;
    QSettings* m_pSettings;
};
