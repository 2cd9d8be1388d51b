# The factory presets, built into kivo from presets/factory-presets.json (read again whenever it
# changes) and written as preset files for hosts and the Standalone app by kivo_preset_files.
set(KIVO_PRESETS_JSON "${CMAKE_CURRENT_SOURCE_DIR}/presets/factory-presets.json")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KIVO_PRESETS_JSON}")
file(READ "${KIVO_PRESETS_JSON}" KIVO_PRESETS_TEXT)
file(CONFIGURE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/generated/FactoryPresetsData.cpp"
     CONTENT "// Generated from presets/factory-presets.json; do not edit.\nextern const char* const kivoFactoryPresetsJson;\nconst char* const kivoFactoryPresetsJson = R\"kivopresets(@KIVO_PRESETS_TEXT@)kivopresets\";\n"
     @ONLY)
set(KIVO_PRESETS_DATA "${CMAKE_CURRENT_BINARY_DIR}/generated/FactoryPresetsData.cpp")

add_executable(kivo_preset_files tools/presetfiles/main.cpp)
target_link_libraries(kivo_preset_files PRIVATE kivo_core)

# One .vstpreset per factory sound, in presets/vst3 of the build folder; the LV2 presets go into the
# bundle, again whenever the bundle is relinked (the wrapper's helper then rewrites its manifest)
# or the bank changes.
set(KIVO_VST3_PRESETS_DIR "${CMAKE_CURRENT_BINARY_DIR}/presets/vst3")
add_custom_command(OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/presets/vst3.stamp"
    COMMAND kivo_preset_files vst3 "${KIVO_VST3_PRESETS_DIR}"
    COMMAND ${CMAKE_COMMAND} -E touch "${CMAKE_CURRENT_BINARY_DIR}/presets/vst3.stamp"
    DEPENDS kivo_preset_files "${KIVO_PRESETS_JSON}"
    COMMENT "Writing the factory presets as VST3 preset files"
    VERBATIM)
set(KIVO_PRESET_STAMPS "${CMAKE_CURRENT_BINARY_DIR}/presets/vst3.stamp")

if(TARGET KivoSynth_LV2)
    add_custom_command(OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/presets/lv2.stamp"
        COMMAND kivo_preset_files lv2 "$<TARGET_FILE_DIR:KivoSynth_LV2>" "${KIVO_LV2_URI}"
        COMMAND ${CMAKE_COMMAND} -E touch "${CMAKE_CURRENT_BINARY_DIR}/presets/lv2.stamp"
        DEPENDS kivo_preset_files KivoSynth_LV2 "$<TARGET_FILE:KivoSynth_LV2>" "${KIVO_PRESETS_JSON}"
        COMMENT "Writing the factory presets into the LV2 bundle"
        VERBATIM)
    list(APPEND KIVO_PRESET_STAMPS "${CMAKE_CURRENT_BINARY_DIR}/presets/lv2.stamp")
endif()

# One saved state per factory sound, <Category>/<Name>.kivostate in presets/states of the build
# folder: the bytes the Standalone app's "Load a saved state..." and `kivo render --state` read.
# A target of its own, so that the tests that read them need not build the plug-ins.
set(KIVO_STATE_PRESETS_DIR "${CMAKE_CURRENT_BINARY_DIR}/presets/states")
add_custom_command(OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/presets/states.stamp"
    COMMAND kivo_preset_files state "${KIVO_STATE_PRESETS_DIR}"
    COMMAND ${CMAKE_COMMAND} -E touch "${CMAKE_CURRENT_BINARY_DIR}/presets/states.stamp"
    DEPENDS kivo_preset_files "${KIVO_PRESETS_JSON}"
    COMMENT "Writing the factory presets as saved state files"
    VERBATIM)
add_custom_target(kivo_state_presets DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/presets/states.stamp")

add_custom_target(kivo_presets ALL DEPENDS ${KIVO_PRESET_STAMPS})
add_dependencies(kivo_presets kivo_state_presets)
