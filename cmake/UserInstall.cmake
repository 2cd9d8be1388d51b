# Puts the built plug-ins and the factory sounds into the player's own folders, or takes them out
# again. install-user-plugins and uninstall-user-plugins run it through the file the build writes
# beside itself, which names what the build made and includes this one:
#   cmake -DMODE=install|uninstall -P <build>/user-install-<config>.cmake
# The folders follow HOME and XDG_DATA_HOME as they are when it runs:
#   ~/.vst3/Kivo Synth.vst3                 the VST3 plug-in
#   ~/.lv2/Kivo Synth.lv2                   the LV2 plug-in, its presets inside
#   ~/.vst3/presets/Kivo Audio/Kivo Synth   the VST3 factory presets
#   $XDG_DATA_HOME/kivo-synth/presets       the Standalone app's factory sounds (~/.local/share/...
#                                           when XDG_DATA_HOME is not an absolute path)
#
# Hosts save a player's presets beside the factory ones, and a player may keep anything in these
# folders, so only what this script put there is ever removed. Each folder's .factory-files lists
# what the last install copied, a line "<SHA-256> <path>" per file. A reinstall or an uninstall
# first removes the files that are ours, then the folders that leaves empty:
#   - in a plug-in bundle (its name is ours), the listed files and any file at a path the build
#     ships, whatever it holds;
#   - in a preset folder, the listed files whose bytes are still those copied (a sound saved over a
#     factory one is the player's now), and files at a factory path that hold the factory bytes
#     (an install made before the lists were kept).
# Lines without a checksum, as the first lists of the state files were written, count as ours.
# A file that is not ours at a path the install would write is left as it is, and said so.

cmake_minimum_required(VERSION 3.22)

if(NOT MODE MATCHES "^(install|uninstall)$")
    message(FATAL_ERROR "usage: cmake -DMODE=install|uninstall -P <build>/user-install-<config>.cmake")
endif()
if(NOT IS_ABSOLUTE "$ENV{HOME}")
    message(FATAL_ERROR "HOME does not name a folder ('$ENV{HOME}'): nowhere to install into")
endif()

set(home "$ENV{HOME}")
if(IS_ABSOLUTE "$ENV{XDG_DATA_HOME}")
    set(data_home "$ENV{XDG_DATA_HOME}")
else()
    set(data_home "${home}/.local/share")
endif()

# Removes FOLDER and then each folder above it, up to and including TOP, while they are empty
# (rmdir refuses a folder that is not). Never climbs above TOP.
function(kivo_remove_empty_folders folder top)
    while(TRUE)
        string(FIND "${folder}/" "${top}/" at)
        if(NOT at EQUAL 0)
            return()
        endif()
        if(IS_DIRECTORY "${folder}" AND NOT IS_SYMLINK "${folder}")
            execute_process(COMMAND rmdir "${folder}" RESULT_VARIABLE failed ERROR_QUIET)
            if(failed)
                return()
            endif()
        endif()
        if(folder STREQUAL top)
            return()
        endif()
        get_filename_component(folder "${folder}" DIRECTORY)
    endwhile()
endfunction()

# kivo_user_files(<what> <bundle|presets> <source folder> <target folder> <top>)
# Installs or uninstalls (MODE) the files under SOURCE into TARGET; TOP is the highest folder that
# is removed once empty (TARGET or a folder above it that holds nothing but ours).
function(kivo_user_files what kind source target top)
    set(list_file "${target}/.factory-files")

    set(shipped)
    if(IS_DIRECTORY "${source}")
        file(GLOB_RECURSE shipped LIST_DIRECTORIES false RELATIVE "${source}" "${source}/*")
        list(REMOVE_ITEM shipped ".factory-files")
        list(SORT shipped)
    elseif(MODE STREQUAL "install")
        message(FATAL_ERROR "${what}: nothing in ${source} (build the target install-user-plugins depends on)")
    endif()

    # What is ours in TARGET now.
    set(ours)
    set(changed)
    if(EXISTS "${list_file}")
        file(STRINGS "${list_file}" lines)
        foreach(line IN LISTS lines)
            set(sum "")
            set(relative "${line}")
            if(line MATCHES "^([0-9a-f]+) (.+)$")
                string(LENGTH "${CMAKE_MATCH_1}" digits)
                if(digits EQUAL 64)
                    set(sum "${CMAKE_MATCH_1}")
                    set(relative "${CMAKE_MATCH_2}")
                endif()
            endif()
            # A list names files inside its own folder, nothing else.
            if(relative STREQUAL "" OR IS_ABSOLUTE "${relative}" OR relative MATCHES "(^|/)\\.\\.?(/|$)")
                continue()
            endif()
            set(file "${target}/${relative}")
            if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
                continue()
            endif()
            if(kind STREQUAL "presets" AND sum)
                file(SHA256 "${file}" now)
                if(NOT now STREQUAL sum)
                    list(APPEND changed "${relative}")
                    continue()
                endif()
            endif()
            list(APPEND ours "${relative}")
        endforeach()
    endif()
    foreach(relative IN LISTS shipped)
        set(file "${target}/${relative}")
        if(relative IN_LIST ours OR relative IN_LIST changed
           OR NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
            continue()
        endif()
        if(kind STREQUAL "presets")
            file(SHA256 "${file}" theirs)
            file(SHA256 "${source}/${relative}" factory)
            if(NOT theirs STREQUAL factory)
                continue()
            endif()
        endif()
        list(APPEND ours "${relative}")
    endforeach()

    foreach(relative IN LISTS changed)
        message(NOTICE "${what}: kept ${target}/${relative}, changed since it was installed")
    endforeach()

    set(folders)
    foreach(relative IN LISTS ours)
        file(REMOVE "${target}/${relative}")
        get_filename_component(folder "${target}/${relative}" DIRECTORY)
        list(APPEND folders "${folder}")
    endforeach()
    file(REMOVE "${list_file}")
    foreach(folder IN LISTS folders)
        kivo_remove_empty_folders("${folder}" "${top}")
    endforeach()
    kivo_remove_empty_folders("${target}" "${top}")

    list(LENGTH ours removed)
    if(MODE STREQUAL "uninstall")
        message(STATUS "${what}: removed ${removed} files from ${target}")
        return()
    endif()

    set(listing "")
    set(copied 0)
    foreach(relative IN LISTS shipped)
        set(file "${target}/${relative}")
        if(EXISTS "${file}" OR IS_SYMLINK "${file}")
            if(NOT relative IN_LIST changed)
                message(NOTICE "${what}: kept ${file}, which was not installed from here")
            endif()
            continue()
        endif()
        get_filename_component(folder "${file}" DIRECTORY)
        file(MAKE_DIRECTORY "${folder}")
        file(COPY_FILE "${source}/${relative}" "${file}")
        file(SHA256 "${file}" sum)
        string(APPEND listing "${sum} ${relative}\n")
        math(EXPR copied "${copied} + 1")
    endforeach()
    if(copied GREATER 0)
        file(WRITE "${list_file}" "${listing}")
    endif()
    message(STATUS "${what}: installed ${copied} files into ${target}")
endfunction()

# The first folder of a relative path ("Kivo Audio" of "Kivo Audio/Kivo Synth").
function(kivo_first_folder path out)
    string(REGEX REPLACE "/.*$" "" first "${path}")
    set(${out} "${first}" PARENT_SCOPE)
endfunction()

if(VST3_BUNDLE)
    get_filename_component(name "${VST3_BUNDLE}" NAME)
    kivo_user_files("VST3 plug-in" bundle "${VST3_BUNDLE}" "${home}/.vst3/${name}" "${home}/.vst3/${name}")
endif()
if(LV2_BUNDLE)
    get_filename_component(name "${LV2_BUNDLE}" NAME)
    kivo_user_files("LV2 plug-in" bundle "${LV2_BUNDLE}" "${home}/.lv2/${name}" "${home}/.lv2/${name}")
endif()
if(VST3_PRESETS)
    kivo_first_folder("${VST3_PRESET_SUBDIR}" first)
    kivo_user_files("VST3 presets" presets "${VST3_PRESETS}"
                    "${home}/.vst3/presets/${VST3_PRESET_SUBDIR}" "${home}/.vst3/presets/${first}")
endif()
if(STATE_PRESETS)
    kivo_first_folder("${STATE_PRESET_SUBDIR}" first)
    kivo_user_files("Standalone app's factory sounds" presets "${STATE_PRESETS}"
                    "${data_home}/${STATE_PRESET_SUBDIR}" "${data_home}/${first}")
endif()
