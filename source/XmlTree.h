#pragma once
// A small element tree read from an XML document with firm limits, for capabilities documents
// (large, and hostile input like any answer of a server).
//
// Names are local names: a prefix ("ows:", "xlink:") is dropped, so that the readers match
// WMS 1.1.1 (no namespaces) and 1.3.0 or WMTS (namespaced) alike. The document may carry a
// DOCTYPE (WMS 1.1.1 names an external DTD), but nothing outside the document is ever read
// and any entity declaration refuses the document: no external entities, no entity expansion.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct XmlLimits {
    std::size_t m_nMaxBytes = 16u << 20;  // the document
    std::size_t m_nMaxDepth = 64;         // nested elements
    std::size_t m_nMaxElements = 400000;  // elements in all
    std::size_t m_nMaxText = 1u << 20;    // the text of one element
    std::size_t m_nMaxAttributes = 64;    // of one element
};

struct XmlElement {
    std::string m_strName;
    std::vector<std::pair<std::string, std::string>> m_attributes;
    std::string m_strText;  // the element's own text, trimmed
    std::vector<std::unique_ptr<XmlElement>> m_children;

    // The attribute of that local name, or "" when there is none.
    std::string Attribute(std::string_view name) const;
    bool HasAttribute(std::string_view name) const;
    // The first child of that local name, or null.
    const XmlElement* Child(std::string_view name) const;
    // The text of the first child of that local name, or "".
    std::string ChildText(std::string_view name) const;
    // Every child of that local name.
    std::vector<const XmlElement*> Children(std::string_view name) const;
};

// Reads `document`. The root, or null with `error` set (a message that says what was wrong
// and where).
std::unique_ptr<XmlElement> ReadXmlTree(std::string_view document, std::string& error,
                                        const XmlLimits& limits = XmlLimits{});
