# install-user-plugins and uninstall-user-plugins, run as the targets run them but under homes of
# the test's own (HOME and XDG_DATA_HOME point into WORK; the real home is never touched):
#   cmake -DDRIVER=<build>/user-install-<config>.cmake -DVST3_BUNDLE=<built bundle>
#         -DLV2_BUNDLE=<built bundle> -DVST3_PRESETS=<folder> -DSTATE_PRESETS=<folder>
#         -DWORK=<scratch folder> -P UserInstall.cmake
# Our files must be there after an install, the same as built, and gone after an uninstall; a
# player's own presets and saved states beside them, a sound saved over a factory one, other
# plug-ins and whatever else lies in the folders must come through installs, reinstalls and
# uninstalls unchanged. An install made by the earlier targets (whole folders copied, no lists)
# must be taken out by the uninstall all the same.

cmake_minimum_required(VERSION 3.22)

foreach(input DRIVER VST3_BUNDLE LV2_BUNDLE VST3_PRESETS STATE_PRESETS)
    if(NOT EXISTS "${${input}}")
        message(FATAL_ERROR "${input} '${${input}}' does not exist: build the plug-ins and kivo_presets first")
    endif()
endforeach()
if(NOT WORK)
    message(FATAL_ERROR "no WORK folder given")
endif()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
get_filename_component(vst3_name "${VST3_BUNDLE}" NAME)
get_filename_component(lv2_name "${LV2_BUNDLE}" NAME)

function(fail text)
    message(SEND_ERROR "${text}")
endfunction()

# Runs the install or uninstall with HOME and, unless it is empty, XDG_DATA_HOME as given.
function(run mode home data_home)
    if(data_home)
        set(data "XDG_DATA_HOME=${data_home}")
    else()
        set(data "--unset=XDG_DATA_HOME")
    endif()
    execute_process(COMMAND "${CMAKE_COMMAND}" -E env "HOME=${home}" "${data}"
                            "${CMAKE_COMMAND}" -DMODE=${mode} -P "${DRIVER}"
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${mode} failed (${status}):\n${out}${err}")
    endif()
endfunction()

function(write file text)
    get_filename_component(folder "${file}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(WRITE "${file}" "${text}")
endfunction()

function(expect_text file text)
    if(NOT EXISTS "${file}")
        fail("${file} is gone")
    else()
        file(READ "${file}" now)
        if(NOT now STREQUAL text)
            fail("${file} has changed")
        endif()
    endif()
endfunction()

function(expect_gone path)
    if(EXISTS "${path}")
        fail("${path} is still there")
    endif()
endfunction()

function(files_of folder out)
    file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${folder}" "${folder}/*")
    list(SORT found)
    set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Every file of SOURCE is in TARGET with the same bytes, but those named in EXCEPT.
function(expect_installed source target)
    cmake_parse_arguments(arg "" "" "EXCEPT" ${ARGN})
    files_of("${source}" shipped)
    list(LENGTH shipped count)
    if(count EQUAL 0)
        fail("nothing built in ${source}")
    endif()
    foreach(relative IN LISTS shipped)
        if(relative IN_LIST arg_EXCEPT)
            continue()
        endif()
        if(NOT EXISTS "${target}/${relative}")
            fail("${target}/${relative} was not installed")
            continue()
        endif()
        file(SHA256 "${source}/${relative}" built)
        file(SHA256 "${target}/${relative}" installed)
        if(NOT built STREQUAL installed)
            fail("${target}/${relative} differs from the build's")
        endif()
    endforeach()
endfunction()

# TARGET holds exactly the files named (the player's), or does not exist when none are named.
function(expect_only target)
    set(expected ${ARGN})
    list(SORT expected)
    if(NOT expected)
        expect_gone("${target}")
        return()
    endif()
    files_of("${target}" left)
    if(NOT left STREQUAL expected)
        fail("${target} holds [${left}], expected only [${expected}]")
    endif()
endfunction()

# --- A home with the player's files in and around ours ------------------------------------------
set(home "${WORK}/home")
set(vst3 "${home}/.vst3/${vst3_name}")
set(lv2 "${home}/.lv2/${lv2_name}")
set(presets "${home}/.vst3/presets/Kivo Audio/Kivo Synth")
set(states "${home}/.local/share/kivo-synth/presets")

write("${presets}/My Own Sound.vstpreset" "a player's VST3 preset")
write("${presets}/Sketches/Idea.vstpreset" "a player's preset in a folder of their own")
write("${states}/Pad/My Pad.kivostate" "a player's saved state")
write("${states}/notes.txt" "a player's notes")
write("${lv2}/my-preset.ttl" "a host's preset inside the bundle")
write("${home}/.vst3/presets/Kivo Audio/Other Synth/Bass.vstpreset" "another plug-in's preset")
write("${home}/.vst3/Other Synth.vst3/Contents/x86_64-linux/Other Synth.so" "another plug-in")
write("${home}/.lv2/Other Synth.lv2/manifest.ttl" "another plug-in")
set(players
    "${presets}/My Own Sound.vstpreset" "a player's VST3 preset"
    "${presets}/Sketches/Idea.vstpreset" "a player's preset in a folder of their own"
    "${states}/Pad/My Pad.kivostate" "a player's saved state"
    "${states}/notes.txt" "a player's notes"
    "${lv2}/my-preset.ttl" "a host's preset inside the bundle"
    "${home}/.vst3/presets/Kivo Audio/Other Synth/Bass.vstpreset" "another plug-in's preset"
    "${home}/.vst3/Other Synth.vst3/Contents/x86_64-linux/Other Synth.so" "another plug-in"
    "${home}/.lv2/Other Synth.lv2/manifest.ttl" "another plug-in")

function(expect_players_files)
    set(pairs ${players})
    while(pairs)
        list(POP_FRONT pairs file text)
        expect_text("${file}" "${text}")
    endwhile()
endfunction()

run(install "${home}" "")
expect_installed("${VST3_BUNDLE}" "${vst3}")
expect_installed("${LV2_BUNDLE}" "${lv2}")
expect_installed("${VST3_PRESETS}" "${presets}")
expect_installed("${STATE_PRESETS}" "${states}")
expect_players_files()

# The player saves over a factory preset and a factory state; a sound has since left the bank
# (a file the last install listed that the build no longer ships).
files_of("${VST3_PRESETS}" factory_presets)
files_of("${STATE_PRESETS}" factory_states)
list(GET factory_presets 0 saved_over_preset)
list(GET factory_states 0 saved_over_state)
write("${presets}/${saved_over_preset}" "the player's version of a factory preset")
write("${states}/${saved_over_state}" "the player's version of a factory state")
list(APPEND players
    "${presets}/${saved_over_preset}" "the player's version of a factory preset"
    "${states}/${saved_over_state}" "the player's version of a factory state")
file(COPY_FILE "${VST3_PRESETS}/${saved_over_preset}" "${presets}/Retired Sound.vstpreset")
file(SHA256 "${presets}/Retired Sound.vstpreset" retired_sum)
if(NOT EXISTS "${presets}/.factory-files")
    fail("the install left no list of what it copied in ${presets}")
endif()
file(APPEND "${presets}/.factory-files" "${retired_sum} Retired Sound.vstpreset\n")

run(install "${home}" "")
expect_installed("${VST3_BUNDLE}" "${vst3}")
expect_installed("${LV2_BUNDLE}" "${lv2}")
expect_installed("${VST3_PRESETS}" "${presets}" EXCEPT "${saved_over_preset}")
expect_installed("${STATE_PRESETS}" "${states}" EXCEPT "${saved_over_state}")
expect_gone("${presets}/Retired Sound.vstpreset")
expect_players_files()

run(uninstall "${home}" "")
expect_players_files()
expect_only("${vst3}")
expect_only("${lv2}" "my-preset.ttl")
expect_only("${presets}" "My Own Sound.vstpreset" "Sketches/Idea.vstpreset" "${saved_over_preset}")
expect_only("${states}" "Pad/My Pad.kivostate" "notes.txt" "${saved_over_state}")

# Again, with nothing of ours left: nothing changes.
run(uninstall "${home}" "")
expect_players_files()
expect_only("${presets}" "My Own Sound.vstpreset" "Sketches/Idea.vstpreset" "${saved_over_preset}")

# --- A home with an install the earlier targets made, XDG_DATA_HOME set ---------------------------
set(home "${WORK}/earlier")
set(data_home "${WORK}/earlier-data")
set(vst3 "${home}/.vst3/${vst3_name}")
set(lv2 "${home}/.lv2/${lv2_name}")
set(presets "${home}/.vst3/presets/Kivo Audio/Kivo Synth")
set(states "${data_home}/kivo-synth/presets")

file(COPY "${VST3_BUNDLE}" DESTINATION "${home}/.vst3")
file(COPY "${LV2_BUNDLE}" DESTINATION "${home}/.lv2")
file(MAKE_DIRECTORY "${presets}")
file(COPY "${VST3_PRESETS}/" DESTINATION "${presets}")
file(MAKE_DIRECTORY "${states}")
file(COPY "${STATE_PRESETS}/" DESTINATION "${states}")
string(REPLACE ";" "\n" plain_list "${factory_states}")
file(WRITE "${states}/.factory-files" "${plain_list}\n")
write("${states}/Lead/Mine.kivostate" "a player's saved state")
set(players "${states}/Lead/Mine.kivostate" "a player's saved state")

run(uninstall "${home}" "${data_home}")
expect_players_files()
expect_only("${vst3}")
expect_only("${lv2}")
expect_only("${home}/.vst3/presets/Kivo Audio")
expect_only("${states}" "Lead/Mine.kivostate")

run(install "${home}" "${data_home}")
expect_installed("${STATE_PRESETS}" "${states}")
expect_installed("${VST3_PRESETS}" "${presets}")
expect_gone("${home}/.local/share/kivo-synth")
run(uninstall "${home}" "${data_home}")
expect_players_files()
expect_only("${vst3}")
expect_only("${lv2}")
expect_only("${home}/.vst3/presets/Kivo Audio")
expect_only("${states}" "Lead/Mine.kivostate")

message(STATUS "installs, reinstalls and uninstalls touch only our own files")
