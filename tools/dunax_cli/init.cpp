// dunax_cli init DIR [DEVICE SERVICE [PORT]]: a complete private
// environment in DIR, and an env file that points the library at it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "context.h"

namespace fs = std::filesystem;

namespace cli {

extern const char kInitUsage[] =
    "usage: dunax_cli init DIR [DEVICE SERVICE [PORT]]\n"
    "\n"
    "Writes a private environment into the directory DIR (created when\n"
    "missing): def/ with the error definition files of this installation and\n"
    "an empty logical devices file, log/, locks/, data/, a services file, a\n"
    "registry file, and the file env, which sets the variables for it:\n"
    "\n"
    "  . DIR/env\n"
    "\n"
    "With DEVICE and SERVICE, the logical device DEVICE is added on node\n"
    "localhost with the device server SERVICE, and SERVICE gets the TCP port\n"
    "PORT in the services file (default: a port free at the moment). Files\n"
    "that exist already are kept; a device or service already named in them\n"
    "is left as it is. Servers of this environment listen on 127.0.0.1 only.\n"
    "\n"
    "example:\n"
    "  dunax_cli init ~/plant REACTOR3 REACTOR3_SIM && . ~/plant/env\n";

namespace {

const char kDevicesTitle[] = "LogicalDeviceName Node DLGPService HistoryService\n";
const char kRegistry[] =
    "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DUNAX]\r\n";

// The names become blank-separated words of the devices and services files, so a blank or control
// character would split them, and service_port cuts a line at '#'. The unsigned char makes bytes
// above 0x7f compare as large values and be refused.
bool valid_name(const std::string& s) {
    if (s.empty() || s.size() >= DUNAX_NAME_LEN) return false;
    for (unsigned char c : s)
        if (c <= ' ' || c == '#' || c >= 0x7f) return false;
    return true;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A port on 127.0.0.1 nobody listened on a moment ago; 0 when none is found.
int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    // sin_port is still 0 from the initialisation, which lets the system choose a free port;
    // getsockname then tells which. The port is not reserved once the socket is closed, so another
    // process can take it before the server starts.
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// A value for a POSIX shell, in single quotes.
std::string shell_quote(const std::string& s) {
    std::string q = "'";
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: a'b becomes 'a'\''b'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// An existing path counts as success and is noted in kept, so a second run over the same directory
// goes through and keeps these files.
bool write_new(const std::string& path, const std::string& content, std::vector<std::string>* kept) {
    std::error_code ec;
    if (fs::exists(path, ec)) {
        kept->push_back(path);
        return true;
    }
    std::ofstream f(path, std::ios::binary);
    f << content;
    // Closing flushes the buffer, so the test after it also sees write errors, such as a full
    // disk, that the << did not show.
    f.close();
    if (!f) {
        std::fprintf(stderr, "dunax_cli: init: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

// True when a line of the file starts with word (without regard to case).
bool names(const std::string& path, const std::string& word) {
    std::ifstream f(path);
    std::string line;
    for (int n = 0; n < 1000000 && std::getline(f, line); ++n) {
        std::istringstream in(line);
        std::string first;
        // The whole first word has to match, so PLANT is not found in a line that starts with
        // PLANT2. A file that cannot be opened names nothing.
        if (in >> first && upper(first) == upper(word)) return true;
    }
    return false;
}

bool append(const std::string& path, const std::string& line) {
    std::ofstream f(path, std::ios::app | std::ios::binary);
    f << line;
    f.close();
    if (!f) std::fprintf(stderr, "dunax_cli: init: cannot write %s\n", path.c_str());
    return static_cast<bool>(f);
}

// The installation's definitions directory: the default of the library,
// whatever DUNAXDEF says now.
std::string installed_definitions() {
    const char* old = std::getenv("DUNAXDEF");
    // The value is copied because the pointer from getenv may no longer hold once the environment
    // changes; after this, old serves only to tell whether the variable was set.
    const std::string saved = old ? old : "";
    ::unsetenv("DUNAXDEF");
    std::string dir = setting("DUNAXDEF");
    // Put back so that later lookups in this process see the caller's value again; a variable that
    // was set but empty is restored as well.
    if (old) ::setenv("DUNAXDEF", saved.c_str(), 1);
    return dir;
}

// The names a list file gives, each a plain file name.
std::vector<std::string> listed(const std::string& list) {
    std::vector<std::string> out;
    std::ifstream f(list);
    std::string line;
    for (int n = 0; n < 10000 && std::getline(f, line); ++n) {
        while (!line.empty() && static_cast<unsigned char>(line.back()) <= ' ') line.pop_back();
        size_t b = 0;
        while (b < line.size() && static_cast<unsigned char>(line[b]) <= ' ') ++b;
        line.erase(0, b);
        // The names are appended to the source and target directories, so one with a slash, or a
        // dot name, could lead outside them. The trimming above also removes the carriage return
        // of CRLF files.
        if (line.empty() || line.find('/') != std::string::npos || line == "." || line == "..") continue;
        out.push_back(line);
    }
    return out;
}

}  // namespace

// Arguments are checked in full before the first directory is made. Then come the directories, the
// definition files, the three base files, the device and service lines and last the env file. A
// failure on the way ends with kExitFailed and leaves what was already written; the command can be
// run again on the same directory.
int run_init(const Options& opt, const std::vector<std::string>& args) {
    // Two arguments would be a device without its service.
    if (args.empty() || args.size() == 2 || args.size() > 4) {
        std::fputs(kInitUsage, stderr);
        return kExitUsage;
    }
    std::string device, service;
    int port = 0;
    if (args.size() >= 3) {
        device = args[1];
        service = args[2];
        if (!valid_name(device) || !valid_name(service)) {
            std::fprintf(stderr, "dunax_cli: init: device and service names have 1 to 31 characters "
                                 "without blanks\n");
            return kExitUsage;
        }
        if (args.size() == 4) {
            const std::string& p = args[3];
            // The tests run left to right, so stoi sees one to five digits and can neither throw
            // nor overflow.
            if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(p) < 1 || std::stoi(p) > 65535) {
                std::fprintf(stderr, "dunax_cli: init: %s is not a TCP port (1 to 65535)\n", p.c_str());
                return kExitUsage;
            }
            port = std::stoi(p);
        }
    }

    std::error_code ec;
    // The paths end up in the env file, which has to work from any current directory, so a
    // relative DIR is made absolute.
    const fs::path root = fs::absolute(args[0], ec);
    if (ec) {
        std::fprintf(stderr, "dunax_cli: init: %s: %s\n", args[0].c_str(), ec.message().c_str());
        return kExitFailed;
    }
    const std::string dir = root.lexically_normal().string();
    const std::string def = dir + "/def/";
    for (const char* sub : {"def", "log", "locks", "data"}) {
        // A directory that is already there is no error here.
        fs::create_directories(dir + "/" + sub, ec);
        if (ec) {
            std::fprintf(stderr, "dunax_cli: init: cannot create %s/%s: %s\n", dir.c_str(), sub,
                         ec.message().c_str());
            return kExitFailed;
        }
    }

    // The error definition files of the installation.
    const std::string source = installed_definitions();
    const std::string kernel_list = source + "dunax_k_errors.def";
    if (!fs::exists(kernel_list, ec)) {
        std::fprintf(stderr,
                     "dunax_cli: init: the error definition files are not in %s (no %s); is the "
                     "library installed?\n",
                     source.c_str(), kernel_list.c_str());
        return kExitFailed;
    }
    // When DIR/def is the installation's own directory, each file would be copied onto itself,
    // which copy_file reports as an error. weakly_canonical resolves links, so two spellings of
    // one directory compare equal.
    if (fs::weakly_canonical(source, ec) != fs::weakly_canonical(def, ec)) {
        // Both lists are copied themselves, together with each file they name. A list that is
        // absent adds no names, and absent files are skipped below.
        std::vector<std::string> files = {"dunax_k_errors.def", "dunax_errors.def"};
        for (const char* list : {"dunax_k_errors.def", "dunax_errors.def"})
            for (const std::string& n : listed(source + list)) files.push_back(n);
        for (const std::string& n : files) {
            if (!fs::exists(source + n, ec)) continue;
            // Overwriting lets a name that occurs in both lists be copied twice, and it refreshes
            // the definitions on a repeated run, unlike the files made by write_new.
            fs::copy_file(source + n, def + n, fs::copy_options::overwrite_existing, ec);
            if (ec) {
                std::fprintf(stderr, "dunax_cli: init: cannot copy %s%s to %s: %s\n", source.c_str(),
                             n.c_str(), def.c_str(), ec.message().c_str());
                return kExitFailed;
            }
        }
    }

    std::vector<std::string> kept;
    const std::string devices = def + "dunax_logical_devices.def";
    const std::string services = dir + "/services";
    const std::string registry = dir + "/registry.reg";
    // The && chain stops at the first file that cannot be written.
    bool ok = write_new(devices, kDevicesTitle, &kept) &&
              write_new(services, "# services of this environment: NAME PORT/tcp\n", &kept) &&
              write_new(registry, kRegistry, &kept);
    if (ok && !device.empty()) {
        // The device and the service are checked separately, so a new device can use a service
        // that is already listed, whose line and port then stay as they are.
        if (!names(devices, device))
            ok = append(devices, device + " localhost " + service + "\n");
        if (ok && !names(services, service)) {
            // A port is searched for only when a line is about to be written and none was given.
            if (port == 0) port = free_port();
            if (port == 0) {
                std::fprintf(stderr, "dunax_cli: init: no free TCP port found on 127.0.0.1\n");
                return kExitFailed;
            }
            ok = append(services, service + "\t" + std::to_string(port) + "/tcp\n");
        }
    }
    // The directory values end in a slash because file names are appended to them directly, as
    // logical_devices_file does. Paths are quoted so that blanks or quotes in DIR survive the
    // shell.
    const std::string env =
        "# The private dunax environment in " + dir + ": . " + shell_quote(dir + "/env") + "\n" +
        "export DUNAXDEF=" + shell_quote(def) + "\n" +
        "export DUNAXLOG=" + shell_quote(dir + "/log/") + "\n" +
        "export DUNAXDATA=" + shell_quote(dir + "/data/") + "\n" +
        "export DUNAX_REGISTRY_FILE=" + shell_quote(registry) + "\n" +
        "export DUNAX_LOCK_DIR=" + shell_quote(dir + "/locks/") + "\n" +
        "export DUNAX_SERVICES_FILE=" + shell_quote(services) + "\n" +
        "export DUNAX_LISTEN_ADDRESS=127.0.0.1\n";
    // Written last, so a new env file appears only once the files it points to are in place.
    ok = ok && write_new(dir + "/env", env, &kept);
    if (!ok) return kExitFailed;
    for (const std::string& k : kept) std::printf("kept %s as it was\n", k.c_str());
    std::printf("a private environment is in %s; use it with:\n  . %s\n", dir.c_str(),
                shell_quote(dir + "/env").c_str());
    // port is still 0 when none was given and the service was already listed; the message then
    // refers to the services file.
    if (!device.empty())
        std::printf("device %s: node localhost, service %s, port %s\n", device.c_str(),
                    service.c_str(), port ? std::to_string(port).c_str() : "(as the services file says)");
    return kExitOk;
}

}  // namespace cli
