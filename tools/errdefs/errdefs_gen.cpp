// Writes the library's error definition files from the code lists.
//
//   dunax_errdefs <output directory> [further definition file ...]
//
// One file per facility of kernel/facilities.inc, "dunax_<name>.def":
//
//     FACILITY KERNEL,8
//     IDENTIFIER,code,text
//     ...
//
// with the codes of kernel/codes.inc in ascending order, then the list file
// "dunax_k_errors.def" that names them and "dunax_errors.def", the list of
// further facilities: the definition files of the tools' own codes given
// on the command line, copied beside the library's (a file whose FACILITY
// line is missing, or names a number the library's facilities or an
// earlier further file already have, is refused). Problems in the lists
// (texts the loader would cut, a pair declared twice, a code of an unknown
// facility) are reported on standard error; the files are written anyway,
// and the library's tests fail on the same problems.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kernel/foundation/code_table.h"

namespace {

using dunax::err::CodeDef;
using dunax::err::kCodeTable;
using dunax::err::kFacilityTable;

// What the loader keeps of a line and of each field.
constexpr std::size_t kMaxLine = 255;
constexpr std::size_t kMaxField = 128;
constexpr std::size_t kMaxMessages = 512;

std::string file_name(const char* facility) {
    std::string n = "dunax_";
    for (const char* p = facility; *p; ++p)
        n += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return n + ".def";
}

bool write_file(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    f.close();
    if (!f) {
        std::cerr << "dunax_errdefs: cannot write " << path << "\n";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: dunax_errdefs <output directory> [further definition file ...]\n";
        return 2;
    }
    std::string dir = argv[1];
    if (!dir.empty() && dir.back() != '/') dir += '/';

    std::set<int> known;
    for (const auto& f : kFacilityTable) known.insert(f.number);
    std::set<std::pair<int, int>> seen;
    for (const auto& c : kCodeTable) {
        if (!known.count(c.facility))
            std::cerr << "dunax_errdefs: warning: " << c.identifier << " has facility "
                      << c.facility << ", which has no definition file\n";
        if (!seen.insert({c.facility, c.code}).second)
            std::cerr << "dunax_errdefs: warning: (" << c.facility << ", " << c.code
                      << ") is declared more than once; " << c.identifier << " is shadowed\n";
        if (std::strlen(c.identifier) > kMaxField || std::strlen(c.text) > kMaxField)
            std::cerr << "dunax_errdefs: warning: " << c.identifier
                      << ": identifier or text longer than " << kMaxField << " characters\n";
        if (std::strpbrk(c.text, "\r\n"))
            std::cerr << "dunax_errdefs: warning: " << c.identifier << ": text spans lines\n";
    }

    std::string list;
    bool ok = true;
    for (const auto& f : kFacilityTable) {
        std::vector<const CodeDef*> codes;
        for (const auto& c : kCodeTable)
            if (c.facility == f.number) codes.push_back(&c);
        std::stable_sort(codes.begin(), codes.end(),
                         [](const CodeDef* a, const CodeDef* b) { return a->code < b->code; });
        if (codes.size() > kMaxMessages)
            std::cerr << "dunax_errdefs: warning: facility " << f.name << " has more than "
                      << kMaxMessages << " codes\n";
        std::string content = "FACILITY " + std::string(f.name) + "," + std::to_string(f.number) + "\n";
        for (const CodeDef* c : codes) {
            std::string line = std::string(c->identifier) + "," + std::to_string(c->code) + "," + c->text;
            if (line.size() > kMaxLine)
                std::cerr << "dunax_errdefs: warning: " << c->identifier << ": line longer than "
                          << kMaxLine << " characters\n";
            content += line + "\n";
        }
        const std::string name = file_name(f.name);
        ok = write_file(dir + name, content) && ok;
        list += name + "\n";
    }
    std::string further;
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        int number = 0;
        char name[kMaxField + 1] = {};
        if (!in.good() && !in.eof()) {
            std::cerr << "dunax_errdefs: cannot read " << argv[i] << "\n";
            ok = false;
            continue;
        }
        if (std::sscanf(content.c_str(), " FACILITY %128[^, \t\r\n],%d", name, &number) != 2) {
            std::cerr << "dunax_errdefs: " << argv[i] << " does not start with a FACILITY line\n";
            ok = false;
            continue;
        }
        if (!known.insert(number).second) {
            std::cerr << "dunax_errdefs: " << argv[i] << " declares facility " << number
                      << ", which already has a definition file\n";
            ok = false;
            continue;
        }
        std::string base = argv[i];
        base = base.substr(base.find_last_of('/') + 1);
        ok = write_file(dir + base, content) && ok;
        further += base + "\n";
    }
    ok = write_file(dir + "dunax_errors.def", further) && ok;
    // The list last: its time stamp tells the build that every file is there.
    ok = write_file(dir + "dunax_k_errors.def", list) && ok;
    return ok ? 0 : 1;
}
