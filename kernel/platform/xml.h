// Reading small XML documents from untrusted peers into a plain tree.
//
// Contract:
//  - parse reads the document in [data, data + size) with the system's XML
//    library: no network access, no DTD loading, no entity substitution,
//    and a document that holds a document type declaration (so could
//    declare entities) or an entity reference is refused. Parser messages
//    never reach the standard error stream.
//  - At most max_elements elements are kept; a document with more is
//    refused. Nesting is limited by the library's default depth.
//  - The tree holds elements only: their names, their attributes in order,
//    and their child elements; text, comments and processing instructions
//    are dropped.
//  - nullopt when the document is refused or not well formed.
//  - Thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dunax::pal::xml {

struct Element {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<Element> children;

    // The first attribute of that name, or null.
    const std::string* attribute(const char* n) const noexcept;
};

std::optional<Element> parse(const char* data, std::size_t size, std::size_t max_elements) noexcept;

}  // namespace dunax::pal::xml
