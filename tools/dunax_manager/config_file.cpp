/*
 * Loads and saves the node configuration as lines of text in sections. load() finds each key in a
 * table for the current section, and the setter there parses the value into a local configuration,
 * which reaches the caller only when the whole file was good. save() writes the same keys and
 * hands the text to write_private_file(), which puts it in place by a rename. A new key needs an
 * entry in its table and a line in save(): without the first it is refused on loading, without the
 * second it is lost on saving.
 */
#include "config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace manager {

namespace {

// The reverse of unquote(). Line breaks must be escaped because load() reads line by line and
// would see a raw one as the end of the value. The text a\b is written as "a\\b".
std::string quote(const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
        switch (c) {
        case '"': q += "\\\""; break;
        case '\\': q += "\\\\"; break;
        case '\n': q += "\\n"; break;
        case '\r': q += "\\r"; break;
        case '\t': q += "\\t"; break;
        default: q += c;
        }
    }
    return q + "\"";
}

// Sets out only on success. A bare quote inside the text or an unknown escape is refused rather
// than passed through.
bool unquote(const std::string& v, std::string* out) {
    // The length test matters for a lone quote character, which is both front and back.
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return false;
    std::string s;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
        char c = v[i];
        if (c == '"') return false;
        if (c != '\\') {
            s += c;
            continue;
        }
        // Refuses a backslash that would escape the closing quote. For the four characters "a\"
        // the backslash is at 2, and i becomes 3, the index of that last quote.
        if (++i >= v.size() - 1) return false;
        switch (v[i]) {
        case '"': s += '"'; break;
        case '\\': s += '\\'; break;
        case 'n': s += '\n'; break;
        case 'r': s += '\r'; break;
        case 't': s += '\t'; break;
        default: return false;
        }
    }
    *out = s;
    return true;
}

// The whole value must be a decimal number: 12 passes, 12x does not. errno is cleared first
// because strtol sets it on overflow but does not reset it. The explicit range test is needed
// where long has 64 bits: 2147483648 fits there but not in int32_t.
bool number(const std::string& v, int32_t* out) {
    if (v.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(v.c_str(), &end, 10);
    if (errno || *end || n < INT32_MIN || n > INT32_MAX) return false;
    *out = static_cast<int32_t>(n);
    return true;
}

// Removing \r as well lets files with Windows line ends load. Blanks inside a quoted text are
// kept, since the quotes stand outside them.
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

using Setter = std::function<bool(const std::string&)>;

// The setters hold a plain pointer to their field, so they are valid only while the structure
// stays where it is.
Setter text(std::string* f) {
    return [f](const std::string& v) { return unquote(v, f); };
}
Setter num(int32_t* f) {
    return [f](const std::string& v) { return number(v, f); };
}
Setter secret(Secret* f) {
    return [f](const std::string& v) {
        std::string s;
        if (!unquote(v, &s)) return false;
        f->set(s);
        // Overwrites the plain copy before it is released. Without volatile the compiler could
        // drop these writes, as nothing reads the string afterwards.
        volatile char* p = s.data();
        for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
        return true;
    };
}

// allow_dir adds to a list, so the key may be repeated. For the other keys a repeated line
// replaces the earlier value.
std::map<std::string, Setter> manager_keys(ManagerConfig* m) {
    return {{"connect_timeout", num(&m->connect_timeout)},
            {"server_check_period", num(&m->server_check_period)},
            {"no_write_option", num(&m->no_write_option)},
            {"allow_dir",
             [m](const std::string& v) {
                 std::string s;
                 if (!unquote(v, &s)) return false;
                 m->allow_dirs.push_back(s);
                 return true;
             }},
            {"restart_delay_ms", num(&m->restart_delay_ms)},
            {"restart_delay_max_ms", num(&m->restart_delay_max_ms)},
            {"stop_grace_ms", num(&m->stop_grace_ms)},
            {"opcua_endpoints", text(&m->opcua_endpoints)},
            {"process_data_sources", text(&m->process_data_sources)}};
}

// The names on the left are the file format and may differ from the fields: history_port sets
// hist_port. Renaming one makes existing files fail to load.
std::map<std::string, Setter> server_keys(ServerConfig* s) {
    return {{"name", text(&s->name)},
            {"dlgp_service", text(&s->dlgp_service)},
            {"dlgp_port", num(&s->dlgp_port)},
            {"history_service", text(&s->hist_service)},
            {"history_port", num(&s->hist_port)},
            {"startup", num(&s->startup)},
            {"to_be_checked", num(&s->to_be_checked)},
            {"user", text(&s->user)},
            {"encoded_password", secret(&s->password)},
            {"store_forward", num(&s->store_forward)},
            {"store_path", text(&s->store_path)},
            {"scanner_port", num(&s->scanner_port)},
            {"store_port", num(&s->store_port)},
            {"forward_port", num(&s->forward_port)},
            {"restart", num(&s->restart)},
            {"health_check", num(&s->health_check)}};
}

std::map<std::string, Setter> component_keys(ComponentConfig* c) {
    return {{"name", text(&c->name)},
            {"service", text(&c->service)},
            {"port", num(&c->port)},
            {"executable", text(&c->executable)},
            {"arguments", text(&c->arguments)},
            {"auto_generated", num(&c->auto_generated)}};
}

}  // namespace

// A file that does not exist counts as success and gives the defaults; another failure to open is
// an error. On false, out is unchanged, even if many lines were already read.
bool load(const std::string& path, NodeConfig* out, std::string* error) {
    NodeConfig cfg;
    std::ifstream in(path);
    if (!in) {
        if (errno == ENOENT) {
            *out = cfg;
            return true;
        }
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    enum { None, Manager, Server, Component } section = None;
    std::string line;
    int n = 0;
    // Builds a message such as path:12: why and returns false, so that callers can return it
    // directly. Blank lines and remarks are counted too, so the number matches an editor's.
    auto bad = [&](const std::string& why) {
        *error = path + ":" + std::to_string(n) + ": " + why;
        return false;
    };
    while (std::getline(in, line)) {
        ++n;
        const std::string t = trim(line);
        // A # starts a remark only at the beginning of a line; after a value it would be part of
        // the value.
        if (t.empty() || t[0] == '#') continue;
        if (t == "[manager]") {
            section = Manager;
            continue;
        }
        if (t == "[server]") {
            // Each [server] line begins a new entry, while a repeated [manager] continues the one
            // there is.
            cfg.servers.emplace_back();
            section = Server;
            continue;
        }
        if (t == "[component]") {
            // A component belongs to the last server above it, so the order of sections carries
            // meaning and there must be a server first.
            if (cfg.servers.empty()) return bad("a [component] before any [server]");
            cfg.servers.back().components.emplace_back();
            section = Component;
            continue;
        }
        // Only the first = divides the line, so arguments = "a=b" gives the key arguments and the
        // value "a=b".
        const size_t eq = t.find('=');
        if (eq == std::string::npos) return bad("expected key = value");
        const std::string key = trim(t.substr(0, eq)), value = trim(t.substr(eq + 1));
        // The table is built anew for each line: adding a server or component can move the
        // existing ones in memory, and setters kept from before would point to the old place.
        std::map<std::string, Setter> keys;
        switch (section) {
        case None: return bad("a value outside any section");
        case Manager: keys = manager_keys(&cfg.manager); break;
        case Server: keys = server_keys(&cfg.servers.back()); break;
        case Component: keys = component_keys(&cfg.servers.back().components.back()); break;
        }
        auto it = keys.find(key);
        if (it == keys.end()) return bad("unknown key '" + key + "'");
        if (!it->second(value)) return bad("bad value for '" + key + "'");
    }
    *out = std::move(cfg);
    return true;
}

// Writes a temporary file beside the target and renames it over the target, so that a reader finds
// either the old content or the new, not a part. Being in the same directory keeps the rename
// within one file system, and the process id keeps two processes from sharing a temporary file.
bool write_private_file(const std::string& path, const std::string& text, std::string* error) {
    const std::string tmp = path + ".tmp." + std::to_string(getpid());
    // The mode is given at creation, so the content is at no time readable by other accounts; a
    // umask can only take rights away.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto fail = [&](const char* what) {
        *error = std::string(what) + " " + tmp + ": " + std::strerror(errno);
        return false;
    };
    if (fd < 0) return fail("cannot create");
    size_t done = 0;
    // write() may take fewer bytes than asked, so the loop goes on from done. An interrupted call
    // is repeated from the same place.
    while (done < text.size()) {
        const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // close() and unlink() can change errno, which fail() reads for its message, so the
            // first error is kept and put back.
            const int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            errno = e;
            return fail("cannot write");
        }
        done += static_cast<size_t>(w);
    }
    ::fchmod(fd, 0600);
    // The data is flushed before the rename; otherwise a crash could leave the final name on a
    // file whose content had not reached the disk.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        return fail("cannot flush");
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        return fail("cannot rename");
    }
    return true;
}

bool save(const std::string& path, const NodeConfig& cfg, std::string* error) {
    std::ostringstream o;
    o << "# dunax_manager configuration: the device servers of this node.\n"
         "# Written by dunax_manager; edit it only while the manager is stopped.\n"
         "# Texts are in double quotes (escapes \\\" \\\\ \\n \\r \\t); numbers are bare.\n"
         "# It holds account passwords and is readable by its owner only.\n\n";
    const ManagerConfig& m = cfg.manager;
    o << "[manager]\n"
      << "connect_timeout = " << m.connect_timeout << "\n"
      << "server_check_period = " << m.server_check_period << "\n"
      << "no_write_option = " << m.no_write_option << "\n";
    // One line per directory, matching the setter that appends.
    for (const std::string& d : m.allow_dirs) o << "allow_dir = " << quote(d) << "\n";
    o << "restart_delay_ms = " << m.restart_delay_ms << "\n"
      << "restart_delay_max_ms = " << m.restart_delay_max_ms << "\n"
      << "stop_grace_ms = " << m.stop_grace_ms << "\n"
      << "opcua_endpoints = " << quote(m.opcua_endpoints) << "\n"
      << "process_data_sources = " << quote(m.process_data_sources) << "\n";
    for (const ServerConfig& s : cfg.servers) {
        o << "\n[server]\n"
          << "name = " << quote(s.name) << "\n"
          << "dlgp_service = " << quote(s.dlgp_service) << "\n"
          << "dlgp_port = " << s.dlgp_port << "\n"
          << "history_service = " << quote(s.hist_service) << "\n"
          << "history_port = " << s.hist_port << "\n"
          << "startup = " << s.startup << "\n"
          << "to_be_checked = " << s.to_be_checked << "\n"
          << "user = " << quote(s.user) << "\n"
          << "encoded_password = " << quote(s.password.get()) << "\n"
          << "store_forward = " << s.store_forward << "\n"
          << "store_path = " << quote(s.store_path) << "\n"
          << "scanner_port = " << s.scanner_port << "\n"
          << "store_port = " << s.store_port << "\n"
          << "forward_port = " << s.forward_port << "\n"
          << "restart = " << s.restart << "\n"
          << "health_check = " << s.health_check << "\n";
        // The components must follow their own server directly, since load() attaches them by
        // position alone.
        for (const ComponentConfig& c : s.components) {
            o << "\n[component]\n"
              << "name = " << quote(c.name) << "\n"
              << "service = " << quote(c.service) << "\n"
              << "port = " << c.port << "\n"
              << "executable = " << quote(c.executable) << "\n"
              << "arguments = " << quote(c.arguments) << "\n"
              << "auto_generated = " << c.auto_generated << "\n";
        }
    }
    std::string text = o.str();
    const bool ok = write_private_file(path, text, error);
    // Clears the assembled text, passwords included, whether or not the write succeeded; the
    // result is kept in ok until then.
    volatile char* p = text.data();
    for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
    return ok;
}

}  // namespace manager
