/*
 * Builds the account and domain names, each cut to 255 characters so that a NUL still fits into
 * kFieldLen.
 */
#include "kernel/security/account.h"

#include "kernel/platform/account.h"
#include "kernel/platform/host.h"

namespace dunax::security::account {

std::string user() { return pal::account_name().substr(0, kFieldLen - 1); }

std::string domain() {
    std::string host;
    int err = 0;
    if (pal::host_name(&host, &err) != 0 || host.empty()) return "  ";
    // "plc7.plant" gives "plc7"; a name starting with a dot becomes empty and ends as two blanks.
    host = host.substr(0, host.find('.'));
    return host.empty() ? std::string("  ") : host.substr(0, kFieldLen - 1);
}

}  // namespace dunax::security::account
