#include "kernel/platform/shared_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace dunax::pal {

class SharedLibrary {
public:
    SharedLibrary(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    void* handle() const noexcept { return handle_; }
    const std::string& path() const noexcept { return path_; }

private:
    void* handle_;
    std::string path_;
};

namespace {

// Every library opened, never freed: handles and their objects live to
// process end, so the pointers handed out stay valid.
std::mutex g_mu;
std::vector<SharedLibrary*>* g_open = nullptr;

void set_error(std::string* error, const std::string& text) {
    if (error) *error = text;
}

// For the paths where building a text failed already.
void set_error_noexcept(std::string* error, const char* text) noexcept {
    try {
        if (error) *error = text;
    } catch (...) {
    }
}

// The loader's text of its last failure in this thread.
std::string loader_error(const char* fallback) {
    const char* e = ::dlerror();
    return e ? std::string(e) : std::string(fallback);
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Why others (neither the owner nor the group) may write what; empty when
// they may not or when it cannot be examined (the loader then says why it
// cannot be opened).
std::string writable_by_others(const std::string& what, const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !(st.st_mode & S_IWOTH)) return std::string();
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return what + path + " (mode " + mode + ")";
}

// Whoever may write the library, or the folder that holds it (as named, or
// after links are followed), could run code of their own in this process.
std::string refusal(const std::string& path) {
    char resolved[PATH_MAX];
    const std::string real = ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
    std::string why = writable_by_others("", real);
    if (why.empty()) why = writable_by_others("its folder ", folder_of(path));
    if (why.empty() && folder_of(real) != folder_of(path)) why = writable_by_others("its folder ", folder_of(real));
    return why.empty() ? why : "Shared library " + path + " refused: others may write " + why;
}

}  // namespace

SharedLibrary* library_open(const std::string& path, std::string* error) noexcept {
    try {
        if (path.empty()) {
            set_error(error, "No shared library path given");
            return nullptr;
        }
        if (path[0] != '/') {
            set_error(error, "Shared library path is not absolute: " + path);
            return nullptr;
        }
        if (std::string why = refusal(path); !why.empty()) {
            set_error(error, why);
            return nullptr;
        }
        std::lock_guard lk(g_mu);
        ::dlerror();
        // RTLD_NODELETE: even a close by someone else leaves it mapped.
        void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!h) {
            set_error(error, loader_error(("Cannot open shared library " + path).c_str()));
            return nullptr;
        }
        if (!g_open) g_open = new std::vector<SharedLibrary*>();
        for (SharedLibrary* lib : *g_open) {
            if (lib->handle() == h) {
                // The loader counts opens; this one is never matched by a
                // close, which keeps the count above zero for good.
                return lib;
            }
        }
        auto lib = std::make_unique<SharedLibrary>(h, path);
        g_open->push_back(lib.get());
        return lib.release();
    } catch (...) {
        set_error_noexcept(error, "Out of memory opening a shared library");
        return nullptr;
    }
}

void* library_entry(SharedLibrary* lib, const char* name, std::string* error) noexcept {
    try {
        if (!lib || !name || !*name) {
            set_error(error, "No shared library or entry point name given");
            return nullptr;
        }
        // dlerror's state is per thread; the lock keeps the clear, the look-up
        // and the read of the text together against other opens here.
        std::lock_guard lk(g_mu);
        ::dlerror();
        void* p = ::dlsym(lib->handle(), name);
        if (!p) {
            set_error(error, loader_error((lib->path() + ": entry point " + name + " is null").c_str()));
            return nullptr;
        }
        return p;
    } catch (...) {
        set_error_noexcept(error, "Out of memory looking up an entry point");
        return nullptr;
    }
}

const std::string& library_path(const SharedLibrary* lib) noexcept {
    static const std::string none;
    return lib ? lib->path() : none;
}

}  // namespace dunax::pal
