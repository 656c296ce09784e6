/*
 * Parses XML from memory with libxml2 and copies the element structure into plain Element values.
 * parse checks the raw bytes, lets the library build its document, checks that again and hands the
 * root to build, which recurses through the children with one shared element budget. Every
 * refusal, and every exception on the way, ends as nullopt in parse.
 */
#include "kernel/platform/xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

namespace dunax::pal::xml {

namespace {

struct DocFree {
    void operator()(xmlDoc* d) const noexcept { xmlFreeDoc(d); }
};

// Thrown by build at whatever depth; parse catches it, so a half-filled tree is never returned.
struct Refused {};

const char* text_of(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

void build(const xmlNode* n, Element* out, std::size_t* left) {
    // The budget covers the whole tree: with max_elements 2 the third element finds 0 and throws,
    // and with 0 the root itself is refused.
    if ((*left)-- == 0) throw Refused{};
    out->name = text_of(n->name);
    for (const xmlAttr* a = n->properties; a; a = a->next) {
        std::string v;
        for (const xmlNode* c = a->children; c; c = c->next) {
            if (c->type != XML_TEXT_NODE) throw Refused{};
            v += text_of(c->content);
        }
        out->attributes.emplace_back(text_of(a->name), std::move(v));
    }
    for (const xmlNode* c = n->children; c; c = c->next) {
        if (c->type == XML_ENTITY_REF_NODE || c->type == XML_ENTITY_NODE || c->type == XML_DTD_NODE)
            throw Refused{};
        if (c->type != XML_ELEMENT_NODE) continue;
        out->children.emplace_back();
        // The reference to back() stays valid because this vector grows again only after the
        // recursion has returned.
        build(c, &out->children.back(), left);
    }
}

}  // namespace

const std::string* Element::attribute(const char* n) const noexcept {
    for (const auto& [k, v] : attributes)
        if (k == n) return &v;
    return nullptr;
}

std::optional<Element> parse(const char* data, std::size_t size, std::size_t max_elements) noexcept {
    try {
        // xmlReadMemory takes the size as an int, so a larger one must be refused before the cast.
        if (!data || size == 0 || size > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
        const std::string_view doc(data, size);
        // A plain byte search, so these words inside a comment are refused too. A document in
        // UTF-16 would pass here, which is why the subsets are tested again after parsing.
        if (doc.find("<!DOCTYPE") != std::string_view::npos || doc.find("<!ENTITY") != std::string_view::npos)
            return std::nullopt;
        static std::once_flag once;
        std::call_once(once, [] { xmlInitParser(); });
        const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
        std::unique_ptr<xmlDoc, DocFree> d(xmlReadMemory(data, static_cast<int>(size), "document.xml", nullptr,
                                                         options));
        if (!d || d->intSubset || d->extSubset) return std::nullopt;
        const xmlNode* root = xmlDocGetRootElement(d.get());
        if (!root) return std::nullopt;
        Element e;
        std::size_t left = max_elements;
        build(root, &e, &left);
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace dunax::pal::xml
