# The LV2 description the framework's helper writes, rewritten after every link of the LV2
# plug-in from the parameter table's facts (FixLv2Ttl.cmake explains what it mends).

# The parameter table's facts for build steps that are not C++ (the LV2 description's rewrite):
# a small program that includes the table writes them as a CMake script.
add_executable(kivo_param_facts tools/paramfacts/main.cpp)
target_include_directories(kivo_param_facts PRIVATE Source)
target_compile_features(kivo_param_facts PRIVATE cxx_std_17)
set(KIVO_PARAM_FACTS "${CMAKE_CURRENT_BINARY_DIR}/generated/ParameterFacts.cmake")
add_custom_command(OUTPUT "${KIVO_PARAM_FACTS}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/generated"
    COMMAND kivo_param_facts "${KIVO_PARAM_FACTS}"
    DEPENDS kivo_param_facts
    COMMENT "Writing the parameter facts"
    VERBATIM)
add_custom_target(kivo_param_facts_file DEPENDS "${KIVO_PARAM_FACTS}")

if(TARGET KivoSynth_LV2)
    # Runs after JUCE's own manifest helper, which was attached to the target first.
    add_dependencies(KivoSynth_LV2 kivo_param_facts_file)
    add_custom_command(TARGET KivoSynth_LV2 POST_BUILD
        COMMAND ${CMAKE_COMMAND} "-DBUNDLE=$<TARGET_FILE_DIR:KivoSynth_LV2>" "-DPARAM_FACTS=${KIVO_PARAM_FACTS}"
                -P "${CMAKE_CURRENT_SOURCE_DIR}/cmake/FixLv2Ttl.cmake"
        VERBATIM)
endif()
