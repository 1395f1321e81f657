// The job-file reader on any bytes: it must not crash, must not make texts or form fields
// larger than the bytes could hold, and a record it reads completely must be written and
// read back to the same settings.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/JobFile.h"
#include "engine/JobSettings.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Settings whose texts are all empty, so that every byte of text comes from the input.
JobSettings EmptyTexts() {
    JobSettings settings;
    for (const SettingKey& key : SettingKeys()) {
        if (key.m_pText != nullptr) {
            (settings.*key.m_pText).clear();
        }
    }
    settings.Variables.clear();
    return settings;
}

std::size_t TextBytes(const JobSettings& settings) {
    std::size_t total = 0;
    for (const SettingKey& key : SettingKeys()) {
        if (key.m_pText != nullptr) {
            total += (settings.*key.m_pText).size();
        }
    }
    for (const FormField& field : settings.Variables) {
        total += field.m_strName.size() + field.m_strValue.size();
    }
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    JobSettings settings = EmptyTexts();
    std::string error;
    const bool ok = DecodeJobFile(bytes, settings, error);
    Check(ok == error.empty());
    // Every text byte and every field's two length prefixes come from the input.
    Check(TextBytes(settings) <= size);
    Check(settings.Variables.size() <= size / 2);
    if (ok) {
        const std::string again = EncodeJobFile(settings);
        JobSettings reread = EmptyTexts();
        std::string error2;
        Check(DecodeJobFile(again, reread, error2));
        Check(reread == settings);
    }
    return 0;
}
