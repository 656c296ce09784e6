#include "kernel/foundation/node_name.h"

#include <cstdarg>
#include <cstdint>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "dunax/dunax_server.h"
#include "kernel/foundation/diag_hooks.h"
#include "kernel/foundation/directories.h"
#include "kernel/platform/host.h"

namespace dunax::node {

namespace {

// Diagnostics entries of the node name determination ("SOCKET" records).
enum : int32_t {
    kNoteHostName = 1021,
    kNoteClusterEnv = 1022,
    kNoteClusterName = 1023,
    kNoteFileEmpty = 1024,
    kNoteFile = 1025,
    kNoteSocketStart = 1026,
    kNoteTooLong = 1027,
};

// What the node name determination did goes to the diagnostics as "SOCKET"
// records.
constexpr const char* kSocketCategory = "SOCKET";

// The cluster check: true when this node belongs to a failover cluster,
// with the cluster's name in *name. Process launching owns that check
// (installation lookups); until it exists no node is in a cluster.
bool in_cluster(std::string* name) {
    (void)name;
    return false;
}

std::mutex g_mu;
std::string g_cached;  // upper case, 1 to 31 characters, once found
std::atomic<bool> g_from_host{false};

void upper(std::string& s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

// The first line of the node name file, without its line end and without
// blanks around it. False when the file does not exist or names nothing.
bool name_from_file(std::string* out) {
    std::string dir = dirs::def_dir();
    if (dir.empty()) return false;
    std::string path = dir + kNodeNameFile;
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    std::string line;
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '\n') {
        line += static_cast<char>(c);
        if (line.size() > 1024) break;  // far longer than any name: the length check refuses it
    }
    std::fclose(f);
    std::size_t b = 0, e = line.size();
    while (b < e && static_cast<unsigned char>(line[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(line[e - 1]) <= ' ') --e;
    if (b == e) {
        diag_hooks::record(kSocketCategory, kNoteFileEmpty, "DUNAX_GETHOSTNAME: file %s is empty! Please delete or fill\n",
             path.c_str());
        return false;
    }
    *out = line.substr(b, e - b);
    std::string shown = *out;
    upper(shown);
    diag_hooks::record(kSocketCategory, kNoteFile, "DUNAX_GETHOSTNAME: Using nodename in file %s: %s\n", path.c_str(),
         shown.c_str());
    return true;
}

// Determines the name afresh; empty when none can be found.
std::string determine() {
    // The socket library of this platform needs no start-up (the
    // kNoteSocketStart entry has nothing to report).
    std::string name;
    g_from_host.store(false);
    if (name_from_file(&name)) return name;
    std::string cluster;
    if (in_cluster(&cluster)) {
        const char* env = std::getenv("_CLUSTER_NETWORK_NAME_");
        if (env && *env) {
            diag_hooks::record(kSocketCategory, kNoteClusterEnv, "DUNAX_GETHOSTNAME: Using cluster nodename %s\n", env);
            return env;
        }
        diag_hooks::record(kSocketCategory, kNoteClusterName,
             "DUNAX_GETHOSTNAME failed to translate _CLUSTER_NETWORK_NAME_: Using cluster "
             "nodename from isNodeInCluster %s\n",
             cluster.c_str());
        return cluster;
    }
    int err = 0;
    int ret = pal::host_name(&name, &err);
    g_from_host.store(ret == 0);
    diag_hooks::record(kSocketCategory, kNoteHostName, "DUNAX_GETHOSTNAME: Using gethostname %s ret=%d\n", name.c_str(), ret);
    return ret == 0 ? name : std::string();
}

}  // namespace

int node_name(char* buf, std::size_t len) noexcept {
    try {
        std::string name;
        {
            std::lock_guard lk(g_mu);
            name = g_cached;
        }
        if (name.empty()) {
            // Determined without the lock held: its notes may write records.
            name = determine();
            if (name.empty()) return -1;
            if (name.size() > kMaxNodeName) {
                diag_hooks::record(kSocketCategory, kNoteTooLong,
                     "DUNAX_GETHOSTNAME ERROR_INSUFFICIENT_BUFFER Length of [%s] > buffer length %d\n",
                     name.c_str(), static_cast<int>(len));
                return -1;
            }
            upper(name);
            std::lock_guard lk(g_mu);
            if (g_cached.empty()) g_cached = name;  // the first thread's name is kept
            name = g_cached;
        }
        // The name and its NUL must fit.
        if (!buf || name.size() + 1 > len) {
            diag_hooks::record(kSocketCategory, kNoteTooLong,
                 "DUNAX_GETHOSTNAME ERROR_INSUFFICIENT_BUFFER Length of [%s] > buffer length %d\n",
                 name.c_str(), static_cast<int>(len));
            return -1;
        }
        std::memcpy(buf, name.c_str(), name.size() + 1);
        return 0;
    } catch (...) {
        return -1;
    }
}

std::string node_name() noexcept {
    char buf[kMaxNodeName + 1];
    if (node_name(buf, sizeof buf) != 0) return std::string();
    try {
        return std::string(buf);
    } catch (...) {
        return std::string();
    }
}

bool name_is_host_name() noexcept { return g_from_host.load(); }

void testing_reset_node_name() noexcept {
    std::lock_guard lk(g_mu);
    g_cached.clear();
}

}  // namespace dunax::node
