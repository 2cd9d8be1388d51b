#pragma once

// The AVX2 register layer: eight floats, eight 32-bit integers or four doubles to a register.
// Included only by the translation unit compiled for AVX2 (never with FMA, which would fuse
// multiplies and adds and change the kernels' results); internal linkage throughout.

#include <immintrin.h>
#include <cstddef>
#include <cstdint>

namespace
{
namespace simd
{
    struct Avx2
    {
        using F = __m256;
        using I = __m256i;
        using D = __m256d;
        static constexpr int lanes = 8;
        static constexpr int doubleLanes = 4;

        // Floats.
        static F broadcast (float v) noexcept  { return _mm256_set1_ps (v); }
        static I broadcastInt (int v) noexcept { return _mm256_set1_epi32 (v); }
        static F load (const float* p) noexcept { return _mm256_loadu_ps (p); }
        static void store (float* p, F v) noexcept { _mm256_storeu_ps (p, v); }

        static F add (F a, F b) noexcept    { return _mm256_add_ps (a, b); }
        static F sub (F a, F b) noexcept    { return _mm256_sub_ps (a, b); }
        static F mul (F a, F b) noexcept    { return _mm256_mul_ps (a, b); }
        static F div (F a, F b) noexcept    { return _mm256_div_ps (a, b); }
        static F bitAnd (F a, F b) noexcept { return _mm256_and_ps (a, b); }
        static F bitOr (F a, F b) noexcept  { return _mm256_or_ps (a, b); }
        static F bitXor (F a, F b) noexcept { return _mm256_xor_ps (a, b); }
        static F andNot (F a, F b) noexcept { return _mm256_andnot_ps (a, b); }   // ~a & b
        static F choose (F mask, F a, F b) noexcept { return _mm256_blendv_ps (b, a, mask); }
        static F lessOrEqual (F a, F b) noexcept    { return _mm256_cmp_ps (a, b, _CMP_LE_OQ); }
        static F greaterOrEqual (F a, F b) noexcept { return _mm256_cmp_ps (a, b, _CMP_GE_OQ); }
        static F notEqual (F a, F b) noexcept       { return _mm256_cmp_ps (a, b, _CMP_NEQ_UQ); }
        static F minimum (F a, F b) noexcept        { return _mm256_min_ps (a, b); }
        static F maximum (F a, F b) noexcept        { return _mm256_max_ps (a, b); }
        static unsigned maskBits (F mask) noexcept  { return (unsigned) _mm256_movemask_ps (mask); }
        static unsigned notLessMask (F a, F b) noexcept { return (unsigned) _mm256_movemask_ps (_mm256_cmp_ps (a, b, _CMP_NLT_UQ)); }
        // A bit per lane with v >= upper or v <= lower; with a != b (NaN in either counts).
        static unsigned outsideBits (F v, F lower, F upper) noexcept
        {
            return (unsigned) _mm256_movemask_ps (_mm256_or_ps (_mm256_cmp_ps (v, upper, _CMP_GE_OQ), _mm256_cmp_ps (v, lower, _CMP_LE_OQ)));
        }
        static unsigned notEqualBits (F a, F b) noexcept { return (unsigned) _mm256_movemask_ps (_mm256_cmp_ps (a, b, _CMP_NEQ_UQ)); }
        // Whether any lane has v >= upper or v <= lower, of either pair.
        static bool anyOutside (F v, F lower, F upper, F w, F wLower, F wUpper) noexcept
        {
            return (outsideBits (v, lower, upper) | outsideBits (w, wLower, wUpper)) != 0;
        }
        // A lane mask in the form the set holds best (here whole-lane masks), and a choice by it:
        // a where the lane's mask is set, else b.
        using M = F;
        static M notEqualMask (F a, F b) noexcept      { return notEqual (a, b); }
        static F chooseByMask (M m, F a, F b) noexcept { return choose (m, a, b); }
        static M greaterMask (I a, I b) noexcept       { return _mm256_castsi256_ps (_mm256_cmpgt_epi32 (a, b)); }
        static F keepByMask (M m, F a) noexcept        { return _mm256_and_ps (m, a); }   // +0 where clear
        static unsigned maskBitsOf (M m) noexcept      { return (unsigned) _mm256_movemask_ps (m); }

        static I bitsOf (F a) noexcept   { return _mm256_castps_si256 (a); }
        static F floatsOf (I a) noexcept { return _mm256_castsi256_ps (a); }
        static I greater (I a, I b) noexcept { return _mm256_cmpgt_epi32 (a, b); }
        static I equal (I a, I b) noexcept   { return _mm256_cmpeq_epi32 (a, b); }
        static I addInt (I a, I b) noexcept  { return _mm256_add_epi32 (a, b); }
        static I subInt (I a, I b) noexcept  { return _mm256_sub_epi32 (a, b); }
        static I shiftLeft23 (I a) noexcept  { return _mm256_slli_epi32 (a, 23); }
        static I truncate (F a) noexcept     { return _mm256_cvttps_epi32 (a); }
        static F toFloat (I a) noexcept      { return _mm256_cvtepi32_ps (a); }
        static I chooseInt (I mask, I a, I b) noexcept { return _mm256_blendv_epi8 (b, a, mask); }

        template <typename Op>
        static float applyToOne (Op op, float v) noexcept { return _mm256_cvtss_f32 (op (_mm256_set1_ps (v))); }

        // Doubles.
        static D broadcast (double v) noexcept        { return _mm256_set1_pd (v); }
        static D load (const double* p) noexcept      { return _mm256_load_pd (p); }
        static void store (double* p, D v) noexcept   { _mm256_store_pd (p, v); }
        static D add (D a, D b) noexcept              { return _mm256_add_pd (a, b); }
        static D sub (D a, D b) noexcept              { return _mm256_sub_pd (a, b); }
        static D mul (D a, D b) noexcept              { return _mm256_mul_pd (a, b); }
        static D div (D a, D b) noexcept              { return _mm256_div_pd (a, b); }
        static D bitAnd (D a, D b) noexcept           { return _mm256_and_pd (a, b); }
        static D bitOr (D a, D b) noexcept            { return _mm256_or_pd (a, b); }
        static D bitAndNot (D a, D b) noexcept        { return _mm256_andnot_pd (a, b); }
        static D minimum (D a, D b) noexcept          { return _mm256_min_pd (a, b); }   // b where either is NaN
        static D less (D a, D b) noexcept             { return _mm256_cmp_pd (a, b, _CMP_LT_OQ); }
        static D greater (D a, D b) noexcept          { return _mm256_cmp_pd (a, b, _CMP_GT_OQ); }
        static D greaterOrEqual (D a, D b) noexcept   { return _mm256_cmp_pd (a, b, _CMP_GE_OQ); }
        static D lessOrEqual (D a, D b) noexcept      { return _mm256_cmp_pd (a, b, _CMP_LE_OQ); }
        static D bitXor (D a, D b) noexcept           { return _mm256_xor_pd (a, b); }
        static D choose (D mask, D a, D b) noexcept   { return _mm256_blendv_pd (b, a, mask); }
        // The double of the float nearest to each lane.
        static D roundToFloat (D a) noexcept          { return _mm256_cvtps_pd (_mm256_cvtpd_ps (a)); }
        // a b + c, rounded twice (for approximations whose result is checked, never for exact
        // paths): the AVX2 kernels run on processors without FMA too.
        static D mulAdd (D a, D b, D c) noexcept      { return _mm256_add_pd (_mm256_mul_pd (a, b), c); }
        static D mulSub (D a, D b, D c) noexcept      { return _mm256_sub_pd (_mm256_mul_pd (a, b), c); }
        // Bit 0 of each lane's bits moved to the sign bit (the rest 0).
        static D lowBitAsSign (D a) noexcept          { return _mm256_castsi256_pd (_mm256_slli_epi64 (_mm256_castpd_si256 (a), 63)); }

        // Table indices, a 32-bit integer per double lane, and gathers of doubles by them.
        using DI = __m128i;
        static DI truncateToIndex (D a) noexcept        { return _mm256_cvttpd_epi32 (a); }
        static DI addIndex (DI a, DI b) noexcept        { return _mm_add_epi32 (a, b); }
        static DI broadcastIndex (int v) noexcept       { return _mm_set1_epi32 (v); }
        template <int bits>
        static DI shiftIndexLeft (DI a) noexcept        { return _mm_slli_epi32 (a, bits); }
        static D gather (const double* table, DI index) noexcept { return _mm256_i32gather_pd (table, index, 8); }
        // Whole-lane masks of the lanes whose index has bit (a power of two) set.
        static D indexBitSet (DI a, int bit) noexcept
        {
            const auto b = _mm_set1_epi32 (bit);
            return _mm256_castsi256_pd (_mm256_cvtepi32_epi64 (_mm_cmpeq_epi32 (_mm_and_si128 (a, b), b)));
        }
        // Bit l for double lane l (as anyLane gives them) where the lane's double lies within
        // `within` units in its last place of a midpoint between two floats: the 29 bits below a
        // float's precision, against 2^28.
        static int nearFloatMidpoint (D r, int within) noexcept
        {
            const auto low = _mm256_and_si256 (_mm256_castpd_si256 (r), _mm256_set1_epi32 (0x1fffffff));
            const auto d = _mm256_sub_epi32 (low, _mm256_set1_epi32 ((1 << 28) - within));   // [0, 2 within) when near
            const auto flip = _mm256_set1_epi32 (INT32_MIN);   // unsigned order by signed compares
            const auto near = _mm256_cmpgt_epi32 (_mm256_xor_si256 (_mm256_set1_epi32 (2 * within), flip), _mm256_xor_si256 (d, flip));
            // each lane's compare sits in its low word: moved to the lane's sign bit
            return _mm256_movemask_pd (_mm256_castsi256_pd (_mm256_slli_epi64 (near, 32)));
        }
        static int anyLane (D mask) noexcept          { return _mm256_movemask_pd (mask); }
        // Double lane masks in the set's own form (whole-lane masks), as M is for floats.
        using DM = D;
        static DM lessMask (D a, D b) noexcept         { return less (a, b); }
        static DM greaterMask (D a, D b) noexcept      { return greater (a, b); }
        static D chooseByMask (DM m, D a, D b) noexcept { return choose (m, a, b); }
        static D keepByMask (DM m, D a) noexcept       { return _mm256_and_pd (m, a); }   // +0 where clear
        // A bit per lane with a <= b and c <= d (as anyLane gives them).
        static int bothLessOrEqualBits (D a, D b, D c, D d) noexcept
        {
            return _mm256_movemask_pd (_mm256_and_pd (_mm256_cmp_pd (a, b, _CMP_LE_OQ), _mm256_cmp_pd (c, d, _CMP_LE_OQ)));
        }
        // A bit per lane with p < low or p > high.
        static int lanesOutside (D p, D low, D high) noexcept
        {
            return _mm256_movemask_pd (_mm256_or_pd (_mm256_cmp_pd (p, low, _CMP_LT_OQ), _mm256_cmp_pd (p, high, _CMP_GT_OQ)));
        }
        // p - 1 where p >= 1, else p - 0 (which is p).
        static D wrapPhase (D p, D one) noexcept      { int wrapped = 0; return wrapPhaseBits (p, one, wrapped); }
        // The wrap itself (wrapPhase takes it), and a bit per lane that wrapped.
        static D wrapPhaseBits (D p, D one, int& bits) noexcept
        {
            const auto wrapped = _mm256_cmp_pd (p, one, _CMP_GE_OQ);
            bits = _mm256_movemask_pd (wrapped);
            return _mm256_sub_pd (p, _mm256_and_pd (wrapped, one));
        }

        // Floats to doubles and back (the low and the high half of a float register).
        static D lowHalfToDoubles (F a) noexcept  { return _mm256_cvtps_pd (_mm256_castps256_ps128 (a)); }
        static D highHalfToDoubles (F a) noexcept { return _mm256_cvtps_pd (_mm256_extractf128_ps (a, 1)); }
        static F toFloats (D low, D high) noexcept
        {
            return _mm256_insertf128_ps (_mm256_castps128_ps256 (_mm256_cvtpd_ps (low)), _mm256_cvtpd_ps (high), 1);
        }

        // Lane j of v, as a float, to rows[first + j][i] for the lanes below n.
        template <size_t N, size_t L>
        static void storeLanesAsFloats (D v, float (&rows)[N][L], size_t first, size_t n, int i) noexcept
        {
            const auto f = _mm256_cvtpd_ps (v);
            _mm_store_ss (&rows[first][i], f);

            if (first + 1 < n) _mm_store_ss (&rows[first + 1][i], _mm_shuffle_ps (f, f, 1));
            if (first + 2 < n) _mm_store_ss (&rows[first + 2][i], _mm_shuffle_ps (f, f, 2));
            if (first + 3 < n) _mm_store_ss (&rows[first + 3][i], _mm_shuffle_ps (f, f, 3));
        }
    };
}
}
