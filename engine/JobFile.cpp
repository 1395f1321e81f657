#include "engine/JobFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace {

const char* const SHORT_FILE_TEXT = "The file ends before the job settings are complete.";

// The longest text the length prefix can announce.
constexpr std::uint64_t MAX_TEXT_LENGTH = 0xFFFFFFFFu;

// The blocks after the form fields (see JobFile.h): marker, version, then the version's body.
constexpr char EXTENSION_MARKER[4] = {'V', 'S', 'K', 'X'};
constexpr std::int32_t EXTENSION_INTS = 1;   // count, (key, int32) pairs
constexpr std::int32_t EXTENSION_TYPED = 2;  // length, count, (key, type, value) entries
constexpr unsigned char TYPE_INT = 1;
constexpr unsigned char TYPE_TEXT = 2;

// The keys of the plain record in the order of their items.
const std::vector<const SettingKey*>& RecordKeys() {
    static const std::vector<const SettingKey*> keys = [] {
        std::vector<const SettingKey*> record;
        for (const SettingKey& key : SettingKeys()) {
            if (key.m_nFilePlace == JOBFILE_RECORD) {
                record.push_back(&key);
            }
        }
        std::sort(record.begin(), record.end(), [](const SettingKey* a, const SettingKey* b) {
            return a->m_nRecordItem < b->m_nRecordItem;
        });
        return record;
    }();
    return keys;
}

// The extension key of that name, or null.
const SettingKey* FindExtensionKey(std::string_view name) {
    const SettingKey* key = FindSettingKey(name);
    return key != nullptr && key->m_nFilePlace == JOBFILE_EXTENSION ? key : nullptr;
}

void PutInt(std::string& out, std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<char>((bits >> shift) & 0xFF));
    }
}

void PutText(std::string& out, const std::string& text) {
    const std::uint64_t length = text.size();
    if (length > MAX_TEXT_LENGTH) {
        throw std::length_error("text too long for a job file");
    }
    if (length < 0xFF) {
        out.push_back(static_cast<char>(length));
    } else if (length < 0xFFFE) {
        out.push_back(static_cast<char>(0xFF));
        out.push_back(static_cast<char>(length & 0xFF));
        out.push_back(static_cast<char>(length >> 8));
    } else {
        out.append("\xFF\xFF\xFF", 3);
        for (int shift = 0; shift < 32; shift += 8) {
            out.push_back(static_cast<char>((length >> shift) & 0xFF));
        }
    }
    out += text;
}

// Where the record's bytes come from. Remaining() is what is left to read, so that no text is
// allocated larger than the data that could fill it.
class CByteSource {
public:
    virtual ~CByteSource() = default;
    virtual std::uint64_t Remaining() const = 0;
    // Reads exactly `count` bytes or fails.
    virtual bool Read(char* target, std::size_t count) = 0;
};

class CViewSource : public CByteSource {
public:
    explicit CViewSource(std::string_view bytes) : m_bytes(bytes) {}
    std::uint64_t Remaining() const override { return m_bytes.size() - m_nPos; }
    bool Read(char* target, std::size_t count) override {
        if (count > m_bytes.size() - m_nPos) {
            return false;
        }
        std::memcpy(target, m_bytes.data() + m_nPos, count);
        m_nPos += count;
        return true;
    }

private:
    std::string_view m_bytes;
    std::size_t m_nPos = 0;
};

// Reads a file through a 4096-byte buffer.
class CFileSource : public CByteSource {
public:
    CFileSource(int fd, std::uint64_t size) : m_nFd(fd), m_nRemaining(size) {}
    std::uint64_t Remaining() const override { return m_nRemaining; }
    bool Read(char* target, std::size_t count) override {
        while (count > 0) {
            if (m_nBufPos == m_nBufEnd && !Fill()) {
                return false;
            }
            const std::size_t take = std::min(count, m_nBufEnd - m_nBufPos);
            std::memcpy(target, m_buffer + m_nBufPos, take);
            m_nBufPos += take;
            target += take;
            count -= take;
            m_nRemaining -= std::min<std::uint64_t>(take, m_nRemaining);
        }
        return true;
    }
    int m_nError = 0;  // errno of a failed read, 0 when the data simply ended

private:
    bool Fill() {
        for (;;) {
            const ssize_t got = ::read(m_nFd, m_buffer, sizeof m_buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                m_nError = errno;
            }
            if (got <= 0) {
                m_nRemaining = 0;
                return false;
            }
            m_nBufPos = 0;
            m_nBufEnd = static_cast<std::size_t>(got);
            return true;
        }
    }

    int m_nFd;
    std::uint64_t m_nRemaining;
    char m_buffer[4096];
    std::size_t m_nBufPos = 0;
    std::size_t m_nBufEnd = 0;
};

bool GetInt(CByteSource& in, std::int32_t& value) {
    unsigned char bytes[4];
    if (!in.Read(reinterpret_cast<char*>(bytes), 4)) {
        return false;
    }
    value =
        static_cast<std::int32_t>(std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                                  std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24);
    return true;
}

bool GetUInt(CByteSource& in, std::size_t size, std::uint32_t& value) {
    unsigned char bytes[4] = {};
    if (!in.Read(reinterpret_cast<char*>(bytes), size)) {
        return false;
    }
    value = 0;
    for (std::size_t i = size; i > 0; --i) {
        value = value << 8 | bytes[i - 1];
    }
    return true;
}

// One length prefix. `wide` reports the marker of 16-bit text, after which a second prefix
// of the same scheme follows (a second marker there is an ordinary length of 65534).
bool GetLength(CByteSource& in, std::uint64_t& length, bool& wide) {
    wide = false;
    std::uint32_t value = 0;
    if (!GetUInt(in, 1, value)) {
        return false;
    }
    if (value < 0xFF) {
        length = value;
        return true;
    }
    if (!GetUInt(in, 2, value)) {
        return false;
    }
    if (value == 0xFFFE) {
        wide = true;
        if (!GetUInt(in, 1, value)) {
            return false;
        }
        if (value < 0xFF) {
            length = value;
            return true;
        }
        if (!GetUInt(in, 2, value)) {
            return false;
        }
    }
    if (value < 0xFFFF) {
        length = value;
        return true;
    }
    if (!GetUInt(in, 4, value)) {
        return false;
    }
    length = value;
    return true;
}

// A text replaces `text` only when it was read completely.
bool GetText(CByteSource& in, std::string& text) {
    std::uint64_t length = 0;
    bool wide = false;
    if (!GetLength(in, length, wide)) {
        return false;
    }
    const std::uint64_t bytes = wide ? length * 2 : length;
    if (bytes > in.Remaining()) {
        return false;
    }
    std::string value;
    if (!wide) {
        value.resize(static_cast<std::size_t>(length));
        if (!in.Read(value.data(), value.size())) {
            return false;
        }
    } else {
        // 16-bit code units become bytes: Latin-1 units keep their low byte, every other
        // unit becomes '?', as a conversion to an 8-bit code page without that character does.
        value.reserve(static_cast<std::size_t>(length));
        unsigned char unit[2];
        for (std::uint64_t i = 0; i < length; ++i) {
            if (!in.Read(reinterpret_cast<char*>(unit), 2)) {
                return false;
            }
            value.push_back(unit[1] == 0 ? static_cast<char>(unit[0]) : '?');
        }
    }
    text.swap(value);
    return true;
}

// The entries of a typed block's body, which must fill it exactly.
bool DecodeTypedBody(std::string_view body, JobSettings& staged) {
    CViewSource in(body);
    std::int32_t count = 0;
    if (!GetInt(in, count) || count < 0) {
        return false;
    }
    for (std::int32_t i = 0; i < count; ++i) {
        std::string name;
        std::uint32_t type = 0;
        if (!GetText(in, name) || !GetUInt(in, 1, type)) {
            return false;
        }
        const SettingKey* key = FindExtensionKey(name);
        if (type == TYPE_INT) {
            std::int32_t value = 0;
            if (!GetInt(in, value)) {
                return false;
            }
            if (key != nullptr && !key->IsText()) {
                staged.*key->m_pInt = value;
            }
        } else if (type == TYPE_TEXT) {
            std::string value;
            if (!GetText(in, value)) {
                return false;
            }
            if (key != nullptr && key->IsText()) {
                staged.*key->m_pText = std::move(value);
            }
        } else {
            return false;
        }
    }
    return in.Remaining() == 0;
}

// Reads every block after the form fields into `staged`. False unless the bytes left are
// complete blocks from end to end.
bool DecodeExtension(CByteSource& in, JobSettings& staged) {
    while (in.Remaining() > 0) {
        char marker[4];
        std::int32_t version = 0;
        if (!in.Read(marker, 4) || std::memcmp(marker, EXTENSION_MARKER, 4) != 0 ||
            !GetInt(in, version)) {
            return false;
        }
        if (version == EXTENSION_INTS) {
            std::int32_t count = 0;
            if (!GetInt(in, count) || count < 0) {
                return false;
            }
            for (std::int32_t i = 0; i < count; ++i) {
                std::string name;
                std::int32_t value = 0;
                if (!GetText(in, name) || !GetInt(in, value)) {
                    return false;
                }
                const SettingKey* key = FindExtensionKey(name);
                if (key != nullptr && !key->IsText()) {
                    staged.*key->m_pInt = value;
                }
            }
        } else if (version >= EXTENSION_TYPED) {
            // Its length lets a later version's block be skipped whole.
            std::int32_t length = 0;
            if (!GetInt(in, length) || length < 0 ||
                static_cast<std::uint64_t>(length) > in.Remaining()) {
                return false;
            }
            std::string body(static_cast<std::size_t>(length), '\0');
            if (!in.Read(body.data(), body.size())) {
                return false;
            }
            if (version == EXTENSION_TYPED && !DecodeTypedBody(body, staged)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

bool Decode(CByteSource& in, JobSettings& s) {
    for (const SettingKey* key : RecordKeys()) {
        const bool read = key->IsText() ? GetText(in, s.*key->m_pText) : GetInt(in, s.*key->m_pInt);
        if (!read) {
            return false;
        }
    }
    // The list is emptied before its count is read, and holds every complete pair read.
    s.Variables.clear();
    std::int32_t count = 0;
    if (!GetInt(in, count)) {
        return false;
    }
    for (std::int32_t i = 0; i < count; ++i) {
        FormField field;
        if (!GetText(in, field.m_strName) || !GetText(in, field.m_strValue)) {
            return false;
        }
        s.Variables.push_back(std::move(field));
    }
    // What the blocks do not name is at its default; a tail that is not made of blocks
    // (another program's, a cut one) changes none of them.
    JobSettings staged;
    if (DecodeExtension(in, staged)) {
        for (const SettingKey& key : SettingKeys()) {
            if (key.m_nFilePlace == JOBFILE_EXTENSION) {
                CopySetting(key, staged, s);
            }
        }
    }
    return true;
}

std::string SystemError(const char* what, const std::string& path, int error) {
    return std::string(what) + " " + path + ": " + std::strerror(error);
}

bool WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            if (wrote == 0) {
                errno = EIO;
            }
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

}  // namespace

std::string EncodeJobFile(const JobSettings& s) {
    std::string out;
    for (const SettingKey* key : RecordKeys()) {
        if (key->IsText()) {
            PutText(out, s.*key->m_pText);
        } else {
            PutInt(out, s.*key->m_pInt);
        }
    }
    if (s.Variables.size() > 0x7FFFFFFFu) {
        throw std::length_error("too many form fields for a job file");
    }
    PutInt(out, static_cast<std::int32_t>(s.Variables.size()));
    for (const FormField& field : s.Variables) {
        PutText(out, field.m_strName);
        PutText(out, field.m_strValue);
    }

    // Only what differs from the defaults, so that a plain job keeps the plain record's bytes.
    const JobSettings defaults;
    std::vector<const SettingKey*> ints;
    std::vector<const SettingKey*> texts;
    for (const SettingKey& key : SettingKeys()) {
        if (key.m_nFilePlace == JOBFILE_EXTENSION && !SameSetting(key, s, defaults)) {
            (key.IsText() ? texts : ints).push_back(&key);
        }
    }
    // The integer block comes first, even empty, so that a reader of integers only sets its
    // options from it and stops before the texts.
    if (!ints.empty() || !texts.empty()) {
        out.append(EXTENSION_MARKER, 4);
        PutInt(out, EXTENSION_INTS);
        PutInt(out, static_cast<std::int32_t>(ints.size()));
        for (const SettingKey* key : ints) {
            PutText(out, key->m_szName);
            PutInt(out, s.*key->m_pInt);
        }
    }
    if (!texts.empty()) {
        std::string body;
        PutInt(body, static_cast<std::int32_t>(texts.size()));
        for (const SettingKey* key : texts) {
            PutText(body, key->m_szName);
            body.push_back(static_cast<char>(TYPE_TEXT));
            PutText(body, s.*key->m_pText);
        }
        if (body.size() > 0x7FFFFFFFu) {
            throw std::length_error("texts too long for a job file");
        }
        out.append(EXTENSION_MARKER, 4);
        PutInt(out, EXTENSION_TYPED);
        PutInt(out, static_cast<std::int32_t>(body.size()));
        out += body;
    }
    return out;
}

bool DecodeJobFile(std::string_view bytes, JobSettings& settings, std::string& error) {
    CViewSource in(bytes);
    if (!Decode(in, settings)) {
        error = SHORT_FILE_TEXT;
        return false;
    }
    return true;
}

bool ReadJobFile(const std::string& path, JobSettings& settings, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = SystemError("Cannot open", path, errno);
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        const int code = S_ISDIR(info.st_mode) ? EISDIR : errno;
        ::close(fd);
        error = SystemError("Cannot open", path, code);
        return false;
    }
    CFileSource in(fd, static_cast<std::uint64_t>(info.st_size));
    const bool ok = Decode(in, settings);
    ::close(fd);
    if (!ok) {
        error = in.m_nError != 0 ? SystemError("Cannot read", path, in.m_nError) : SHORT_FILE_TEXT;
    }
    return ok;
}

bool WriteJobFile(const std::string& path, const JobSettings& settings, std::string& error) {
    std::string bytes;
    try {
        bytes = EncodeJobFile(settings);
    } catch (const std::length_error&) {
        error = "Cannot save " + path + ": a text is too long for a job file.";
        return false;
    }
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = dir + ".vsk-" + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".tmp";
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        error = SystemError("Cannot create", path, errno);
        return false;
    }
    // Flushed to disk before the rename, so that a crash cannot leave an empty job file under
    // the final name.
    if (!WriteAll(fd, bytes) || ::fsync(fd) != 0) {
        const int code = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        error = SystemError("Cannot write", path, code);
        return false;
    }
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        error = SystemError("Cannot write", path, code);
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        error = SystemError("Cannot save", path, code);
        return false;
    }
    return true;
}
