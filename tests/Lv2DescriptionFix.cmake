# The LV2 description's rewrite (cmake/FixLv2Ttl.cmake) on the framework's own output:
#   cmake -DHELPER=<juce_lv2_helper> -DBINARY=<LV2 binary> -DPARAM_FACTS=<facts> -DFIX=<FixLv2Ttl.cmake>
#         -DWORK=<scratch folder> -P Lv2DescriptionFix.cmake
# The helper writes the description afresh from the binary; the rewrite must change it where the
# framework gets it wrong (the mailbox <>, at least, on every release so far), and running it again
# on its own output, a description that is already right, must change nothing.

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
get_filename_component(name "${BINARY}" NAME)
file(COPY "${BINARY}" DESTINATION "${WORK}")
execute_process(COMMAND "${HELPER}" "${WORK}/${name}" WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT EXISTS "${WORK}/dsp.ttl")
    message(FATAL_ERROR "the framework's helper wrote no description (${status})")
endif()

file(READ "${WORK}/dsp.ttl" generated)

foreach(pass first second)
    execute_process(COMMAND "${CMAKE_COMMAND}" "-DBUNDLE=${WORK}" "-DPARAM_FACTS=${PARAM_FACTS}" -P "${FIX}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "the rewrite failed on its ${pass} pass")
    endif()
    file(READ "${WORK}/dsp.ttl" dsp_${pass})
    file(READ "${WORK}/ui.ttl" ui_${pass})
endforeach()

if(dsp_first STREQUAL generated)
    message(FATAL_ERROR "the rewrite changed nothing in the framework's description")
endif()
string(FIND "${dsp_first}" "foaf:mbox <>" mailbox)
if(NOT mailbox EQUAL -1)
    message(FATAL_ERROR "the empty mailbox <> is still there")
endif()
if(NOT dsp_second STREQUAL dsp_first OR NOT ui_second STREQUAL ui_first)
    message(FATAL_ERROR "a second pass changed a description that was already right")
endif()
message(STATUS "the rewrite fixes the framework's description and leaves its own output unchanged")
