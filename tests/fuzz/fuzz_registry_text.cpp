// The registry file's text format: any bytes parse, and a rewrite keeps
// what was read. The model of the input is written out and read back; the
// second model must hold the same header, the same keys in the same order
// and, in each, the same values (name, type and what the registry's reads
// return for it) and the same lines kept verbatim.
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "kernel/platform/registry_text.h"

namespace reg = dunax::pal::reg;

namespace {

// Texts the file's UTF-16 form (hex(1)) cannot hold: one with a NUL, or one
// with a control character (so written as hex(1)) that is not plain ASCII.
bool text_survives(const std::string& s) {
    bool control = false, high = false;
    for (unsigned char c : s) {
        if (c == 0) return false;
        control = control || c < 0x20;
        high = high || c >= 0x80;
    }
    return !(control && high);
}

void same_value(const reg::Value& a, const reg::Value& b) {
    if (a.raw != b.raw) dunax::fuzz::broken("a line changed between raw and value");
    if (a.raw) {
        if (a.text != b.text) dunax::fuzz::broken("a line kept verbatim changed");
        return;
    }
    if (a.name != b.name) dunax::fuzz::broken("a value name changed");
    if (a.type != b.type) dunax::fuzz::broken("a value type changed");
    if (a.type == reg::kSz) {
        if (text_survives(a.text) && a.text != b.text) dunax::fuzz::broken("a text value changed");
    } else if (a.type == reg::kDword) {
        if (a.dword != b.dword) dunax::fuzz::broken("a dword value changed");
    } else if (a.data != b.data) {
        dunax::fuzz::broken("a binary value changed");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > dunax::fuzz::kMaxInput) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const reg::Model first = reg::parse(bytes);
    const std::string text = reg::serialize(first);
    const reg::Model second = reg::parse(text);

    if (first.header != second.header) dunax::fuzz::broken("the header line changed");
    if (first.keys.size() != second.keys.size()) dunax::fuzz::broken("keys were lost or added");
    for (std::size_t k = 0; k < first.keys.size(); ++k) {
        const reg::Key& a = first.keys[k];
        const reg::Key& b = second.keys[k];
        if (a.name != b.name) dunax::fuzz::broken("a key name changed");
        if (a.values.size() != b.values.size()) dunax::fuzz::broken("values were lost or added");
        for (std::size_t v = 0; v < a.values.size(); ++v) same_value(a.values[v], b.values[v]);
    }
    return 0;
}
