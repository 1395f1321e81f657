/*
 * Gets a shape by running the helper program: the query becomes command-line options, and the
 * helper's standard output, capped at MAX_ANSWER, goes to ParseShapeText to fill the shape. The
 * returned string is an error message.
 */
#include "shape/ShapeProgram.h"

#include <cstdio>

#include "output/HelperProgram.h"

namespace {

// A shape of MAX_SHAPE_POINTS points, each at most two numbers of 24 characters and a line.
constexpr std::size_t MAX_ANSWER = MAX_SHAPE_POINTS * 52 + (1u << 20);

std::string LastLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    const std::size_t newline = text.rfind('\n');
    return newline == std::string::npos ? text : text.substr(newline + 1);
}

}  // namespace

std::string CShapeProgram::Read(const ShapeQuery& query, GeoShape& shape) const {
    std::vector<std::string> args = {"--path", query.m_strPath};
    if (!query.m_strLayer.empty()) {
        args.insert(args.end(), {"--layer", query.m_strLayer});
    }
    if (!query.m_strWhere.empty()) {
        args.insert(args.end(), {"--where", query.m_strWhere});
    }
    if (query.m_dBufferKm > 0) {
        char km[40];
        // Seventeen significant digits let the helper's strtod get back exactly the same double.
        std::snprintf(km, sizeof km, "%.17g", query.m_dBufferKm);
        args.insert(args.end(), {"--buffer", km});
    }
    const std::string program = HelperProgram("VESK_SHAPE", "vesk-shape", "shape");
    std::string out;
    std::string err;
    std::string error;
    const int status = RunHelper(program, args, &out, MAX_ANSWER, &err, error);
    if (status < 0) {
        return "Shape: " + error;
    }
    // The helper ran but gave no shape. The last line of its standard error is the reason; a
    // silent helper is reported by its status number instead.
    if (status != 0) {
        const std::string reason = LastLine(err);
        return reason.empty() ? "Shape: " + program + " ended with status " + std::to_string(status)
                              : reason;
    }
    return ParseShapeText(out, shape);
}
