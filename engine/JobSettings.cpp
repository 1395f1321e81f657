#include "engine/JobSettings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>

std::string DefaultImagePath() {
    std::string home;
    const char* env = std::getenv("HOME");
    if (env != nullptr && *env != '\0') {
        home = env;
    } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        home = pw->pw_dir;
    }
    // "/" as home would otherwise give "//IMAGES/".
    while (!home.empty() && home.back() == '/') {
        home.pop_back();
    }
    return home + "/IMAGES/";
}

namespace {

SettingKey IntKey(const char* name, std::int32_t JobSettings::*member) {
    return SettingKey{name, member, nullptr};
}

SettingKey TextKey(const char* name, std::string JobSettings::*member) {
    return SettingKey{name, nullptr, member};
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

const std::vector<SettingKey>& SettingKeys() {
    static const std::vector<SettingKey> keys = {
        IntKey("Method", &JobSettings::Method),
        TextKey("Url", &JobSettings::Url),
        TextKey("Url2", &JobSettings::Url2),
        IntKey("Alternative", &JobSettings::Alternative),
        TextKey("Path", &JobSettings::Path),
        TextKey("Filemask", &JobSettings::Filemask),
        IntKey("Maxsockets", &JobSettings::Maxsockets),
        IntKey("X1", &JobSettings::X1),
        IntKey("X2", &JobSettings::X2),
        IntKey("Y1", &JobSettings::Y1),
        IntKey("Y2", &JobSettings::Y2),
        IntKey("Stepx", &JobSettings::Stepx),
        IntKey("Stepy", &JobSettings::Stepy),
        TextKey("Headers", &JobSettings::Headers),
        IntKey("Retries", &JobSettings::Retries),
        IntKey("Timeout_c", &JobSettings::Timeout_c),
        IntKey("Timeout_r", &JobSettings::Timeout_r),
        IntKey("Timeout_s", &JobSettings::Timeout_s),
        IntKey("Useproxy", &JobSettings::Useproxy),
        TextKey("Proxy", &JobSettings::Proxy),
        IntKey("Minxy", &JobSettings::Minxy),
        IntKey("Mintile", &JobSettings::Mintile),
        IntKey("Skipexist", &JobSettings::Skipexist),
        IntKey("Tooltips", &JobSettings::Tooltips),
        IntKey("Random", &JobSettings::Random),
        TextKey("Replace11", &JobSettings::Replace11),
        TextKey("Replace12", &JobSettings::Replace12),
        TextKey("Replace21", &JobSettings::Replace21),
        TextKey("Replace22", &JobSettings::Replace22),
        IntKey("Maxrate", &JobSettings::Maxrate),
        IntKey("Waitretry", &JobSettings::Waitretry),
        IntKey("Keepgoing", &JobSettings::Keepgoing),
        IntKey("Checktiles", &JobSettings::Checktiles),
    };
    return keys;
}

const SettingKey* FindSettingKey(std::string_view name) {
    for (const SettingKey& key : SettingKeys()) {
        if (name == key.m_szName) {
            return &key;
        }
    }
    return nullptr;
}

bool ParseIntText(std::string_view text, std::int32_t& value) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && IsBlank(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate the magnitude in 64 bits and stop once it cannot fit any more, so that a
    // long run of digits neither overflows nor wraps into range.
    constexpr std::int64_t LIMIT = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    const std::size_t firstDigit = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > LIMIT) {
            return false;
        }
        ++i;
    }
    if (i == firstDigit) {
        return false;
    }
    while (i < n && IsBlank(text[i])) {
        ++i;
    }
    if (i != n) {
        return false;
    }
    if (!negative && magnitude == LIMIT) {
        return false;
    }
    value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
    return true;
}
