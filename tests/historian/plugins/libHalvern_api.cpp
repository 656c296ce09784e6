// The test historian's record loader. The record file has one entry a line:
//   DEF <definition> <field>,<field>,...
//   REC <record> <definition>
// and goes into the store of libTorvik.so beside this file.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>

#include "dunax/dunax_historian.h"

namespace {
// The address of this object lies inside this library, so dladdr on it gives the file the library
// was loaded from.
int anchor;
}

// Gives 0 once the file is read through, -1 when the store cannot be reached, -2 when the record
// file does not open and -4 at the first entry the store refuses. Entries before that one stay in
// the store, and no log is written.
extern "C" __attribute__((visibility("default"))) int32_t HVAPI_RecordLoader(const char* record_file,
                                                                            const char* log_file) {
    Dl_info info{};
    if (!dladdr(&anchor, &info) || !info.dli_fname) return -1;
    std::string dir(info.dli_fname);
    dir = dir.substr(0, dir.rfind('/') + 1);
    // RTLD_NOLOAD only finds a library that is already loaded, so the entries go into the store in
    // use and never into a fresh one.
    void* torvik = dlopen((dir + "libTorvik.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!torvik) return -1;
    auto* define = reinterpret_cast<int32_t (*)(const char*, const char*)>(dlsym(torvik, "HVTEST_Define"));
    auto* create = reinterpret_cast<int32_t (*)(const char*, const char*)>(dlsym(torvik, "HVTEST_Create"));
    if (!define || !create) return -1;
    std::ifstream in(record_file ? record_file : "");
    if (!in) return -2;
    int lines = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string kind, a, b;
        ss >> kind >> a >> b;
        if (kind == "DEF" && define(a.c_str(), b.c_str()) < 0) return -4;
        // The file names the record first, HVTEST_Create the definition first, hence b before a.
        if (kind == "REC" && create(b.c_str(), a.c_str()) < 0) return -4;
        ++lines;
    }
    if (std::FILE* f = std::fopen(log_file ? log_file : "", "w")) {
        std::fprintf(f, "loaded %d lines from %s\n", lines, record_file);
        std::fclose(f);
    }
    return 0;
}

static_assert(std::is_same_v<decltype(&HVAPI_RecordLoader), DUNAX_HVAPI_RecordLoader_fn>);
