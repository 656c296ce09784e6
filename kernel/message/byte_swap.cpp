// Bulk byte-order kernels: a portable 64-bit baseline and SSSE3 / AVX2 byte
// shuffles, picked at run time so the library itself stays baseline x86-64.
#include "kernel/message/byte_swap.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Reverses the byte order of 2-, 4- or 8-byte fields while copying a buffer from source to
// destination. Each public function fetches a kernel table and runs the kernel for its width over
// the whole buffer. A vector kernel handles the full blocks and passes the rest to the baseline
// kernel, which works on 8-byte words and then on single fields. The table is chosen once from the
// CPU's features, and one shared flag can force the baseline instead.
#define DUNAX_X86_SWAPS 1
#endif

namespace dunax::msg::detail {

namespace {

inline uint64_t load64(const uint8_t* p) noexcept {
    // memcpy allows any alignment and avoids aliasing trouble; a cast to uint64_t* would not.
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void store64(uint8_t* p, uint64_t v) noexcept { std::memcpy(p, &v, 8); }

// The three permutations on one 64-bit word.
inline uint64_t perm16(uint64_t x) noexcept {
    // Even and odd bytes trade places in all four fields at once: 0x1122334455667788 becomes
    // 0x2211443366558877.
    return ((x & 0x00FF00FF00FF00FFull) << 8) | ((x >> 8) & 0x00FF00FF00FF00FFull);
}
inline uint64_t perm32(uint64_t x) noexcept {
    // The full reversal also swaps the two 32-bit halves, and the rotation puts them back:
    // 0x1122334455667788 turns into 0x8877665544332211 and then 0x4433221188776655.
    x = __builtin_bswap64(x);
    return (x << 32) | (x >> 32);
}
inline uint64_t perm64(uint64_t x) noexcept { return __builtin_bswap64(x); }

// Tail of fewer than 8 bytes, field by field.
void tail16(const uint8_t* s, uint8_t* d, size_t n) noexcept {
    for (size_t i = 0; i + 2 <= n; i += 2) {
        // Both bytes are read before either is written, so the swap also works with s equal to d.
        const uint8_t a = s[i], b = s[i + 1];
        d[i] = b;
        d[i + 1] = a;
    }
}
void tail32(const uint8_t* s, uint8_t* d, size_t n) noexcept {
    for (size_t i = 0; i + 4 <= n; i += 4) {
        uint32_t v;
        std::memcpy(&v, s + i, 4);
        v = __builtin_bswap32(v);
        std::memcpy(d + i, &v, 4);
    }
}

template <uint64_t (*P)(uint64_t)>
void base_run(const uint8_t* s, uint8_t* d, size_t n, size_t& done) noexcept {
    size_t i = 0;
    // All four words are loaded before the first store, which keeps a run in place correct.
    for (; i + 32 <= n; i += 32) {
        const uint64_t a = load64(s + i), b = load64(s + i + 8), c = load64(s + i + 16),
                       e = load64(s + i + 24);
        store64(d + i, P(a));
        store64(d + i + 8, P(b));
        store64(d + i + 16, P(c));
        store64(d + i + 24, P(e));
    }
    // Takes the remaining whole words. For n = 46 the loop above stops at 32 and this one at 40,
    // leaving 6 bytes for the caller's tail.
    for (; i + 8 <= n; i += 8) store64(d + i, P(load64(s + i)));
    done = i;
}

void base16(const uint8_t* s, uint8_t* d, size_t n) noexcept {
    size_t i;
    base_run<perm16>(s, d, n, i);
    tail16(s + i, d + i, n - i);
}
void base32(const uint8_t* s, uint8_t* d, size_t n) noexcept {
    size_t i;
    base_run<perm32>(s, d, n, i);
    tail32(s + i, d + i, n - i);
}
void base64(const uint8_t* s, uint8_t* d, size_t n) noexcept {
    size_t i;
    // There is no tail step, since fewer than 8 bytes cannot hold a field; such a remainder is not
    // written.
    base_run<perm64>(s, d, n, i);
}

#if DUNAX_X86_SWAPS
// Shuffle masks: within each 16-byte lane, the byte order of 2-, 4- and
// 8-byte fields reversed.
#define DX_LANE16 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14
// Each entry names the source byte for its position, so output byte 0 takes input byte 3.
#define DX_LANE32 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12
#define DX_LANE64 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8

// The target attribute enables SSSE3 for this function alone, so it may run only after detect has
// found the feature.
__attribute__((target("ssse3"))) void ssse3_run(const uint8_t* s, uint8_t* d, size_t n,
                                                __m128i m, size_t& done) noexcept {
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 32));
        __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 48));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_shuffle_epi8(a, m));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 16), _mm_shuffle_epi8(b, m));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 32), _mm_shuffle_epi8(c, m));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 48), _mm_shuffle_epi8(e, m));
    }
    for (; i + 16 <= n; i += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_shuffle_epi8(a, m));
    }
    done = i;
}

__attribute__((target("avx2"))) void avx2_run(const uint8_t* s, uint8_t* d, size_t n,
                                              const uint8_t (&lane)[16], size_t& done) noexcept {
    const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lane));
    // The AVX2 shuffle works within each 16-byte half separately, so both halves need the same
    // mask.
    const __m256i m = _mm256_broadcastsi128_si256(l);
    size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 32));
        __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 64));
        __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 96));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm256_shuffle_epi8(a, m));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i + 32), _mm256_shuffle_epi8(b, m));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i + 64), _mm256_shuffle_epi8(c, m));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i + 96), _mm256_shuffle_epi8(e, m));
    }
    // With n = 200 the wide loop stops at 128 and this one at 192; the last 8 bytes go to the
    // baseline kernel.
    for (; i + 32 <= n; i += 32) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm256_shuffle_epi8(a, m));
    }
    done = i;
}

// The alignment is required: lane_mask uses _mm_load_si128, which needs a 16-byte boundary.
alignas(16) constexpr uint8_t kLane16[16] = {DX_LANE16};
alignas(16) constexpr uint8_t kLane32[16] = {DX_LANE32};
alignas(16) constexpr uint8_t kLane64[16] = {DX_LANE64};

__attribute__((target("ssse3"))) __m128i lane_mask(const uint8_t (&lane)[16]) noexcept {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(lane));
}

__attribute__((target("ssse3"))) void ssse3_16(const uint8_t* s, uint8_t* d, size_t n) noexcept {
    size_t i;
    ssse3_run(s, d, n, lane_mask(kLane16), i);
    // Fewer than 16 bytes are left. The vector loop stopped on a multiple of 16, so no field is
    // split at the handover.
    base16(s + i, d + i, n - i);
}
__attribute__((target("ssse3"))) void ssse3_32(const uint8_t* s, uint8_t* d, size_t n) noexcept {
    size_t i;
    ssse3_run(s, d, n, lane_mask(kLane32), i);
    base32(s + i, d + i, n - i);
}
__attribute__((target("ssse3"))) void ssse3_64(const uint8_t* s, uint8_t* d, size_t n) noexcept {
    size_t i;
    ssse3_run(s, d, n, lane_mask(kLane64), i);
    base64(s + i, d + i, n - i);
}
__attribute__((target("avx2"))) void avx2_16(const uint8_t* s, uint8_t* d, size_t n) noexcept {
    size_t i;
    avx2_run(s, d, n, kLane16, i);
    base16(s + i, d + i, n - i);
}
__attribute__((target("avx2"))) void avx2_32(const uint8_t* s, uint8_t* d, size_t n) noexcept {
    size_t i;
    avx2_run(s, d, n, kLane32, i);
    base32(s + i, d + i, n - i);
}
__attribute__((target("avx2"))) void avx2_64(const uint8_t* s, uint8_t* d, size_t n) noexcept {
    size_t i;
    avx2_run(s, d, n, kLane64, i);
    base64(s + i, d + i, n - i);
}
#endif

// The three widths and the name are chosen as one set, so isa describes whichever kernel is
// called.
struct Kernels {
    void (*k16)(const uint8_t*, uint8_t*, size_t) noexcept;
    void (*k32)(const uint8_t*, uint8_t*, size_t) noexcept;
    void (*k64)(const uint8_t*, uint8_t*, size_t) noexcept;
    const char* isa;
};

constexpr Kernels kBaseline{base16, base32, base64, "baseline"};

Kernels detect() noexcept {
#if DUNAX_X86_SWAPS
    // Needed before the feature tests if this runs ahead of the static constructors.
    __builtin_cpu_init();
    // AVX2 is tested first because processors that have it also support SSSE3 and would otherwise
    // get the narrower kernels.
    if (__builtin_cpu_supports("avx2")) return Kernels{avx2_16, avx2_32, avx2_64, "avx2"};
    if (__builtin_cpu_supports("ssse3")) return Kernels{ssse3_16, ssse3_32, ssse3_64, "ssse3"};
#endif
    return kBaseline;
}

// Relaxed access is enough, since the flag guards no other data.
std::atomic<bool> g_force_baseline{false};

const Kernels& kernels() noexcept {
    // Detection runs once, on first use, and the language makes this initialization thread-safe.
    // The flag is read on each call, so a change applies from the next run while one in progress
    // keeps its kernel.
    static const Kernels best = detect();
    return g_force_baseline.load(std::memory_order_relaxed) ? kBaseline : best;
}

}  // namespace

void swap16_run(const uint8_t* src, uint8_t* dst, size_t n) noexcept { kernels().k16(src, dst, n); }
void swap32_run(const uint8_t* src, uint8_t* dst, size_t n) noexcept { kernels().k32(src, dst, n); }
void swap64_run(const uint8_t* src, uint8_t* dst, size_t n) noexcept { kernels().k64(src, dst, n); }

// Reports the table in use now, so it returns "baseline" while the flag is set, whatever the CPU
// supports.
const char* swap_isa() noexcept { return kernels().isa; }

void force_baseline_swaps(bool on) noexcept { g_force_baseline.store(on, std::memory_order_relaxed); }

}  // namespace dunax::msg::detail
