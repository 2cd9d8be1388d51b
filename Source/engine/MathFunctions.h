#pragma once

// The transcendental functions whose last bit reaches the samples, computed by our own code so
// that every build renders the same samples whatever C library it runs on.
//
// Why: the C library decides the last bit of tanhf, sin, tan, exp2f, sinf and cosf, and it does
// not keep it from one version to the next (glibc 2.41 replaced tanhf, among others) nor from one
// processor to the next (glibc picks FMA variants of sin, tan, exp2f, sinf and cosf at run time).
// A sample that depends on a library's last bit would differ between two builds of one commit.
//
// What: the algorithms of glibc 2.36 (Debian 12), the C library the engine's output was first
// checked against, carried over operation for operation in plain IEEE arithmetic:
//   tanh (float)         fdlibm's tanhf over expm1f, all in single precision;
//   exp2 (float)         the 32-entry table and cubic of glibc's exp2f, in double precision;
//   sin / cos (float)    glibc's sinf / cosf: quadrant reduction and polynomials in double;
//   sin (double)         the IBM Accurate Mathematical Library's sin (table of sin and cos at
//                        multiples of 1/128 plus a Taylor correction), for |x| < 105414350;
//   tan (double)         the same library's tan (table at multiples of 1/256, polynomials),
//                        for |x| <= 25;
//   noteFrequencyHz      440 * 2^((note - 69) / 12) for MIDI notes 0..127, the doubles the
//                        framework's getMidiNoteInHertz returns there, as a table.
// Every operation is the library's, in its order; the file that defines them is compiled without
// contraction (-ffp-contract=off), so no compiler fuses a multiply and an add behind our back.
// The library's own builds on processors with FMA contract some of those multiply-adds, so they
// can differ from these functions (and from the library's plain build) in a double's last bit;
// rounded to float, as the engine uses every result, that is rarely visible (tests/MathTests.cpp
// counts it exhaustively for the float functions and over 10^9 inputs for the double ones).
//
// Domains: the engine calls sin (double) with phases in [0, 2 pi) and tan (double) with arguments
// in (0, pi / 2). Outside the domains above the double functions still return a finite result
// for a finite input (the reduction loses accuracy), and NaN for NaN or infinity.
//
// All of them are pure and allocation-free: callable from the audio thread.

#include <cstdint>

namespace kivo::math
{
    float tanh (float x) noexcept;
    float exp2 (float x) noexcept;
    float sin (float x) noexcept;
    float cos (float x) noexcept;
    double sin (double x) noexcept;
    double tan (double x) noexcept;

    /** Frequency in Hz of a MIDI note (0..127; other numbers are limited to that range). */
    double noteFrequencyHz (int midiNoteNumber) noexcept;
}
