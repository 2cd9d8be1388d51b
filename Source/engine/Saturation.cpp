/*
 * Hands each in-place run to a kernel table, picked by the given instruction set or else the
 * active one.
 */
#include "Saturation.h"
#include "Kernels.h"

namespace kivo
{
void saturateInPlace (float* samples, int numSamples, InstructionSet set) noexcept { kernelsFor (set).saturate (samples, numSamples); }
void tanhInPlace (float* values, int numValues, InstructionSet set) noexcept      { kernelsFor (set).tanh (values, numValues); }

// The table is fetched once per call, so one kernel handles the whole run.
void saturateInPlace (float* samples, int numSamples) noexcept { activeKernels().saturate (samples, numSamples); }
void tanhInPlace (float* values, int numValues) noexcept       { activeKernels().tanh (values, numValues); }
}
