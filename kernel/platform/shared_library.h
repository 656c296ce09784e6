// Shared libraries loaded at run time: plug-ins and the libraries of other
// products that a subsystem talks to through their entry points.
//
// Contract:
//  - Only absolute paths are opened. A relative path or a bare file name
//    would be looked for in the working directory or along the loader's
//    search path, which whoever starts the process controls; such paths are
//    refused without looking at the file system.
//  - A library that others (neither its owner nor its group) may write, or
//    whose folder they may write (as named, or after links are followed),
//    is refused: they could put their own code into the process.
//  - All symbols of the library are bound at open, so a library that lacks
//    one fails to open instead of failing later inside a call.
//  - A library, once open, stays loaded until the process ends: there is no
//    close, so an entry point or a pointer into the library's data stays
//    valid for as long as anyone holds it. Opening the same library again
//    gives the same handle.
//  - Failures come back as the loader's own text (naming the file or the
//    entry point), for the caller to report.
//  - Thread-safe.
#pragma once

#include <string>

namespace dunax::pal {

class SharedLibrary;

// Opens the library at path; null with *error set on failure (error may be
// null).
SharedLibrary* library_open(const std::string& path, std::string* error) noexcept;

// The address of the entry point (or data symbol) name of lib; null with
// *error set when the library has none by that name.
void* library_entry(SharedLibrary* lib, const char* name, std::string* error) noexcept;

// library_entry() as a function pointer, e.g.
//   auto* f = library_function<int(int)>(lib, "plugin_start", &error);
template <class Fn>
Fn* library_function(SharedLibrary* lib, const char* name, std::string* error) noexcept {
    return reinterpret_cast<Fn*>(library_entry(lib, name, error));
}

// The path lib was opened with.
const std::string& library_path(const SharedLibrary* lib) noexcept;

}  // namespace dunax::pal
