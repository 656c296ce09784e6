// Bulk byte-order kernels for runs of equal-sized fields (internal).
//
// Each converts n bytes from src to dst, where src and dst are either the
// same (in place) or do not overlap, and n is a multiple of the field size.
// The widest instruction set the processor offers (AVX2, SSSE3, or the
// portable baseline) is chosen once, at first use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dunax::msg::detail {

void swap16_run(const uint8_t* src, uint8_t* dst, size_t n) noexcept;  // 2-byte fields
void swap32_run(const uint8_t* src, uint8_t* dst, size_t n) noexcept;  // 4-byte fields
void swap64_run(const uint8_t* src, uint8_t* dst, size_t n) noexcept;  // 8-byte fields

// The instruction set in use: "avx2", "ssse3" or "baseline".
const char* swap_isa() noexcept;

// Forces the portable baseline (for tests and benchmarks that compare).
void force_baseline_swaps(bool on) noexcept;

}  // namespace dunax::msg::detail
