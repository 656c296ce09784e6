/*
 * Expands the facility and code lists into two constant tables and searches them in turn, first
 * for the facility number, then for the pair of facility and code. Both searches are linear, and
 * as the tables can't change, threads may look up at the same time without a lock.
 */
#include "kernel/foundation/builtin_texts.h"

namespace dunax::errtext {

namespace {

struct BuiltinFacility {
    int32_t number;
    const char* name;
};

constexpr BuiltinFacility kFacilities[] = {
#define DX_FACILITY(num, name) {num, #name},
#include "kernel/facilities.inc"
#undef DX_FACILITY
};

struct BuiltinCode {
    int32_t facility;
    int32_t code;
    const char* identifier;
    const char* text;
};

// In list order; the first entry of a pair wins, as in the generated files.
constexpr BuiltinCode kCodes[] = {
#define DX_CODE(fac, num, ident, text) {fac, num, #ident, text},
#include "kernel/codes.inc"
#undef DX_CODE
};

}  // namespace

bool builtin_lookup(int32_t facility, int32_t code, const char** facility_name,
                    const char** identifier, const char** text) noexcept {
    const char* name = nullptr;
    for (const auto& f : kFacilities)
        if (f.number == facility) {
            name = f.name;
            break;
        }
    if (!name) return false;
    for (const auto& c : kCodes) {
        if (c.facility != facility || c.code != code) continue;
        *facility_name = name;
        *identifier = c.identifier;
        *text = c.text;
        return true;
    }
    // A known facility with an unknown code ends here: the outputs are written only on a full
    // match.
    return false;
}

}  // namespace dunax::errtext
