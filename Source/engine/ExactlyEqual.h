#pragma once

namespace kivo
{
    /** a == b for floating-point values where exact equality is what is meant: a cached setting
        against a new one, a value read back against the one written. Spelled out so that the
        compiler's warning about float equality (-Wfloat-equal, one of the framework's recommended
        warnings from JUCE 8 on) keeps flagging the comparisons that are not meant. */
   #if defined (__GNUC__)
    #pragma GCC diagnostic push
    #pragma GCC diagnostic ignored "-Wfloat-equal"
   #endif
    template <typename T>
    constexpr bool exactlyEqual (T a, T b) noexcept { return a == b; }
   #if defined (__GNUC__)
    #pragma GCC diagnostic pop
   #endif
}
