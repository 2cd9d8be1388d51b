#pragma once

#include "simd/InstructionSets.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

// The kernel tests compare the engine's builds for every instruction set this machine runs. A
// set that cannot run here is not tested here: each test says so in its output and in the XML
// report (properties "instructionSetsRun" and "instructionSetsNotRun"), so that a machine
// without AVX-512 cannot be mistaken for one that tested it.
namespace instructionsets
{
    /** Why a set cannot run here: the processor lacks it, or this binary was built without it. */
    inline std::string whyNotAvailable (kivo::InstructionSet set)
    {
       #if defined (__x86_64__) || defined (__i386__)
        __builtin_cpu_init();
        const auto processorHas = [] (kivo::InstructionSet s)
        {
            switch (s)
            {
                case kivo::InstructionSet::avx2:
                    return __builtin_cpu_supports ("avx2") != 0;
                case kivo::InstructionSet::avx512:
                    return __builtin_cpu_supports ("avx512f") != 0 && __builtin_cpu_supports ("avx512bw") != 0
                        && __builtin_cpu_supports ("avx512dq") != 0 && __builtin_cpu_supports ("avx512vl") != 0;
                case kivo::InstructionSet::sse2:
                    return __builtin_cpu_supports ("sse2") != 0;
                case kivo::InstructionSet::portable:
                    return true;
            }
            return false;
        };

        if (! processorHas (set))
            return "this processor lacks it";
       #endif

        return "not built into this binary";
    }

    /** The sets this binary and processor run, in order from the portable code up. Records and
        prints which they are, and which sets could not run and why. */
    inline std::vector<kivo::InstructionSet> runnable()
    {
        std::vector<kivo::InstructionSet> sets;
        std::string ran, notRun;

        for (auto set : kivo::allInstructionSets)
        {
            if (kivo::isAvailable (set))
            {
                sets.push_back (set);
                ran += (ran.empty() ? "" : " ") + std::string (kivo::nameOf (set));
            }
            else
            {
                notRun += (notRun.empty() ? "" : ", ") + std::string (kivo::nameOf (set)) + " (" + whyNotAvailable (set) + ")";
            }
        }

        ::testing::Test::RecordProperty ("instructionSetsRun", ran);
        ::testing::Test::RecordProperty ("instructionSetsNotRun", notRun.empty() ? "none" : notRun);
        std::cout << "[ kernels  ] ran: " << ran << "; not run: " << (notRun.empty() ? "none" : notRun) << std::endl;
        return sets;
    }
}
