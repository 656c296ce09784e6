/*
 * Hands diagnostics records and traces to the installed table, which is held in one atomic
 * pointer. record and trace both ask wanting for the table first and format only when it returns
 * one; vrecord then passes the finished text on. Each call loads the pointer once and keeps using
 * that table to its end.
 */
#include "kernel/foundation/diag_hooks.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace dunax::diag_hooks {

namespace {

std::atomic<const Table*> g_table{nullptr};

__attribute__((format(printf, 4, 0))) void vrecord(const Table* t, const char* category,
                                                  int32_t entry, const char* fmt, va_list ap) noexcept {
    char text[kRecordTextMax + 1];
    // A text of 600 characters keeps its first 511; the extra byte of the buffer holds the NUL.
    std::vsnprintf(text, sizeof text, fmt, ap);
    t->record(t->context, category, entry, text);
}

// The installed table when it wants records of category.
const Table* wanting(const char* category) noexcept {
    const Table* t = g_table.load(std::memory_order_acquire);
    if (!t || !t->record || !t->wanted || !t->wanted(t->context, category)) return nullptr;
    return t;
}

}  // namespace

// The release store pairs with the acquire loads, so a thread that sees t also sees the fields
// filled in before.
void install(const Table* t) noexcept { g_table.store(t, std::memory_order_release); }

bool wanted(const char* category) noexcept { return wanting(category) != nullptr; }

void record(const char* category, int32_t entry, const char* fmt, ...) noexcept {
    const Table* t = wanting(category);
    if (!t) return;
    va_list ap;
    va_start(ap, fmt);
    vrecord(t, category, entry, fmt, ap);
    va_end(ap);
}

void trace(const char* fmt, ...) noexcept {
    const Table* t = wanting(kKernelDebug);
    if (!t) return;
    va_list ap;
    va_start(ap, fmt);
    vrecord(t, kKernelDebug, 0, fmt, ap);
    va_end(ap);
}

bool logging_on() noexcept {
    const Table* t = g_table.load(std::memory_order_acquire);
    return t && t->logging_on && t->logging_on(t->context);
}

void device_from_first_message(bool on) noexcept {
    const Table* t = g_table.load(std::memory_order_acquire);
    if (t && t->device_from_first_message) t->device_from_first_message(t->context, on);
}

}  // namespace dunax::diag_hooks
