# Rewrites the LV2 description that JUCE's helper generates
# (cmake -DBUNDLE=<bundle> -DPARAM_FACTS=<facts.cmake> -P FixLv2Ttl.cmake).
#
# Each fix looks for what is wrong, by its meaning, and leaves a description that is already right
# as it is, so that a JUCE release that writes it correctly passes through unchanged (running this
# on its own output changes nothing; a test checks that):
# dsp.ttl:
# - JUCE 7.0.5 gives a choice parameter scale points in 0..1 while its range is the plain index
#   range, so a host's generic UI offers wrong values; stepped int parameters get none (JUCE 8
#   writes both right). A choice or int parameter whose scale points are not its labels and raw
#   values is given a description built from the parameter table (PARAM_FACTS, written by
#   kivo-param-facts).
# - A maintainer's mailbox written as <> names the description file itself: dropped.
# - The plug-in is also typed doap:Project, the class its doap properties describe.
# - The property under which the default preset stores its program is defined, with a label.
# ui.ttl: ui:noUserResize is a feature and opts:interface extension data, not the other way round.

if(NOT EXISTS "${PARAM_FACTS}")
    message(FATAL_ERROR "no parameter facts at '${PARAM_FACTS}'")
endif()
include("${PARAM_FACTS}")

set(TTL "${BUNDLE}/dsp.ttl")
set(UI_TTL "${BUNDLE}/ui.ttl")

foreach(file IN ITEMS "${TTL}" "${UI_TTL}")
    if(NOT EXISTS "${file}")
        message(FATAL_ERROR "no LV2 description at ${file}")
    endif()
endforeach()

file(READ "${TTL}" ttl)
file(READ "${UI_TTL}" ui_ttl)

# Replaces text that must occur in the named variable.
function(replace_text variable from to)
    string(FIND "${${variable}}" "${from}" found)
    if(found EQUAL -1)
        message(FATAL_ERROR "LV2 description: expected text not found: ${from}")
    endif()
    string(REPLACE "${from}" "${to}" result "${${variable}}")
    set(${variable} "${result}" PARENT_SCOPE)
endfunction()

# Where a parameter's block starts in dsp.ttl and how long it is (up to the blank line after it).
function(block_span symbol start_out length_out)
    string(FIND "${ttl}" "plug:${symbol}\n" start)
    if(start EQUAL -1)
        message(FATAL_ERROR "plug:${symbol} not found in ${TTL}")
    endif()
    string(SUBSTRING "${ttl}" ${start} -1 rest)
    string(FIND "${rest}" "\n\n" length)
    if(length EQUAL -1)
        message(FATAL_ERROR "end of plug:${symbol} not found in ${TTL}")
    endif()
    set(${start_out} ${start} PARENT_SCOPE)
    set(${length_out} ${length} PARENT_SCOPE)
endfunction()

function(replace_block symbol replacement)
    block_span(${symbol} start length)
    string(SUBSTRING "${ttl}" 0 ${start} before)
    math(EXPR after_start "${start} + ${length}")
    string(SUBSTRING "${ttl}" ${after_start} -1 after)
    set(ttl "${before}${replacement}${after}" PARENT_SCOPE)
endfunction()

# The description of one choice or int parameter, scale points included.
function(stepped_block id out)
    set(prefix "KIVO_PARAM_${id}")
    set(kind "${${prefix}_KIND}")
    # Built as a string: the entries hold semicolons, which a CMake list would split.
    set(points "")
    set(separator "")
    if(kind STREQUAL "choice")
        set(properties "lv2:enumeration , lv2:integer")
        set(value ${${prefix}_MIN})
        foreach(label IN LISTS ${prefix}_CHOICES)
            string(APPEND points "${separator}[\n\t\trdfs:label \"${label}\" ;\n\t\trdf:value ${value} ;\n\t]")
            set(separator ", ")
            math(EXPR value "${value} + 1")
        endforeach()
    else()
        set(properties "lv2:integer")
        foreach(value RANGE ${${prefix}_MIN} ${${prefix}_MAX})
            string(APPEND points "${separator}[\n\t\trdfs:label \"${value}\" ;\n\t\trdf:value ${value} ;\n\t]")
            set(separator ", ")
        endforeach()
    endif()
    set(${out} "plug:${id}
\ta lv2:Parameter ;
\trdfs:label \"${${prefix}_NAME}\" ;
\trdfs:range atom:Float ;
\tlv2:default ${${prefix}_DEFAULT} ;
\tlv2:minimum ${${prefix}_MIN} ;
\tlv2:maximum ${${prefix}_MAX} ;
\tlv2:portProperty ${properties} ;
\tlv2:scalePoint ${points} ." PARENT_SCOPE)
endfunction()

# The "label=value" pairs of a parameter's scale points as written in its block, in order.
function(scale_points_of symbol out)
    block_span(${symbol} start length)
    string(SUBSTRING "${ttl}" ${start} ${length} block)
    string(REGEX MATCHALL "rdfs:label \"[^\"]*\" ;[ \t\n]*rdf:value [-+0-9.eE]+" entries "${block}")
    set(pairs "")
    foreach(entry IN LISTS entries)
        string(REGEX REPLACE "rdfs:label \"([^\"]*)\" ;[ \t\n]*rdf:value ([-+0-9.eE]+)" "\\1=\\2" pair "${entry}")
        list(APPEND pairs "${pair}")
    endforeach()
    set(${out} "${pairs}" PARENT_SCOPE)
endfunction()

# The pairs the parameter table gives.
function(expected_scale_points id out)
    set(prefix "KIVO_PARAM_${id}")
    set(pairs "")
    if(KIVO_PARAM_${id}_KIND STREQUAL "choice")
        set(value ${${prefix}_MIN})
        foreach(label IN LISTS ${prefix}_CHOICES)
            list(APPEND pairs "${label}=${value}")
            math(EXPR value "${value} + 1")
        endforeach()
    else()
        foreach(value RANGE ${${prefix}_MIN} ${${prefix}_MAX})
            list(APPEND pairs "${value}=${value}")
        endforeach()
    endif()
    set(${out} "${pairs}" PARENT_SCOPE)
endfunction()

foreach(id IN LISTS KIVO_PARAM_IDS)
    if(KIVO_PARAM_${id}_KIND STREQUAL "choice" OR KIVO_PARAM_${id}_KIND STREQUAL "int")
        scale_points_of(${id} written)
        expected_scale_points(${id} expected)
        if(NOT written STREQUAL expected)
            stepped_block(${id} block)
            replace_block(${id} "${block}")
        endif()
    endif()
endforeach()

# Replaces text where it occurs; nothing to do where it does not.
function(replace_if_present variable from to)
    string(REPLACE "${from}" "${to}" result "${${variable}}")
    set(${variable} "${result}" PARENT_SCOPE)
endfunction()

replace_if_present(ttl "\t\tfoaf:mbox <> ;\n" "")

string(FIND "${ttl}" "doap:Project" has_project)
if(has_project EQUAL -1)
    replace_text(ttl "\ta lv2:InstrumentPlugin ;\n" "\ta lv2:InstrumentPlugin , doap:Project ;\n")
endif()

string(FIND "${ttl}" "plug:Program\n\ta rdf:Property" has_program)
if(has_program EQUAL -1)
    string(APPEND ttl "
plug:Program
\ta rdf:Property ;
\trdfs:label \"Program\" ;
\trdfs:comment \"Index of the program a preset restores\" ;
\trdfs:range <http://www.w3.org/2001/XMLSchema#int> .
")
endif()

replace_if_present(ui_ttl "\t\topts:interface ,\n\t\tui:noUserResize ,\n\t\tui:resize ;" "\t\topts:interface ,\n\t\tui:resize ;")
replace_if_present(ui_ttl "\tlv2:optionalFeature\n\t\tui:noUserResize ,\n\t\topts:interface ,\n\t\topts:options ;"
                          "\tlv2:optionalFeature\n\t\tui:noUserResize ,\n\t\topts:options ;")

file(WRITE "${TTL}" "${ttl}")
file(WRITE "${UI_TTL}" "${ui_ttl}")
