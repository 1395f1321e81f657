// Helper of throughput.sh, built by it with the system compiler.
//   fs_floor floor DIR COUNT SIZE  creates, writes, closes and renames COUNT files of SIZE bytes
//                                  in DIR, as a downloader does per tile; prints files/s
//   fs_floor tiles ROOT N SIZE     writes ROOT/x/y.png for x, y in 0..N-1, SIZE bytes each,
//                                  for the web server to serve

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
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
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int Floor(const std::string& dir, long count, std::size_t size) {
    const std::vector<char> bytes = Bytes(size, 7);
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        const std::string name =
            dir + "/" + std::to_string(i % 64) + "_" + std::to_string(i / 64) + ".png";
        const std::string temp =
            dir + "/$" + std::to_string(i % 64) + "_" + std::to_string(i / 64) + ".png";
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || !WriteAll(fd, bytes) || close(fd) != 0 ||
            rename(temp.c_str(), name.c_str()) != 0) {
            std::perror(temp.c_str());
            return 1;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.0f\n", count / seconds);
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
            if (fd < 0 || !WriteAll(fd, Bytes(size, static_cast<unsigned>(x * n + y))) ||
                close(fd) != 0) {
                std::perror(name.c_str());
                return 1;
            }
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "floor") == 0) {
        return Floor(argv[2], std::atol(argv[3]), std::strtoul(argv[4], nullptr, 10));
    }
    if (argc == 5 && std::strcmp(argv[1], "tiles") == 0) {
        return Tiles(argv[2], std::atoi(argv[3]), std::strtoul(argv[4], nullptr, 10));
    }
    std::fprintf(stderr, "usage: fs_floor floor DIR COUNT SIZE | tiles ROOT N SIZE\n");
    return 2;
}
