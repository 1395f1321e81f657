/*
 * Copies a JobSettings into a QSettings store and back. Load and Save both walk SettingKeys(), in
 * which an entry points to either a number member or a text member of JobSettings, so one table
 * decides what is stored and under which name. The form fields follow as numbered sections, with
 * their count in a top-level entry. Values pass through tolerant readers on the way in, so a
 * damaged entry falls back to a default instead of stopping the load.
 */
#include "settings/SettingsStore.h"

#include <QStringList>
#include <QVariant>
#include <algorithm>
#include <limits>

namespace {

// These two names form the path of the user's INI file. With either one changed, the settings
// already saved would no longer be found.
const char* const ORGANIZATION = "Zarvo's Software";
const char* const APPLICATION = "Map vesker";
const char* const ERROR_TEXT = "Error";
constexpr std::int32_t MAX_STORED_FIELDS = 65536;

QString Key(const char* name) {
    return QString::fromLatin1(name);
}

// Load and Save both get their section names here, so the two cannot drift apart.
QString FieldSection(int position) {
    return QStringLiteral("Variable %1").arg(position);
}

// A stored number: anything that is not a 32-bit integer counts as missing.
std::int32_t ReadNumber(QSettings& store, const QString& key, std::int32_t def) {
    const QVariant value = store.value(key);
    if (!value.isValid()) {
        return def;
    }
    // The type depends on where the value comes from: an INI file gives text, while a value set in
    // this process or held by a native store can still be a number.
    switch (value.typeId()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong: {
            bool ok = false;
            // Read as 64 bits first, so that 3000000000 is seen to be out of range and gives the
            // default instead of wrapping to a negative number.
            const qlonglong n = value.toLongLong(&ok);
            if (ok && n >= std::numeric_limits<std::int32_t>::min() &&
                n <= std::numeric_limits<std::int32_t>::max()) {
                return static_cast<std::int32_t>(n);
            }
            return def;
        }
        case QMetaType::QString:
        case QMetaType::QByteArray: {
            std::int32_t n = 0;
            if (ParseIntText(value.toString().toStdString(), n)) {
                return n;
            }
            return def;
        }
        default:
            return def;
    }
}

std::string ReadText(QSettings& store, const QString& key, const std::string& def) {
    const QVariant value = store.value(key);
    if (!value.isValid()) {
        return def;
    }
    // An unquoted INI value with commas reads back as a list.
    if (value.typeId() == QMetaType::QStringList) {
        // The list "1", "2", "3" becomes "1,2,3" again.
        return value.toStringList().join(QLatin1Char(',')).toStdString();
    }
    if (!value.canConvert<QString>()) {
        return def;
    }
    return value.toString().toStdString();
}

}  // namespace

// m_pOwned is declared before m_pSettings and so is built first; with the order reversed, get()
// would read a pointer that does not exist yet.
CSettingsStore::CSettingsStore()
    : m_pOwned(std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                           QString::fromLatin1(ORGANIZATION),
                                           QString::fromLatin1(APPLICATION))),
      m_pSettings(m_pOwned.get()) {}

// m_pOwned stays empty, so the caller's object has to outlive this one.
CSettingsStore::CSettingsStore(QSettings& settings) : m_pSettings(&settings) {}

CSettingsStore::~CSettingsStore() = default;

void CSettingsStore::Load(JobSettings& settings) {
    QSettings& store = *m_pSettings;
    const JobSettings defaults;
    for (const SettingKey& key : SettingKeys()) {
        if (key.m_pInt != nullptr) {
            settings.*key.m_pInt = ReadNumber(store, Key(key.m_szName), defaults.*key.m_pInt);
        } else {
            settings.*key.m_pText = ReadText(store, Key(key.m_szName), defaults.*key.m_pText);
        }
    }
    settings.Variables.clear();
    // A damaged count (say two billion) would otherwise fill memory with "Error" rows.
    const std::int32_t count =
        std::min(ReadNumber(store, QStringLiteral("Variables"), 0), MAX_STORED_FIELDS);
    // A zero or negative count runs no turn and leaves the list empty. A section without a name or
    // value still gives a row, with the error text in its place, so later fields keep their
    // positions.
    for (std::int32_t i = 0; i < count; ++i) {
        store.beginGroup(FieldSection(i));
        FormField field;
        field.m_strName = ReadText(store, QStringLiteral("Name"), ERROR_TEXT);
        field.m_strValue = ReadText(store, QStringLiteral("Value"), ERROR_TEXT);
        store.endGroup();
        settings.Variables.push_back(std::move(field));
    }
}

void CSettingsStore::Save(const JobSettings& settings) {
    QSettings& store = *m_pSettings;
    for (const SettingKey& key : SettingKeys()) {
        if (key.m_pInt != nullptr) {
            store.setValue(Key(key.m_szName), settings.*key.m_pInt);
        } else {
            store.setValue(Key(key.m_szName), QString::fromStdString(settings.*key.m_pText));
        }
    }
    int position = 0;
    for (const FormField& field : settings.Variables) {
        store.beginGroup(FieldSection(position));
        store.setValue(QStringLiteral("Name"), QString::fromStdString(field.m_strName));
        store.setValue(QStringLiteral("Value"), QString::fromStdString(field.m_strValue));
        store.endGroup();
        ++position;
    }
    // This count, not the sections present, tells Load where to stop, so sections left from a
    // longer list are not read back.
    store.setValue(QStringLiteral("Variables"), position);
    store.sync();
}
