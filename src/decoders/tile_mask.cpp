// Painting a two-colour tile from its mask, with the widest stores the CPU has.
#include "decoders/tile_mask.h"

#include "decoders/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

#if defined(__x86_64__)

// Eight pixels a store: each lane's bit of the row is shifted to the lane's top bit, which picks
// foreground or background.
__attribute__((target("avx2"))) void paint_avx2(uint32_t *dst, size_t pitch, int rows,
                                                const tile_mask_rows &m, uint32_t background,
                                                uint32_t foreground) {
    // Lane c is shifted by 31 - c, which brings bit c to bit 31: a row of 0x0005 sets the top bit
    // of lanes 0 and 2.
    const __m256i left_shift = _mm256_setr_epi32(31, 30, 29, 28, 27, 26, 25, 24);
    // The same for columns 8 to 15: bit 8 needs a shift of 23 to reach bit 31.
    const __m256i right_shift = _mm256_setr_epi32(23, 22, 21, 20, 19, 18, 17, 16);
    const __m256 bg = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(background)));
    const __m256 fg = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(foreground)));
    for (int r = 0; r < rows; ++r, dst += pitch) {
        const __m256i bits = _mm256_set1_epi32(m.row[r]);
        const __m256 left = _mm256_castsi256_ps(_mm256_sllv_epi32(bits, left_shift));
        const __m256 right = _mm256_castsi256_ps(_mm256_sllv_epi32(bits, right_shift));
        // The blend looks at each lane's top bit alone, so the other bits left by the shift do no
        // harm. The float casts only relabel the bits; no pixel is converted.
        _mm256_storeu_ps(reinterpret_cast<float *>(dst), _mm256_blendv_ps(bg, fg, left));
        _mm256_storeu_ps(reinterpret_cast<float *>(dst + 8), _mm256_blendv_ps(bg, fg, right));
    }
}

#endif

#if defined(__SSE2__)

// Four pixels a store, each lane's choice looked up from four bits of the row.
void paint_sse2(uint32_t *dst, size_t pitch, int rows, const tile_mask_rows &m, uint32_t background,
                uint32_t foreground) {
    // Entry b has lane k all ones where bit k of b is set: entry 5 selects lanes 0 and 2. The
    // aligned load below needs the 16-byte alignment.
    alignas(16) static constexpr uint32_t LANES[16][4] = {
        {0, 0, 0, 0},     {~0u, 0, 0, 0},     {0, ~0u, 0, 0},     {~0u, ~0u, 0, 0},
        {0, 0, ~0u, 0},   {~0u, 0, ~0u, 0},   {0, ~0u, ~0u, 0},   {~0u, ~0u, ~0u, 0},
        {0, 0, 0, ~0u},   {~0u, 0, 0, ~0u},   {0, ~0u, 0, ~0u},   {~0u, ~0u, 0, ~0u},
        {0, 0, ~0u, ~0u}, {~0u, 0, ~0u, ~0u}, {0, ~0u, ~0u, ~0u}, {~0u, ~0u, ~0u, ~0u},
    };
    const __m128i bg = _mm_set1_epi32(static_cast<int>(background));
    // SSE2 has no blend: bg ^ (diff & lanes) gives the foreground where a lane is all ones and the
    // background where it is zero.
    const __m128i diff = _mm_xor_si128(bg, _mm_set1_epi32(static_cast<int>(foreground)));
    for (int r = 0; r < rows; ++r, dst += pitch) {
        const unsigned bits = m.row[r];
        // Half-byte q covers columns 4q to 4q + 3: a row of 0x0030 gives entry 3 at q = 1, so
        // columns 4 and 5 are foreground.
        for (int q = 0; q < 4; ++q) {
            const __m128i lanes =
                _mm_load_si128(reinterpret_cast<const __m128i *>(LANES[(bits >> (4 * q)) & 15]));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 4 * q),
                             _mm_xor_si128(bg, _mm_and_si128(diff, lanes)));
        }
    }
}

#else

void paint_portable(uint32_t *dst, size_t pitch, int rows, const tile_mask_rows &m,
                    uint32_t background, uint32_t foreground) {
    for (int r = 0; r < rows; ++r, dst += pitch)
        for (int c = 0; c < TILE_MASK_SIZE; ++c)
            dst[c] = (m.row[r] >> c) & 1 ? foreground : background;
}

#endif

}  // namespace

// Each row writes all 16 pixels, so the caller needs that much room at dst, and rows may not
// exceed TILE_MASK_SIZE.
void tile_mask_paint(uint32_t *dst, size_t pitch, int rows, const tile_mask_rows &m,
                     uint32_t background, uint32_t foreground) {
#if defined(__x86_64__)
    // Checked at run time because paint_avx2 is compiled for AVX2 whatever the build's baseline;
    // its instructions would fault on a CPU without them.
    if (cpu_has(CPU_AVX2)) return paint_avx2(dst, pitch, rows, m, background, foreground);
#endif
#if defined(__SSE2__)
    paint_sse2(dst, pitch, rows, m, background, foreground);
#else
    paint_portable(dst, pitch, rows, m, background, foreground);
#endif
}
