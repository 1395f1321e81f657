/*
 * Turns an XML text into a tree of elements that owns all its names, attributes and text.
 * ReadXmlTree gives expat the whole document in one call, and the callbacks of Reader build the
 * tree while they hold it to the limits. The path of open elements says where the next child or
 * piece of text belongs. The first refusal is kept in the Reader, stops the parser and becomes the
 * caller's message. The XmlElement methods then search direct children and attributes, without
 * going deeper.
 */
#include "source/XmlTree.h"

#include <expat.h>

namespace {

// Expat is created without namespace handling, so names arrive with their prefix: "ows:Title"
// gives "Title", and "Title" stays as it is. The view points into expat's buffer and has to be
// copied before the callback returns.
std::string_view LocalName(const char* name) {
    std::string_view text(name);
    const std::size_t colon = text.rfind(':');
    return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string Trimmed(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && IsBlank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// The state of one reading, reached from expat's callbacks.
struct Reader {
    XML_Parser m_parser = nullptr;
    const XmlLimits* m_pLimits = nullptr;
    std::unique_ptr<XmlElement> m_root;
    // The path from the root to the innermost open element. These pointers own nothing; the
    // elements belong to m_root and to their parents' m_children.
    std::vector<XmlElement*> m_open;
    std::size_t m_nElements = 0;
    std::string m_strError;

    // Keeps only the first message. Expat may still make some callbacks after XML_StopParser,
    // which is why the handlers return early once m_strError is set.
    void Stop(std::string error) {
        if (m_strError.empty()) {
            m_strError =
                std::move(error) + " at line " + std::to_string(XML_GetCurrentLineNumber(m_parser));
        }
        XML_StopParser(m_parser, XML_FALSE);
    }

    static void OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
        Reader& r = *static_cast<Reader*>(data);
        if (!r.m_strError.empty()) {
            return;
        }
        // The path holds the ancestors of the new element, so with a limit of 64 the 64th level is
        // accepted and the 65th refused.
        if (r.m_open.size() >= r.m_pLimits->m_nMaxDepth) {
            r.Stop("elements nested deeper than " + std::to_string(r.m_pLimits->m_nMaxDepth));
            return;
        }
        if (++r.m_nElements > r.m_pLimits->m_nMaxElements) {
            r.Stop("more than " + std::to_string(r.m_pLimits->m_nMaxElements) + " elements");
            return;
        }
        auto element = std::make_unique<XmlElement>();
        element->m_strName = LocalName(name);
        // Expat passes names and values in turn, ended by a null: name at i, value at i + 1.
        for (std::size_t i = 0; attributes[i] != nullptr && attributes[i + 1] != nullptr; i += 2) {
            if (element->m_attributes.size() >= r.m_pLimits->m_nMaxAttributes) {
                r.Stop("an element with more than " +
                       std::to_string(r.m_pLimits->m_nMaxAttributes) + " attributes");
                return;
            }
            element->m_attributes.emplace_back(LocalName(attributes[i]), attributes[i + 1]);
        }
        // Taken before the move. The element keeps its address when its unique_ptr moves or the
        // parent's vector grows, so the pointer in m_open stays good.
        XmlElement* raw = element.get();
        if (r.m_open.empty()) {
            r.m_root = std::move(element);
        } else {
            r.m_open.back()->m_children.push_back(std::move(element));
        }
        r.m_open.push_back(raw);
    }

    static void OnEnd(void* data, const XML_Char*) {
        Reader& r = *static_cast<Reader*>(data);
        if (!r.m_strError.empty() || r.m_open.empty()) {
            return;
        }
        // Trimming waits for the end tag because expat may deliver one text in several pieces.
        // Text on both sides of a child is joined: "a<b/>c" gives "ac".
        r.m_open.back()->m_strText = Trimmed(r.m_open.back()->m_strText);
        r.m_open.pop_back();
    }

    static void OnText(void* data, const XML_Char* text, int length) {
        Reader& r = *static_cast<Reader*>(data);
        if (!r.m_strError.empty() || r.m_open.empty() || length <= 0) {
            return;
        }
        std::string& own = r.m_open.back()->m_strText;
        // Counts the piece before its leading blanks are dropped; text of exactly the limit still
        // passes.
        if (own.size() + static_cast<std::size_t>(length) > r.m_pLimits->m_nMaxText) {
            r.Stop("an element's text longer than " + std::to_string(r.m_pLimits->m_nMaxText) +
                   " bytes");
            return;
        }
        // Blank runs between child elements are left out as they come, so that an element
        // with many children keeps no indentation.
        if (own.empty()) {
            // Only blanks before the first other character are dropped here. Later ones are kept,
            // as they may separate words, and OnEnd removes those at the tail.
            int at = 0;
            while (at < length && IsBlank(text[at])) {
                ++at;
            }
            own.append(text + at, static_cast<std::size_t>(length - at));
            return;
        }
        own.append(text, static_cast<std::size_t>(length));
    }

    // Entities are the one way an XML document can make itself larger or reach outside;
    // capabilities documents have no need of them.
    static void OnEntity(void* data, const XML_Char* name, int, const XML_Char*, int,
                         const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
        // Needs no check of m_strError, since Stop leaves an earlier message alone.
        Reader& r = *static_cast<Reader*>(data);
        r.Stop(std::string("an entity declaration (") + name + ")");
    }
};

}  // namespace

// Gives "" for an absent attribute and for an empty one; HasAttribute tells them apart. When two
// prefixed names share a local name, the first in the document wins.
std::string XmlElement::Attribute(std::string_view name) const {
    for (const auto& [key, value] : m_attributes) {
        if (key == name) {
            return value;
        }
    }
    return "";
}

bool XmlElement::HasAttribute(std::string_view name) const {
    for (const auto& attribute : m_attributes) {
        if (attribute.first == name) {
            return true;
        }
    }
    return false;
}

// The pointer belongs to the tree and is good only as long as the tree lives.
const XmlElement* XmlElement::Child(std::string_view name) const {
    for (const auto& child : m_children) {
        if (child->m_strName == name) {
            return child.get();
        }
    }
    return nullptr;
}

std::string XmlElement::ChildText(std::string_view name) const {
    const XmlElement* child = Child(name);
    return child != nullptr ? child->m_strText : "";
}

std::vector<const XmlElement*> XmlElement::Children(std::string_view name) const {
    std::vector<const XmlElement*> found;
    for (const auto& child : m_children) {
        if (child->m_strName == name) {
            found.push_back(child.get());
        }
    }
    return found;
}

std::unique_ptr<XmlElement> ReadXmlTree(std::string_view document, std::string& error,
                                        const XmlLimits& limits) {
    if (document.size() > limits.m_nMaxBytes) {
        error = "the document is larger than " + std::to_string(limits.m_nMaxBytes >> 20) + " MiB";
        return nullptr;
    }
    Reader reader;
    reader.m_pLimits = &limits;
    reader.m_parser = XML_ParserCreate(nullptr);
    if (reader.m_parser == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    XML_Parser parser = reader.m_parser;
    XML_SetUserData(parser, &reader);
    XML_SetElementHandler(parser, &Reader::OnStart, &Reader::OnEnd);
    XML_SetCharacterDataHandler(parser, &Reader::OnText);
    XML_SetEntityDeclHandler(parser, &Reader::OnEntity);
    // No external DTD or parameter entity is ever read.
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // The size check above also keeps this cast in range: 16 MiB fits an int, and a raised limit
    // must stay within INT_MAX.
    const XML_Status status =
        XML_Parse(parser, document.data(), static_cast<int>(document.size()), XML_TRUE);
    // Asked first, because after Stop expat reports only that parsing was aborted, which would
    // hide the actual reason.
    if (!reader.m_strError.empty()) {
        error = "refused: " + reader.m_strError;
    } else if (status != XML_STATUS_OK) {
        error = std::string("not well-formed XML: ") + XML_ErrorString(XML_GetErrorCode(parser)) +
                " at line " + std::to_string(XML_GetCurrentLineNumber(parser));
    } else if (reader.m_root == nullptr) {
        error = "no element";
    }
    // Freed only now, since the messages above still ask the parser for its error and line.
    XML_ParserFree(parser);
    // The message doubles as the verdict, so `error` has to be empty when the caller passes it in.
    if (!error.empty()) {
        return nullptr;
    }
    // The root is a member of a local, which a plain return would try to copy, so the move is
    // spelled out.
    return std::move(reader.m_root);
}
