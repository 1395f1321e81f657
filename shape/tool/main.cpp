// vesk-shape: reads a job's shape with GDAL's OGR and writes it to standard output as text,
// so that the front ends never load GDAL's libraries for it.
//
//   vesk-shape --path FILE [--layer NAME] [--where FILTER] [--buffer KM]
//
// Exit status: 0 the shape on standard output; 1 the file gave no shape (the reason on
// standard error); 2 bad arguments.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "shape/OgrShapeReader.h"

int main(int argc, char** argv) {
    ShapeQuery query;
    bool path = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) {
            std::cerr << "vesk-shape: " << option << " wants a value\n";
            return 2;
        }
        const std::string value = argv[++i];
        if (option == "--path") {
            query.m_strPath = value;
            path = true;
        } else if (option == "--layer") {
            query.m_strLayer = value;
        } else if (option == "--where") {
            query.m_strWhere = value;
        } else if (option == "--buffer") {
            char* end = nullptr;
            query.m_dBufferKm = std::strtod(value.c_str(), &end);
            if (end == value.c_str() || *end != '\0' || !(query.m_dBufferKm >= 0)) {
                std::cerr << "vesk-shape: --buffer wants kilometres, not \"" << value << "\"\n";
                return 2;
            }
        } else {
            std::cerr << "vesk-shape: unknown option " << option << "\n";
            return 2;
        }
    }
    if (!path) {
        std::cerr
            << "Usage: vesk-shape --path FILE [--layer NAME] [--where FILTER] [--buffer KM]\n";
        return 2;
    }
    GeoShape shape;
    const std::string error = COgrShapeReader().Read(query, shape);
    if (!error.empty()) {
        std::cerr << error << "\n";
        return 1;
    }
    const std::string text = FormatShapeText(shape);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        std::cerr << "vesk-shape: cannot write the shape: " << std::strerror(errno) << "\n";
        return 1;
    }
    return 0;
}
