#include "html/ResolveUrl.h"

#include <algorithm>
#include <string_view>

namespace {

constexpr std::size_t NPOS = std::string::npos;

// A "/" is a path slash unless it belongs to the "//" that follows "scheme:": the slash right
// after a ":" and the one after that. Only those two are passed over, so a one-digit port
// ("http://h:8/maps") still ends the authority at its slash.
bool IsPathSlash(const std::string& text, std::size_t i) {
    if (text[i] != '/') {
        return false;
    }
    if (i >= 1 && text[i - 1] == ':') {
        return false;
    }
    if (i >= 2 && text[i - 2] == ':' && text[i - 1] == '/') {
        return false;
    }
    return true;
}

std::size_t FirstPathSlash(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (IsPathSlash(text, i)) {
            return i;
        }
    }
    return NPOS;
}

std::size_t LastPathSlash(const std::string& text) {
    for (std::size_t i = text.size(); i-- > 0;) {
        if (IsPathSlash(text, i)) {
            return i;
        }
    }
    return NPOS;
}

// "/.." at the start of `text`, followed by "/" or standing at the end.
bool StartsWithDotDotSegment(std::string_view text) {
    return text.substr(0, 3) == "/.." && (text.size() == 3 || text[3] == '/');
}

// One pass from left to right; a ".." removes the segment before it, and the pass never steps
// back, so "a/b/../../c" keeps one "..". Only the path takes part: the text before the first
// path slash (scheme and host, or whatever a relative "/" link would keep) is never removed and
// its own dots are no segments. The root slash is its own parent, so a ".." right after the
// host is dropped the way a browser drops it ("http://h/../x" gives "http://h/x").
//
// Written as the in-place pass over r = out + rest, where out holds r's first i characters:
// a removal keeps out up to q and the pass then stands as many characters into the text after
// "/../" as the removed segment was long. Every character moves from rest to out once, so a
// page's link of any length costs linear time.
std::string RemoveDotDotSegments(const std::string& r) {
    const std::size_t root = FirstPathSlash(r);
    if (root == NPOS) {
        return r;
    }
    std::string out = r.substr(0, root + 1);
    std::string_view rest = std::string_view(r).substr(root);
    rest.remove_prefix(StartsWithDotDotSegment(rest) ? std::min<std::size_t>(rest.size(), 4) : 1);
    std::size_t q = root;  // the last "/" passed so far
    while (!rest.empty()) {
        if (StartsWithDotDotSegment(rest)) {
            const std::string_view tail = rest.substr(std::min<std::size_t>(rest.size(), 4));
            const std::size_t segment = out.size() - (q + 1);
            out.resize(q + 1);
            const std::size_t skipped = std::min(segment, tail.size());
            out.append(tail.substr(0, skipped));
            rest = tail.substr(skipped);
            if (rest.empty()) {
                break;
            }
        }
        if (rest.front() == '/') {
            q = out.size();
        }
        out.push_back(rest.front());
        rest.remove_prefix(1);
    }
    return out;
}

}  // namespace

std::string ResolveUrl(std::string link, std::string base) {
    // A base whose last segment has no "." names a directory. A base without any "." (a
    // dotless host such as "http://localhost/maps") is taken the same way: its last segment
    // has no "." either.
    if (!base.empty() && base.back() != '/') {
        const std::size_t slash = base.rfind('/');
        const std::size_t s = slash == NPOS ? base.size() : slash;
        const std::size_t dot = base.rfind('.');
        if (dot == NPOS || dot < s) {
            base.push_back('/');
        }
    }

    // Links that cannot be downloaded; the test is case-sensitive, as links are.
    if (link.find("mailto:") != NPOS || link.find("javascript:") != NPOS ||
        link.find("gopher:") != NPOS) {
        return std::string();
    }

    std::string r;
    if (link.find("://") != NPOS) {
        r = std::move(link);
    } else if (!link.empty() && link.front() == '/') {
        const std::size_t first = FirstPathSlash(base);
        r = first == NPOS ? base : base.substr(0, first);
        r += link;
    } else {
        const std::size_t last = LastPathSlash(base);
        if (last == NPOS) {
            r = base + "/";
        } else {
            r = base.substr(0, last + 1);
        }
        r += link;
    }

    return RemoveDotDotSegments(r);
}
