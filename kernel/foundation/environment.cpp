// Installation directories from the environment.
#include <cstring>

#include "dunax/dunax_client.h"
#include "dunax/dunax_server.h"
#include "kernel/foundation/directories.h"
#include "kernel/platform/process.h"

namespace dunax::dirs {

std::string env_dir(const char* variable) {
    auto v = pal::env(variable);
    if (!v || v->empty()) return {};
    if (v->back() != '/') *v += '/';
    return *v;
}

std::string def_dir() { return env_dir("DUNAXDEF"); }
std::string log_dir() { return env_dir("DUNAXLOG"); }
std::string root_dir() { return env_dir("DUNAXROOT"); }
std::string io_dir() { return env_dir("DUNAXIO"); }

void fill(DUNAX_DIRECTORIES* d) noexcept {
    if (!d) return;
    struct Field {
        char* dest;
        const char* variable;
    };
    const Field fields[] = {
        {d->rootQ, "DUNAXROOTQ"},       {d->root, "DUNAXROOT"},
        {d->def, "DUNAXDEF"},           {d->log, "DUNAXLOG"},
        {d->io, "DUNAXIO"},             {d->dataRoot, "DUNAXDATAROOT"},
        {d->dataRootQ, "DUNAXDATAROOTQ"}, {d->codeData, "DUNAXCODEDATA"},
        {d->ioData, "DUNAXIODATA"},
    };
    for (const auto& f : fields) {
        f.dest[0] = '\0';
        try {
            std::string v = env_dir(f.variable);
            // A path cut short would name another directory: leave it empty.
            if (v.size() < DUNAX_DIR_LEN) std::memcpy(f.dest, v.c_str(), v.size() + 1);
        } catch (...) {
        }
    }
}

}  // namespace dunax::dirs

extern "C" {

DUNAX_API void DUNAX_SERVER_ENVIRONMENT(DUNAX_DIRECTORIES* dirs) { dunax::dirs::fill(dirs); }

DUNAX_API void DUNAX_CLIENT_ENVIRONMENT(DUNAX_DIRECTORIES* dirs) { dunax::dirs::fill(dirs); }

}  // extern "C"
