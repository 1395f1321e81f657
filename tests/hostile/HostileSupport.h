#pragma once
// Helpers of the hostile-input tests: canned raw answers and a look at the target directory.

#include <filesystem>
#include <string>
#include <vector>

namespace vesktest {

// A whole HTTP/1.0 answer with a Content-Length that matches the body.
inline std::string RawAnswer(const std::string& body, const std::string& type = "text/html") {
    return "HTTP/1.0 200 OK\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Names of the files in `dir` that are not temporary ("$") files.
inline std::vector<std::string> FinalFiles(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && name.front() != '$') {
            names.push_back(name);
        }
    }
    return names;
}

}  // namespace vesktest
