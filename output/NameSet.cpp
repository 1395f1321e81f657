/*
 * Add and Contains hash a name, start at that slot and step forward, wrapping round, until they
 * meet the name or an empty slot. This needs a power-of-two table with empty slots left in it,
 * which Grow provides. Nothing is ever removed, so no probe chain breaks.
 */
#include "output/NameSet.h"

#include <cstring>
#include <functional>
#include <limits>

std::string_view CNameSet::NameAt(std::uint32_t slot) const {
    const char* start = m_strNames.data() + (slot - 1);
    return std::string_view(start, std::strlen(start));
}

// Slots depend on the table's size, so each offset is placed again by its name's hash; the name
// buffer stays as it is.
void CNameSet::Grow() {
    std::vector<std::uint32_t> old;
    old.swap(m_slots);
    m_slots.assign(old.empty() ? 16 : old.size() * 2, 0);
    const std::size_t mask = m_slots.size() - 1;
    for (const std::uint32_t slot : old) {
        if (slot == 0) {
            continue;
        }
        std::size_t i = std::hash<std::string_view>()(NameAt(slot)) & mask;
        while (m_slots[i] != 0) {
            i = (i + 1) & mask;
        }
        m_slots[i] = slot;
    }
}

void CNameSet::Add(std::string_view name) {
    // A name with a NUL cannot come from a directory; one past the offsets' range is dropped,
    // which only means that its tile is fetched again.
    if (name.find('\0') != std::string_view::npos ||
        m_strNames.size() + name.size() + 1 >= std::numeric_limits<std::uint32_t>::max()) {
        return;
    }
    // At most half the slots fill, so every probe ends: with 16 slots, the ninth name doubles the
    // table to 32.
    if ((m_nCount + 1) * 2 > m_slots.size()) {
        Grow();
    }
    const std::size_t mask = m_slots.size() - 1;
    std::size_t i = std::hash<std::string_view>()(name) & mask;
    while (m_slots[i] != 0) {
        if (NameAt(m_slots[i]) == name) {
            return;
        }
        i = (i + 1) & mask;
    }
    m_slots[i] = static_cast<std::uint32_t>(m_strNames.size() + 1);
    m_strNames.append(name).push_back('\0');
    ++m_nCount;
}

bool CNameSet::Contains(std::string_view name) const {
    // Before the first Add there may be no slots at all, and the mask would be meaningless.
    if (m_nCount == 0) {
        return false;
    }
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = std::hash<std::string_view>()(name) & mask; m_slots[i] != 0;
         i = (i + 1) & mask) {
        if (NameAt(m_slots[i]) == name) {
            return true;
        }
    }
    return false;
}
