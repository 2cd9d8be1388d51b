# Rewrites the LV2 description that JUCE's helper generates (cmake -DTTL=<dsp.ttl> -P FixLv2Ttl.cmake).
# JUCE 7.0.5 gives the choice parameter scale points in 0..1 while its range is the plain index
# range 0..3, so a host's generic UI offers wrong values; the stepped voice count gets none.
# Both blocks are replaced with descriptions whose scale points lie in the parameters' ranges.

if(NOT EXISTS "${TTL}")
    message(FATAL_ERROR "no LV2 description at ${TTL}")
endif()

file(READ "${TTL}" ttl)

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
file(WRITE "${TTL}" "${ttl}")
