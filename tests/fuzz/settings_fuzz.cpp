// The settings store reading a corrupt INI file: whatever the file holds, loading must not
// crash, must give no text longer than the file could make, and must stay within a bounded
// number of form fields (a stored count of a hundred million must not fill memory).

#include <unistd.h>
#include <QSettings>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/JobSettings.h"
#include "settings/SettingsStore.h"

namespace {

// The most form fields the store ever loads.
constexpr std::size_t MAX_FIELDS = 65536;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::string TempPath() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/vesk-settings-fuzz-" +
           std::to_string(::getpid()) + ".ini";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = TempPath();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return 0;
    }
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    JobSettings settings;
    {
        QSettings ini(QString::fromStdString(path), QSettings::IniFormat);
        CSettingsStore store(ini);
        store.Load(settings);
    }
    std::remove(path.c_str());

    // One byte of the file gives at most one character, which is at most 3 bytes of UTF-8
    // (an invalid byte reads as U+FFFD); a missing text gives its default.
    const JobSettings defaults;
    const std::size_t limit = 3 * size + 4;
    for (const SettingKey& key : SettingKeys()) {
        if (key.m_pText != nullptr) {
            const std::string& text = settings.*key.m_pText;
            Check(text.size() <= limit || text == defaults.*key.m_pText);
        }
    }
    Check(settings.Variables.size() <= MAX_FIELDS);
    for (const FormField& field : settings.Variables) {
        Check(field.m_strName.size() <= limit && field.m_strValue.size() <= limit);
    }
    return 0;
}
