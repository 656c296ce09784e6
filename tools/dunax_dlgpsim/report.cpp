/*
 * Turns a status block into words for the user. One function prints the block to standard error;
 * the other scans the services file for the service and returns a phrase about its port. The block
 * affects that phrase only once a port was found, because an unreadable file or an absent service
 * returns first.
 */
#include "report.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace dlgpsim {

namespace {

// Takes null as empty and strips only line ends, so blanks and inner line breaks stay.
std::string trimmed(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.front() == '\n' || s.front() == '\r')) s.erase(s.begin());
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

bool same_text(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The tcp port of service in the services file; 0 when absent.
int port_of(const std::string& file, const std::string& service, bool* readable) {
    std::ifstream f(file);
    *readable = static_cast<bool>(f);
    std::string line;
    for (int n = 0; f && n < 1000000 && std::getline(f, line); ++n) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream in(line);
        std::vector<std::string> w;
        for (std::string x; in >> x;) w.push_back(x);
        if (w.size() < 2) continue;
        const auto slash = w[1].find('/');
        // The second word must read port/protocol: "5000/tcp" splits at the slash into "5000" and
        // "tcp".
        if (slash == std::string::npos || !same_text(w[1].substr(slash + 1), "tcp")) continue;
        bool match = same_text(w[0], service);
        // Words from the third on count as further names of the same service.
        for (size_t i = 2; i < w.size() && !match; ++i) match = same_text(w[i], service);
        const std::string num = w[1].substr(0, slash);
        // Digits only and at most five keep std::stoi from throwing; 99999 still gets through and
        // fails the range check below, so the scan goes on.
        if (!match || num.empty() || num.size() > 5 || num.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const int p = std::stoi(num);
        if (p >= 1 && p <= 65535) return p;
    }
    return 0;
}

}  // namespace

void print_failure(const std::string& what, const DUNAX_ERRBLK& blk) {
    char* text = nullptr;
    DUNAX_ERRBLK st;
    DUNAX_SERVER_FMTBLK("dunax_dlgpsim", &blk, &text, &st);
    std::fprintf(stderr, "dunax_dlgpsim: %s failed:\n", what.c_str());
    // Without formatted text, the raw (facility, code) pairs are printed up to the first code of
    // -1.
    if (text && *text) {
        std::fprintf(stderr, "%s\n", trimmed(text).c_str());
    } else {
        for (int i = 0; i < DUNAX_ERRBLK_ENTRIES && blk.code[i] != -1; ++i)
            std::fprintf(stderr, "(%d, %d)\n", blk.facility[i], blk.code[i]);
    }
}

std::string start_context(const std::string& service, const DUNAX_ERRBLK& blk) {
    char file[4096];
    DUNAX_ERRBLK st;
    if (DUNAX_CLIENT_GET_SETTING("DUNAX_SERVICES_FILE", file, sizeof file, nullptr, &st) < 0)
        file[0] = '\0';
    bool readable = false;
    const int port = port_of(file, service, &readable);
    // Tested before the port, which is 0 in this case too.
    if (!readable) return "the services file " + std::string(file) + " cannot be read";
    if (port == 0) return "service " + service + " is not in the services file " + file;
    std::string s = "service " + service + " has port " + std::to_string(port) + " in " + file;
    for (int i = 0; i < DUNAX_ERRBLK_ENTRIES && blk.code[i] != -1; ++i)
        if (blk.facility[i] == 1 && blk.code[i] == EADDRINUSE)
            s += "; port " + std::to_string(port) + " is in use by another program";
    return s;
}

}  // namespace dlgpsim
