# Compile options of the engine's per-instruction-set kernels and of its own math functions.

# The engine's own transcendental functions round every multiply and add on their own, as the
# algorithms they carry over were written.
set_source_files_properties(Source/engine/MathFunctions.cpp PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")

# The AVX2 and AVX-512 kernels: only their own files are built for those instruction sets, never
# with fused multiply-adds, which would change their results. -ffp-contract=off keeps the compiler
# from fusing; -mno-fma also keeps the FMA instructions out of the AVX2 file (AVX-512F contains
# its own fused forms, and clang's -mno-fma would switch AVX-512 off altogether). They run only
# where the processor reports the set.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND NOT CMAKE_OSX_ARCHITECTURES
   AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_sources(KivoSynth PRIVATE Source/engine/KernelsAvx2.cpp Source/engine/KernelsAvx512.cpp)
    set_source_files_properties(Source/engine/KernelsAvx2.cpp PROPERTIES COMPILE_OPTIONS "-mavx2;-mno-fma;-ffp-contract=off")
    set_source_files_properties(Source/engine/KernelsAvx512.cpp
                                PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512bw;-mavx512dq;-mavx512vl;-ffp-contract=off")
    target_compile_definitions(KivoSynth PRIVATE KIVO_X86_KERNELS=1)
endif()
