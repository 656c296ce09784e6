// The historian's I/O device records of a logical device (and its task
// and fault-tolerance records), and cooperative mode, kept through the
// historian's interface (api.h).
#pragma once

#include <cstdint>

#include "dunax/dunax_historian.h"

namespace dunax::historian {

// Result of the cooperative calls when the interface is not loaded or its
// session is not open.
constexpr int32_t kNotLoaded = -100;
constexpr int32_t kCodeFolderUnknown = -41;
constexpr int32_t kRecordsApart = -17;

bool set_io_device(const DUNAX_HIST_IODEVICE& in, bool v2, DUNAX_ERRBLK* blk) noexcept;
bool get_io_device(const char* device, DUNAX_HIST_IODEVICE* out, DUNAX_ERRBLK* blk) noexcept;
bool delete_io_device(const char* device, DUNAX_ERRBLK* blk) noexcept;

int32_t get_cooperative(int32_t* enabled, int32_t* consistent, int32_t* status) noexcept;
int32_t set_cooperative(int32_t status) noexcept;
int32_t cooperative_status() noexcept;

// For tests only: the once-per-process warning may come again.
void testing_reset_cooperative_warning() noexcept;

}  // namespace dunax::historian
