# Puts the factory sounds' state files into the player's preset folder, or takes them out again
# (install-user-plugins and uninstall-user-plugins run it):
#   cmake -DMODE=install|uninstall -DSOURCE=<build>/presets/states -DTARGET=<folder> -P UserStatePresets.cmake
# Only the factory files are touched: states a player saved beside them stay. TARGET/.factory-files
# lists what the last install copied, so that the next install or an uninstall removes exactly
# those, files of sounds renamed or dropped since included.

if(NOT MODE MATCHES "^(install|uninstall)$" OR NOT TARGET)
    message(FATAL_ERROR "usage: cmake -DMODE=install|uninstall -DSOURCE=FOLDER -DTARGET=FOLDER -P UserStatePresets.cmake")
endif()

get_filename_component(TARGET "${TARGET}" ABSOLUTE)
if(SOURCE)
    get_filename_component(SOURCE "${SOURCE}" ABSOLUTE)
endif()
set(list_file "${TARGET}/.factory-files")

# Removes a folder only when it is empty (rmdir refuses otherwise).
function(remove_if_empty folder)
    if(IS_DIRECTORY "${folder}")
        execute_process(COMMAND rmdir "${folder}" RESULT_VARIABLE ignored ERROR_QUIET)
    endif()
endfunction()

if(EXISTS "${list_file}")
    file(STRINGS "${list_file}" previous)
    set(folders)
    foreach(relative IN LISTS previous)
        file(REMOVE "${TARGET}/${relative}")
        get_filename_component(folder "${TARGET}/${relative}" DIRECTORY)
        list(APPEND folders "${folder}")
    endforeach()
    file(REMOVE "${list_file}")
    list(REMOVE_DUPLICATES folders)
    foreach(folder IN LISTS folders)
        remove_if_empty("${folder}")
    endforeach()
endif()

if(MODE STREQUAL "uninstall")
    remove_if_empty("${TARGET}")
    get_filename_component(parent "${TARGET}" DIRECTORY)
    remove_if_empty("${parent}")
    return()
endif()

if(NOT IS_DIRECTORY "${SOURCE}")
    message(FATAL_ERROR "no state files in ${SOURCE} (build the target kivo_presets)")
endif()

file(GLOB_RECURSE files RELATIVE "${SOURCE}" "${SOURCE}/*.kivostate")
list(SORT files)
set(listing "")
foreach(relative IN LISTS files)
    get_filename_component(folder "${TARGET}/${relative}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(COPY_FILE "${SOURCE}/${relative}" "${TARGET}/${relative}")
    string(APPEND listing "${relative}\n")
endforeach()
file(WRITE "${list_file}" "${listing}")
list(LENGTH files count)
message(STATUS "Installed ${count} factory sounds into ${TARGET}")
