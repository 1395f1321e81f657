#pragma once
// The bodies of a file store's open batch, held outside memory until the batch is written in
// the order of the file's indexes: an unnamed file in the output's folder (so nothing of it can
// stay behind, however the program ends), appended through a small buffer and read back in any
// order. Cleared after each batch, its pages are dropped before the disk sees most of them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class CTileSpool {
public:
    CTileSpool() = default;
    ~CTileSpool();
    CTileSpool(const CTileSpool&) = delete;
    CTileSpool& operator=(const CTileSpool&) = delete;

    // In `folder`; `name` is the output as messages name it.
    bool Open(const std::string& folder, const std::string& name, std::string& error);
    void Close();
    bool IsOpen() const { return m_nFile >= 0; }

    // Appends `data`; `offset` is where Read finds it.
    bool Append(std::string_view data, std::uint64_t& offset, std::string& error);
    // The `length` bytes at `offset` into `data`.
    bool Read(std::uint64_t offset, std::size_t length, std::string& data, std::string& error);
    // Forgets everything appended.
    bool Clear(std::string& error);
    // The bytes appended since the last Clear.
    std::uint64_t Size() const { return m_nWritten + m_buffer.size(); }

private:
    bool WriteAll(const char* data, std::size_t length, std::string& error);
    bool Flush(std::string& error);
    std::string Failure(const char* what, int code) const;

    int m_nFile = -1;
    std::string m_strName;
    std::string m_buffer;
    std::uint64_t m_nWritten = 0;  // bytes in the file
};
