// The library's own error texts, compiled in from the code lists that the
// error definition files are generated from. They stand in for a facility
// or code the loaded files do not give, so the library's own codes always
// format with their text, even when no definition file was found.
#pragma once

#include <cstdint>

namespace dunax::errtext {

// The facility name, identifier and text of (facility, code) among the
// library's own codes; false when it is not one of them.
bool builtin_lookup(int32_t facility, int32_t code, const char** facility_name,
                    const char** identifier, const char** text) noexcept;

}  // namespace dunax::errtext
