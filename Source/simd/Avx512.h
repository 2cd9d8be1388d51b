#pragma once

// The AVX-512 register layer (F, BW, DQ, VL): sixteen floats, sixteen 32-bit integers or eight
// doubles to a register. Comparisons give full-width lane masks, as in the narrower layers, so
// that the kernels stay the same; the compiler turns mask-to-vector-to-mask pairs back into mask
// registers. Included only by the translation unit compiled for AVX-512 (no contraction into
// fused multiply-adds); internal linkage throughout.

#include <immintrin.h>
#include <cstddef>

namespace
{
namespace simd
{
    struct Avx512
    {
        using F = __m512;
        using I = __m512i;
        using D = __m512d;
        static constexpr int lanes = 16;
        static constexpr int doubleLanes = 8;

        static __mmask16 maskOf (F m) noexcept { return _mm512_movepi32_mask (_mm512_castps_si512 (m)); }
        static __mmask16 maskOf (I m) noexcept { return _mm512_movepi32_mask (m); }
        static F fromMask (__mmask16 k) noexcept { return _mm512_castsi512_ps (_mm512_movm_epi32 (k)); }
        static __mmask8 maskOf (D m) noexcept  { return _mm512_movepi64_mask (_mm512_castpd_si512 (m)); }
        static D fromMask (__mmask8 k) noexcept { return _mm512_castsi512_pd (_mm512_movm_epi64 (k)); }

        // Floats.
        static F broadcast (float v) noexcept  { return _mm512_set1_ps (v); }
        static I broadcastInt (int v) noexcept { return _mm512_set1_epi32 (v); }
        static F load (const float* p) noexcept { return _mm512_loadu_ps (p); }
        static void store (float* p, F v) noexcept { _mm512_storeu_ps (p, v); }

        static F add (F a, F b) noexcept    { return _mm512_add_ps (a, b); }
        static F sub (F a, F b) noexcept    { return _mm512_sub_ps (a, b); }
        static F mul (F a, F b) noexcept    { return _mm512_mul_ps (a, b); }
        static F div (F a, F b) noexcept    { return _mm512_div_ps (a, b); }
        static F bitAnd (F a, F b) noexcept { return _mm512_and_ps (a, b); }
        static F bitOr (F a, F b) noexcept  { return _mm512_or_ps (a, b); }
        static F bitXor (F a, F b) noexcept { return _mm512_xor_ps (a, b); }
        static F andNot (F a, F b) noexcept { return _mm512_andnot_ps (a, b); }   // ~a & b
        // Bitwise mask ? a : b in one instruction (the masks are whole lanes).
        static F choose (F mask, F a, F b) noexcept
        {
            return _mm512_castsi512_ps (_mm512_ternarylogic_epi32 (_mm512_castps_si512 (mask), _mm512_castps_si512 (a),
                                                                   _mm512_castps_si512 (b), 0xca));
        }
        static F lessOrEqual (F a, F b) noexcept    { return fromMask (_mm512_cmp_ps_mask (a, b, _CMP_LE_OQ)); }
        static F greaterOrEqual (F a, F b) noexcept { return fromMask (_mm512_cmp_ps_mask (a, b, _CMP_GE_OQ)); }
        static F notEqual (F a, F b) noexcept       { return fromMask (_mm512_cmp_ps_mask (a, b, _CMP_NEQ_UQ)); }
        static F minimum (F a, F b) noexcept        { return _mm512_min_ps (a, b); }
        static F maximum (F a, F b) noexcept        { return _mm512_max_ps (a, b); }
        static unsigned maskBits (F mask) noexcept  { return (unsigned) maskOf (mask); }
        static unsigned notLessMask (F a, F b) noexcept { return (unsigned) _mm512_cmp_ps_mask (a, b, _CMP_NLT_UQ); }
        // A bit per lane with v >= upper or v <= lower; with a != b (NaN in either counts): mask
        // registers throughout.
        static unsigned outsideBits (F v, F lower, F upper) noexcept
        {
            return (unsigned) (_mm512_cmp_ps_mask (v, upper, _CMP_GE_OQ) | _mm512_cmp_ps_mask (v, lower, _CMP_LE_OQ));
        }
        static unsigned notEqualBits (F a, F b) noexcept { return (unsigned) _mm512_cmp_ps_mask (a, b, _CMP_NEQ_UQ); }
        // Whether any lane has v >= upper or v <= lower, of either pair; mask registers throughout.
        static bool anyOutside (F v, F lower, F upper, F w, F wLower, F wUpper) noexcept
        {
            const auto m = _kor_mask16 (_kor_mask16 (_mm512_cmp_ps_mask (v, upper, _CMP_GE_OQ), _mm512_cmp_ps_mask (v, lower, _CMP_LE_OQ)),
                                        _kor_mask16 (_mm512_cmp_ps_mask (w, wUpper, _CMP_GE_OQ), _mm512_cmp_ps_mask (w, wLower, _CMP_LE_OQ)));
            return _kortestz_mask16_u8 (m, m) == 0;
        }
        // A lane mask in the form the set holds best (here a mask register), and a choice by it:
        // a where the lane's bit is set, else b.
        using M = __mmask16;
        static M notEqualMask (F a, F b) noexcept      { return _mm512_cmp_ps_mask (a, b, _CMP_NEQ_UQ); }
        static F chooseByMask (M m, F a, F b) noexcept { return _mm512_mask_blend_ps (m, b, a); }
        static M greaterMask (I a, I b) noexcept       { return _mm512_cmpgt_epi32_mask (a, b); }
        static F keepByMask (M m, F a) noexcept        { return _mm512_maskz_mov_ps (m, a); }   // +0 where clear
        static unsigned maskBitsOf (M m) noexcept      { return (unsigned) m; }

        static I bitsOf (F a) noexcept   { return _mm512_castps_si512 (a); }
        static F floatsOf (I a) noexcept { return _mm512_castsi512_ps (a); }
        static I greater (I a, I b) noexcept { return _mm512_movm_epi32 (_mm512_cmpgt_epi32_mask (a, b)); }
        static I equal (I a, I b) noexcept   { return _mm512_movm_epi32 (_mm512_cmpeq_epi32_mask (a, b)); }
        static I addInt (I a, I b) noexcept  { return _mm512_add_epi32 (a, b); }
        static I subInt (I a, I b) noexcept  { return _mm512_sub_epi32 (a, b); }
        static I shiftLeft23 (I a) noexcept  { return _mm512_slli_epi32 (a, 23); }
        static I truncate (F a) noexcept     { return _mm512_cvttps_epi32 (a); }
        static F toFloat (I a) noexcept      { return _mm512_cvtepi32_ps (a); }
        static I chooseInt (I mask, I a, I b) noexcept { return _mm512_ternarylogic_epi32 (mask, a, b, 0xca); }

        template <typename Op>
        static float applyToOne (Op op, float v) noexcept { return _mm512_cvtss_f32 (op (_mm512_set1_ps (v))); }

        // Doubles.
        static D broadcast (double v) noexcept        { return _mm512_set1_pd (v); }
        static D load (const double* p) noexcept      { return _mm512_load_pd (p); }
        static void store (double* p, D v) noexcept   { _mm512_store_pd (p, v); }
        static D add (D a, D b) noexcept              { return _mm512_add_pd (a, b); }
        static D sub (D a, D b) noexcept              { return _mm512_sub_pd (a, b); }
        static D mul (D a, D b) noexcept              { return _mm512_mul_pd (a, b); }
        static D div (D a, D b) noexcept              { return _mm512_div_pd (a, b); }
        static D bitAnd (D a, D b) noexcept           { return _mm512_and_pd (a, b); }
        static D bitOr (D a, D b) noexcept            { return _mm512_or_pd (a, b); }
        static D bitAndNot (D a, D b) noexcept        { return _mm512_andnot_pd (a, b); }
        static D minimum (D a, D b) noexcept          { return _mm512_min_pd (a, b); }   // b where either is NaN
        static D less (D a, D b) noexcept             { return fromMask (_mm512_cmp_pd_mask (a, b, _CMP_LT_OQ)); }
        static D greater (D a, D b) noexcept          { return fromMask (_mm512_cmp_pd_mask (a, b, _CMP_GT_OQ)); }
        static D greaterOrEqual (D a, D b) noexcept   { return fromMask (_mm512_cmp_pd_mask (a, b, _CMP_GE_OQ)); }
        static D lessOrEqual (D a, D b) noexcept      { return fromMask (_mm512_cmp_pd_mask (a, b, _CMP_LE_OQ)); }
        static D bitXor (D a, D b) noexcept           { return _mm512_xor_pd (a, b); }
        static D choose (D mask, D a, D b) noexcept
        {
            return _mm512_castsi512_pd (_mm512_ternarylogic_epi64 (_mm512_castpd_si512 (mask), _mm512_castpd_si512 (a),
                                                                   _mm512_castpd_si512 (b), 0xca));
        }

        // The double of the float nearest to each lane.
        static D roundToFloat (D a) noexcept          { return _mm512_cvtps_pd (_mm512_cvtpd_ps (a)); }
        // a b + c, fused: for approximations whose result is checked, and on exact paths only where
        // a b is exact (then the fused and the unfused form round the same sum once).
        static D mulAdd (D a, D b, D c) noexcept      { return _mm512_fmadd_pd (a, b, c); }
        static D mulSub (D a, D b, D c) noexcept      { return _mm512_fmsub_pd (a, b, c); }   // a b - c, rounded once
        // Bit 0 of each lane's bits moved to the sign bit (the rest 0).
        static D lowBitAsSign (D a) noexcept          { return _mm512_castsi512_pd (_mm512_slli_epi64 (_mm512_castpd_si512 (a), 63)); }

        // Table indices, a 32-bit integer per double lane, and gathers of doubles by them.
        using DI = __m256i;
        static DI truncateToIndex (D a) noexcept        { return _mm512_cvttpd_epi32 (a); }
        static DI addIndex (DI a, DI b) noexcept        { return _mm256_add_epi32 (a, b); }
        static DI broadcastIndex (int v) noexcept       { return _mm256_set1_epi32 (v); }
        template <int bits>
        static DI shiftIndexLeft (DI a) noexcept        { return _mm256_slli_epi32 (a, bits); }
        static D gather (const double* table, DI index) noexcept { return _mm512_i32gather_pd (index, table, 8); }
        // Whole-lane masks of the lanes whose index has bit (a power of two) set.
        static D indexBitSet (DI a, int bit) noexcept { return fromMask (_mm256_test_epi32_mask (a, _mm256_set1_epi32 (bit))); }
        // Bit l for double lane l (as anyLane gives them) where the lane's double lies within
        // `within` units in its last place of a midpoint between two floats: the 29 bits below a
        // float's precision, against 2^28.
        static int nearFloatMidpoint (D r, int within) noexcept
        {
            const auto low = _mm512_and_si512 (_mm512_castpd_si512 (r), _mm512_set1_epi64 (0x1fffffff));
            const auto d = _mm512_sub_epi64 (low, _mm512_set1_epi64 ((1 << 28) - within));   // [0, 2 within) when near
            return (int) _mm512_cmplt_epu64_mask (d, _mm512_set1_epi64 (2 * within));
        }
        static int anyLane (D mask) noexcept          { return (int) maskOf (mask); }
        // Double lane masks in the set's own form (mask registers), as M is for floats.
        using DM = __mmask8;
        static DM lessMask (D a, D b) noexcept         { return _mm512_cmp_pd_mask (a, b, _CMP_LT_OQ); }
        static DM greaterMask (D a, D b) noexcept      { return _mm512_cmp_pd_mask (a, b, _CMP_GT_OQ); }
        static D chooseByMask (DM m, D a, D b) noexcept { return _mm512_mask_blend_pd (m, b, a); }
        static D keepByMask (DM m, D a) noexcept       { return _mm512_maskz_mov_pd (m, a); }   // +0 where clear
        // A bit per lane with a <= b and c <= d (as anyLane gives them), in mask registers.
        static int bothLessOrEqualBits (D a, D b, D c, D d) noexcept
        {
            return (int) (_mm512_cmp_pd_mask (a, b, _CMP_LE_OQ) & _mm512_cmp_pd_mask (c, d, _CMP_LE_OQ));
        }
        // A bit per lane with p < low or p > high.
        static int lanesOutside (D p, D low, D high) noexcept
        {
            return (int) (_mm512_cmp_pd_mask (p, low, _CMP_LT_OQ) | _mm512_cmp_pd_mask (p, high, _CMP_GT_OQ));
        }
        // p - 1 where p >= 1; other lanes keep p, as p - 0 would.
        static D wrapPhase (D p, D one) noexcept      { int wrapped = 0; return wrapPhaseBits (p, one, wrapped); }
        // The wrap itself (wrapPhase takes it), and a bit per lane that wrapped.
        static D wrapPhaseBits (D p, D one, int& bits) noexcept
        {
            const auto wrapped = _mm512_cmp_pd_mask (p, one, _CMP_GE_OQ);
            bits = (int) wrapped;
            return _mm512_mask_sub_pd (p, wrapped, p, one);
        }

        // Floats to doubles and back (the low and the high half of a float register).
        static D lowHalfToDoubles (F a) noexcept  { return _mm512_cvtps_pd (_mm512_castps512_ps256 (a)); }
        static D highHalfToDoubles (F a) noexcept { return _mm512_cvtps_pd (_mm512_extractf32x8_ps (a, 1)); }
        static F toFloats (D low, D high) noexcept
        {
            return _mm512_insertf32x8 (_mm512_castps256_ps512 (_mm512_cvtpd_ps (low)), _mm512_cvtpd_ps (high), 1);
        }

        // Lane j of v, as a float, to rows[first + j][i] for the lanes below n.
        template <size_t N, size_t L>
        static void storeLanesAsFloats (D v, float (&rows)[N][L], size_t first, size_t n, int i) noexcept
        {
            alignas (32) float f[8];
            _mm256_store_ps (f, _mm512_cvtpd_ps (v));

            for (size_t j = 0; j < 8 && first + j < n; ++j)
                rows[first + j][i] = f[j];
        }
    };
}
}
