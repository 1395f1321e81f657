#pragma once
// The names of one listed folder, for skip-existing: exact, and compact enough that the listing
// of a folder with a quarter of a million tiles costs a few MiB. The names are kept end to end in
// one buffer and found through an open-addressing table of their offsets.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CNameSet {
public:
    void Add(std::string_view name);
    bool Contains(std::string_view name) const;
    std::size_t Size() const { return m_nCount; }

private:
    std::string_view NameAt(std::uint32_t slot) const;
    void Grow();

    std::string m_strNames;              // every name followed by a NUL
    std::vector<std::uint32_t> m_slots;  // offset + 1 into m_strNames, 0 for an empty slot
    std::size_t m_nCount = 0;
};
