#include "kernel/transport/manager_hooks.h"

#include <atomic>

namespace dunax::transport::manager {

namespace {
std::atomic<const Table*> g_table{nullptr};
}  // namespace

void install(const Table* t) noexcept { g_table.store(t, std::memory_order_release); }

int32_t ask_remote_port(const char* node, const char* service, DUNAX_ERRBLK* blk) noexcept {
    const Table* t = g_table.load(std::memory_order_acquire);
    return t && t->remote_port ? t->remote_port(t->context, node, service, blk) : -1;
}

bool converse(const char* node, const void* request, uint32_t request_size, int32_t timeout,
              void** reply, uint32_t* reply_size, DUNAX_ERRBLK* blk) noexcept {
    const Table* t = g_table.load(std::memory_order_acquire);
    return t && t->converse &&
           t->converse(t->context, node, request, request_size, timeout, reply, reply_size, blk);
}

}  // namespace dunax::transport::manager
