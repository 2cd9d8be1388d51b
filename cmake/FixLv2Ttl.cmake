# Rewrites the LV2 description that JUCE's helper generates (cmake -DBUNDLE=<bundle> -P FixLv2Ttl.cmake).
#
# dsp.ttl:
# - JUCE 7.0.5 gives the choice parameter scale points in 0..1 while its range is the plain index
#   range 0..3, so a host's generic UI offers wrong values; the stepped voice count gets none.
#   Both blocks are replaced with descriptions whose scale points lie in the parameters' ranges.
# - The maintainer's mailbox is written as <>, which names the description file itself: dropped.
# - The plug-in is also typed doap:Project, the class its doap properties describe.
# - The property under which the default preset stores its program is defined, with a label.
# ui.ttl: ui:noUserResize is a feature and opts:interface extension data, not the other way round.
#
# Run on the helper's own output only: each step checks that it found what it replaces.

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

function(replace_block symbol replacement)
    string(FIND "${ttl}" "plug:${symbol}\n" start)
    if(start EQUAL -1)
        message(FATAL_ERROR "plug:${symbol} not found in ${TTL}")
    endif()
    string(SUBSTRING "${ttl}" ${start} -1 rest)
    string(FIND "${rest}" "\n\n" length)
    if(length EQUAL -1)
        message(FATAL_ERROR "end of plug:${symbol} not found in ${TTL}")
    endif()
    string(SUBSTRING "${ttl}" 0 ${start} before)
    math(EXPR after_start "${start} + ${length}")
    string(SUBSTRING "${ttl}" ${after_start} -1 after)
    set(ttl "${before}${replacement}${after}" PARENT_SCOPE)
endfunction()

set(waveform "plug:waveform
	a lv2:Parameter ;
	rdfs:label \"Waveform\" ;
	rdfs:range atom:Float ;
	lv2:default 1 ;
	lv2:minimum 0 ;
	lv2:maximum 3 ;
	lv2:portProperty lv2:enumeration , lv2:integer ;
	lv2:scalePoint [
		rdfs:label \"Sine\" ;
		rdf:value 0 ;
	], [
		rdfs:label \"Saw\" ;
		rdf:value 1 ;
	], [
		rdfs:label \"Square\" ;
		rdf:value 2 ;
	], [
		rdfs:label \"Triangle\" ;
		rdf:value 3 ;
	] .")

set(points "")
foreach(n RANGE 1 7)
    if(n GREATER 1)
        string(APPEND points ", ")
    endif()
    string(APPEND points "[\n\t\trdfs:label \"${n}\" ;\n\t\trdf:value ${n} ;\n\t]")
endforeach()

set(voices "plug:voices
	a lv2:Parameter ;
	rdfs:label \"Voices\" ;
	rdfs:range atom:Float ;
	lv2:default 3 ;
	lv2:minimum 1 ;
	lv2:maximum 7 ;
	lv2:portProperty lv2:integer ;
	lv2:scalePoint ${points} .")

replace_block(waveform "${waveform}")
replace_block(voices "${voices}")

replace_text(ttl "\t\tfoaf:mbox <> ;\n" "")
replace_text(ttl "\ta lv2:InstrumentPlugin ;\n" "\ta lv2:InstrumentPlugin , doap:Project ;\n")
string(APPEND ttl "
plug:Program
\ta rdf:Property ;
\trdfs:label \"Program\" ;
\trdfs:comment \"Index of the program a preset restores\" ;
\trdfs:range <http://www.w3.org/2001/XMLSchema#int> .
")

replace_text(ui_ttl "\t\topts:interface ,\n\t\tui:noUserResize ,\n\t\tui:resize ;" "\t\topts:interface ,\n\t\tui:resize ;")
replace_text(ui_ttl "\tlv2:optionalFeature\n\t\tui:noUserResize ,\n\t\topts:interface ,\n\t\topts:options ;"
                    "\tlv2:optionalFeature\n\t\tui:noUserResize ,\n\t\topts:options ;")

file(WRITE "${TTL}" "${ttl}")
file(WRITE "${UI_TTL}" "${ui_ttl}")
