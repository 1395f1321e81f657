// Helper of throughput.sh, built by it with the system compiler.
//   fs_floor KIND DIR N SIZE THREADS  writes the N x N files of a block, SIZE bytes each, with
//                                     THREADS threads taking the next tile in turn, as the
//                                     downloader's workers do; prints "files/s cpu-us-per-file"
//   fs_floor tiles ROOT N SIZE        writes ROOT/x/y.png for x, y in 0..N-1, SIZE bytes each,
//                                     for the web server to serve
// KIND is how each file is written:
//   rename   create "$x_y.png", write, close, rename it to "x_y.png" (a named temporary file)
//   excl     open "x_y.png" with O_CREAT | O_EXCL, write, close (no temporary name at all)
//   unnamed  an O_TMPFILE file in DIR, written, then linked as "x_y.png" through
//            /proc/self/fd, as the downloader writes a tile
//   tree     the same as unnamed, into DIR/x/y.png; a column's directory is made when its
//            first tile finds it missing
// A failed call stops every thread and the program exits 1 with the call's error: a floor
// that skipped files would be no floor.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::vector<char> Bytes(std::size_t size, unsigned seed) {
    std::vector<char> bytes(size);
    unsigned state = seed * 2654435761u + 1;
    for (char& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<char>(state >> 16);
    }
    return bytes;
}

bool WriteAll(int fd, const std::vector<char>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

enum class EKind { Rename, Excl, Unnamed, Tree };

bool ParseKind(const char* text, EKind& kind) {
    const struct {
        const char* name;
        EKind kind;
    } kinds[] = {{"rename", EKind::Rename},
                 {"excl", EKind::Excl},
                 {"unnamed", EKind::Unnamed},
                 {"tree", EKind::Tree}};
    for (const auto& k : kinds) {
        if (std::strcmp(text, k.name) == 0) {
            kind = k.kind;
            return true;
        }
    }
    return false;
}

class CFloor {
public:
    CFloor(EKind kind, std::string dir, long n, std::size_t size)
        : m_eKind(kind), m_strDir(std::move(dir)), m_nSide(n), m_bytes(Bytes(size, 7)) {}

    // Writes every file of the block with the given number of threads; false after an error,
    // which Error() describes.
    bool Run(int threads) {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([this] { Work(); });
        }
        for (std::thread& thread : pool) {
            thread.join();
        }
        return !m_bFailed.load();
    }

    const std::string& Error() const { return m_strError; }

private:
    void Work() {
        const long count = m_nSide * m_nSide;
        for (;;) {
            if (m_bFailed.load(std::memory_order_relaxed)) {
                return;
            }
            const long i = m_nNext.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) {
                return;
            }
            // x first, as the job walks a block row by row.
            const std::string x = std::to_string(i % m_nSide);
            const std::string y = std::to_string(i / m_nSide);
            if (!WriteOne(x, y)) {
                return;
            }
        }
    }

    bool WriteOne(const std::string& x, const std::string& y) {
        switch (m_eKind) {
            case EKind::Rename: {
                const std::string name = m_strDir + "/" + x + "_" + y + ".png";
                const std::string temp = m_strDir + "/$" + x + "_" + y + ".png";
                const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd < 0) {
                    return Fail("open", temp);
                }
                if (!WriteAndClose(fd, temp)) {
                    return false;
                }
                return rename(temp.c_str(), name.c_str()) == 0 || Fail("rename", temp);
            }
            case EKind::Excl: {
                const std::string name = m_strDir + "/" + x + "_" + y + ".png";
                const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd < 0) {
                    return Fail("open", name);
                }
                return WriteAndClose(fd, name);
            }
            case EKind::Unnamed:
                return WriteUnnamed(m_strDir, m_strDir + "/" + x + "_" + y + ".png", false);
            case EKind::Tree: {
                const std::string column = m_strDir + "/" + x;
                return WriteUnnamed(column, column + "/" + y + ".png", true);
            }
        }
        return false;
    }

    bool WriteUnnamed(const std::string& dir, const std::string& name, bool makeDir) {
        int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0 && errno == ENOENT && makeDir) {
            // Another thread may make it first.
            if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
                return Fail("mkdir", dir);
            }
            fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
        }
        if (fd < 0) {
            return Fail("open (unnamed file)", dir);
        }
        if (!WriteAll(fd, m_bytes)) {
            const int error = errno;
            close(fd);
            errno = error;
            return Fail("write", dir);
        }
        char self[40];
        std::snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
        if (linkat(AT_FDCWD, self, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            const int error = errno;
            close(fd);
            errno = error;
            return Fail("linkat", name);
        }
        return close(fd) == 0 || Fail("close", name);
    }

    bool WriteAndClose(int fd, const std::string& name) {
        if (!WriteAll(fd, m_bytes)) {
            const int error = errno;
            close(fd);
            errno = error;
            return Fail("write", name);
        }
        return close(fd) == 0 || Fail("close", name);
    }

    bool Fail(const char* call, const std::string& path) {
        const int error = errno;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bFailed.exchange(true)) {
            m_strError = std::string(call) + " " + path + ": " + std::strerror(error);
        }
        return false;
    }

    const EKind m_eKind;
    const std::string m_strDir;
    const long m_nSide;
    const std::vector<char> m_bytes;
    std::atomic<long> m_nNext{0};
    std::atomic<bool> m_bFailed{false};
    std::mutex m_mutex;
    std::string m_strError;
};

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int Floor(EKind kind, const std::string& dir, long n, std::size_t size, int threads) {
    CFloor floor(kind, dir, n, size);
    const double cpuStart = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = floor.Run(threads);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = CpuSeconds() - cpuStart;
    if (!ok) {
        std::fprintf(stderr, "fs_floor: %s\n", floor.Error().c_str());
        return 1;
    }
    const double files = static_cast<double>(n * n);
    std::printf("%.0f %.1f\n", files / seconds, cpu * 1e6 / files);
    return 0;
}

int Tiles(const std::string& root, int n, std::size_t size) {
    mkdir(root.c_str(), 0755);
    for (int x = 0; x < n; ++x) {
        const std::string column = root + "/" + std::to_string(x);
        mkdir(column.c_str(), 0755);
        for (int y = 0; y < n; ++y) {
            const std::string name = column + "/" + std::to_string(y) + ".png";
            const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            // A PNG's signature first, so that outputs that check for an image take the tile.
            std::vector<char> bytes = Bytes(size, static_cast<unsigned>(x * n + y));
            static const char PNG_SIGNATURE[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
            for (std::size_t i = 0; i < sizeof(PNG_SIGNATURE) && i < bytes.size(); ++i) {
                bytes[i] = PNG_SIGNATURE[i];
            }
            if (fd < 0 || !WriteAll(fd, bytes) ||
                close(fd) != 0) {
                std::perror(name.c_str());
                return 1;
            }
        }
    }
    return 0;
}

bool Positive(const char* text, long limit, long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value > 0 && value <= limit;
}

}  // namespace

int main(int argc, char** argv) {
    EKind kind{};
    long n = 0;
    long size = 0;
    long threads = 0;
    if (argc == 6 && ParseKind(argv[1], kind) && Positive(argv[3], 1 << 15, n) &&
        Positive(argv[4], 1 << 26, size) && Positive(argv[5], 1024, threads)) {
        return Floor(kind, argv[2], n, static_cast<std::size_t>(size), static_cast<int>(threads));
    }
    if (argc == 5 && std::strcmp(argv[1], "tiles") == 0 && Positive(argv[3], 1 << 15, n) &&
        Positive(argv[4], 1 << 26, size)) {
        return Tiles(argv[2], static_cast<int>(n), static_cast<std::size_t>(size));
    }
    std::fprintf(stderr,
                 "usage: fs_floor rename|excl|unnamed|tree DIR N SIZE THREADS\n"
                 "       fs_floor tiles ROOT N SIZE\n");
    return 2;
}
