#include "cli/CliOptions.h"

namespace {

// Splits "name=value" at the first "="; false when there is none or the name is empty.
bool SplitAssignment(const std::string& text, std::string& name, std::string& value) {
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) {
        return false;
    }
    name = text.substr(0, eq);
    value = text.substr(eq + 1);
    return true;
}

}  // namespace

std::string CCliOptions::DecodeEscapes(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char next = text[i + 1];
            const char decoded = next == 'n'    ? '\n'
                                 : next == 'r'  ? '\r'
                                 : next == 't'  ? '\t'
                                 : next == '\\' ? '\\'
                                                : '\0';
            if (decoded != '\0') {
                result += decoded;
                ++i;
                continue;
            }
        }
        result += text[i];
    }
    return result;
}

bool CCliOptions::Parse(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::string inlineValue;
        bool bInline = false;
        if (arg.rfind("--", 0) == 0) {
            const std::size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                inlineValue = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                bInline = true;
            }
        }
        // The value of an option that takes one: after "=" or the next argument.
        auto takeValue = [&](std::string& value) {
            if (bInline) {
                value = inlineValue;
                return true;
            }
            if (i + 1 >= args.size()) {
                m_strError = "option " + arg + " needs a value";
                return false;
            }
            value = args[++i];
            return true;
        };
        auto noValue = [&]() {
            if (bInline) {
                m_strError = "option " + arg + " takes no value";
                return false;
            }
            return true;
        };

        if (arg == "-h" || arg == "--help") {
            m_bHelp = true;
        } else if (arg == "-V" || arg == "--version") {
            m_bVersion = true;
        } else if (arg == "-n" || arg == "--dry-run") {
            if (!noValue()) {
                return false;
            }
            m_bDryRun = true;
        } else if (arg == "-q" || arg == "--quiet") {
            if (!noValue()) {
                return false;
            }
            m_bQuiet = true;
        } else if (arg == "--json") {
            if (!noValue()) {
                return false;
            }
            m_bJson = true;
        } else if (arg == "--stored") {
            if (!noValue()) {
                return false;
            }
            if (m_source == Source::JOB_FILE) {
                m_strError = "--stored and --job cannot be combined";
                return false;
            }
            m_source = Source::STORED;
        } else if (arg == "-j" || arg == "--job") {
            if (!takeValue(m_strJobFile)) {
                return false;
            }
            if (m_source == Source::STORED) {
                m_strError = "--stored and --job cannot be combined";
                return false;
            }
            if (m_strJobFile.empty()) {
                m_strError = "--job needs a file name";
                return false;
            }
            m_source = Source::JOB_FILE;
        } else if (arg == "--save") {
            if (!takeValue(m_strSaveFile)) {
                return false;
            }
            if (m_strSaveFile.empty()) {
                m_strError = "--save needs a file name";
                return false;
            }
        } else if (arg == "-s" || arg == "--set" || arg == "-f" || arg == "--field") {
            const bool bField = arg == "-f" || arg == "--field";
            std::string text;
            if (!takeValue(text)) {
                return false;
            }
            Override entry;
            entry.m_bField = bField;
            if (!SplitAssignment(text, entry.m_strName, entry.m_strValue)) {
                m_strError = bField ? "--field wants name=value, got \"" + text + "\""
                                    : "--set wants Key=Value, got \"" + text + "\"";
                return false;
            }
            if (!bField && FindSettingKey(entry.m_strName) == nullptr) {
                m_strError = "--set: unknown key \"" + entry.m_strName + "\"";
                if (entry.m_strName == "Variables") {
                    m_strError += " (form fields are given with --field name=value)";
                }
                return false;
            }
            entry.m_strName = bField ? DecodeEscapes(entry.m_strName) : entry.m_strName;
            entry.m_strValue = DecodeEscapes(entry.m_strValue);
            m_overrides.push_back(std::move(entry));
        } else {
            m_strError = arg.rfind("-", 0) == 0 ? "unknown option " + args[i]
                                                : "unexpected argument \"" + args[i] + "\"";
            return false;
        }
    }
    return true;
}

bool CCliOptions::ApplyOverrides(JobSettings& settings) {
    bool bFieldsReplaced = false;
    for (const Override& entry : m_overrides) {
        if (entry.m_bField) {
            if (!bFieldsReplaced) {
                settings.Variables.clear();
                bFieldsReplaced = true;
            }
            settings.Variables.push_back(FormField{entry.m_strName, entry.m_strValue});
            continue;
        }
        const SettingKey* key = FindSettingKey(entry.m_strName);
        if (key == nullptr) {
            m_strError = "--set: unknown key \"" + entry.m_strName + "\"";
            return false;
        }
        if (key->m_pInt != nullptr) {
            std::int32_t value = 0;
            if (!ParseIntText(entry.m_strValue, value)) {
                m_strError = "--set " + entry.m_strName + ": \"" + entry.m_strValue +
                             "\" is not a 32-bit integer";
                return false;
            }
            settings.*(key->m_pInt) = value;
        } else {
            settings.*(key->m_pText) = entry.m_strValue;
        }
    }
    return true;
}
