#pragma once
// A growable array of plain values in pages of its own (mmap, grown with mremap): growing it
// never copies and never leaves a freed block behind in the allocator's arenas, where the
// large arrays of a long job would otherwise strand tens of MiB. Only for trivially
// copyable types.

#include <sys/mman.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

template <typename T>
class CMappedArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    CMappedArray() = default;
    ~CMappedArray() { Free(); }
    CMappedArray(const CMappedArray&) = delete;
    CMappedArray& operator=(const CMappedArray&) = delete;

    std::size_t size() const { return m_nSize; }
    bool empty() const { return m_nSize == 0; }
    T* data() { return m_pData; }
    const T* data() const { return m_pData; }
    T* begin() { return m_pData; }
    T* end() { return m_pData + m_nSize; }
    T& operator[](std::size_t i) { return m_pData[i]; }
    const T& operator[](std::size_t i) const { return m_pData[i]; }
    T& back() { return m_pData[m_nSize - 1]; }

    void push_back(const T& value) {
        if (m_nSize == m_nCapacity) {
            Reserve(m_nCapacity == 0 ? 4096 : m_nCapacity * 2);
        }
        m_pData[m_nSize++] = value;
    }
    // `n` values, each zero.
    void assign_zero(std::size_t n) {
        Free();
        Reserve(n);
        m_nSize = n;  // fresh pages read as zero
    }
    void resize_down(std::size_t n) {
        if (n < m_nSize) {
            m_nSize = n;
        }
    }
    void clear() { m_nSize = 0; }
    void Free() {
        if (m_pData != nullptr) {
            ::munmap(m_pData, m_nCapacity * sizeof(T));
        }
        m_pData = nullptr;
        m_nSize = 0;
        m_nCapacity = 0;
    }

private:
    void Reserve(std::size_t capacity) {
        // Whole pages: the capacity is rounded up to what the mapping holds anyway.
        const std::size_t page = 4096;
        std::size_t bytes = (capacity * sizeof(T) + page - 1) / page * page;
        void* p =
            m_pData == nullptr
                ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                : ::mremap(m_pData, m_nCapacity * sizeof(T), bytes, MREMAP_MAYMOVE);
        if (p == MAP_FAILED) {
            throw std::bad_alloc();
        }
        m_pData = static_cast<T*>(p);
        m_nCapacity = bytes / sizeof(T);
    }

    T* m_pData = nullptr;
    std::size_t m_nSize = 0;
    std::size_t m_nCapacity = 0;
};
