/*
 * Keeps the installed table in one atomic pointer and sends remote port questions through it.
 */
#include "kernel/transport/manager_hooks.h"

#include <atomic>

namespace dunax::transport::manager {

namespace {

std::atomic<const Table*> g_table{nullptr};

}  // namespace

void install(const Table* t) noexcept { g_table.store(t, std::memory_order_release); }

int32_t ask_remote_port(const char* node, const char* service, DUNAX_ERRBLK* blk) noexcept {
    // Loaded once, so that the tests and the call use the same table.
    const Table* t = g_table.load(std::memory_order_acquire);
    return t && t->remote_port ? t->remote_port(t->context, node, service, blk) : -1;
}

}  // namespace dunax::transport::manager
