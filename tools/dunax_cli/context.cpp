/*
 * Turns a device name into the facts a failure message needs. A setting gives the path of a file,
 * the device's record gives its node and service, and the services file gives the port of that
 * service. device_context runs these steps in that order and stops at the first one that leaves
 * nothing to look up. Nothing is cached, so each call reads the settings and files anew.
 */
#include "context.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

namespace cli {

namespace {

// The cast to unsigned char is needed because toupper is undefined for negative char values.
bool same_text(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

std::string setting(const char* name, bool* from_variable) {
    char value[4096];
    int32_t from = 0;
    DUNAX_ERRBLK blk;
    // A failed lookup gives an empty string, not an error, so callers see it as a path that cannot
    // be opened.
    if (DUNAX_CLIENT_GET_SETTING(name, value, sizeof value, &from, &blk) < 0) value[0] = '\0';
    if (from_variable) *from_variable = from == 1;
    return value;
}

// The name is appended without a separator, so the value of DUNAXDEF has to end in a slash.
std::string logical_devices_file() { return setting("DUNAXDEF") + "dunax_logical_devices.def"; }

int service_port(const std::string& service, bool* readable) {
    std::ifstream f(setting("DUNAX_SERVICES_FILE"));
    if (readable) *readable = static_cast<bool>(f);
    std::string line;
    for (int n = 0; f && n < 1000000 && std::getline(f, line); ++n) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        if (words.size() < 2) continue;
        const auto slash = words[1].find('/');
        if (slash == std::string::npos || !same_text(words[1].substr(slash + 1), "tcp")) continue;
        // Words after the port are aliases: "SIM 4711/tcp PLANT" gives 4711 for both sim and
        // plant.
        bool match = same_text(words[0], service);
        for (size_t i = 2; i < words.size() && !match; ++i) match = same_text(words[i], service);
        if (!match) continue;
        const std::string num = words[1].substr(0, slash);
        // Five digits at most keep stoi from overflowing; 99999 passes here and fails the range
        // test below. A rejected line does not end the search, so a later one can still match.
        if (num.empty() || num.size() > 5 || num.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const int port = std::stoi(num);
        if (port >= 1 && port <= 65535) return port;
    }
    return 0;
}

DeviceInfo find_device(const std::string& device) {
    DeviceInfo d;
    char node[DUNAX_NAME_LEN + 1] = {}, service[DUNAX_NAME_LEN + 1] = {}, history[DUNAX_NAME_LEN + 1] = {};
    DUNAX_ERRBLK blk;
    DUNAX_CLIENT_VIEW_DEVICE(device.c_str(), node, service, history, &blk);
    if (blk.code[0] > 0) return d;
    d.found = true;
    d.node = node;
    d.service = service;
    d.history = history;
    return d;
}

std::string device_context(const std::string& device) {
    const std::string file = logical_devices_file();
    // Tested first, since find_device reports every failure as not found.
    if (!std::ifstream(file)) return "the logical devices file " + file + " cannot be read";
    const DeviceInfo d = find_device(device);
    if (!d.found) return "device " + device + " is not in " + file;
    std::string s = "device " + device + ": node " + d.node + ", service " + d.service;
    bool readable = false;
    const int port = service_port(d.service, &readable);
    const std::string services = setting("DUNAX_SERVICES_FILE");
    if (!readable)
        s += " (the services file " + services + " cannot be read)";
    else if (port == 0)
        s += " (not in the services file " + services + ")";
    else
        s += " (port " + std::to_string(port) + " in " + services + ")";
    return s;
}

}  // namespace cli
