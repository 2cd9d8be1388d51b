#pragma once

// Entry points of the per-instruction-set translation units behind Saturation.h.
namespace kivo::saturationkernels
{
    void saturateSse2 (float* samples, int numSamples) noexcept;
    void tanhSse2 (float* values, int numValues) noexcept;

    void saturateAvx2 (float* samples, int numSamples) noexcept;
    void tanhAvx2 (float* values, int numValues) noexcept;
}
