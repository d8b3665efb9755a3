# cmake -DSIGMAKE= -DOLD= -DNEW= -DSIGNATURES=<tree>/sdk/signatures.h -DOUT= -P port.cmake
# The maintainer's step after a game update, at build time: runs
# `sigmake port OLD NEW`, keeps what it printed (OUT/port.txt, its exit code in
# OUT/port.rc) and writes OUT/sdk/signatures.h: a copy of SIGNATURES with the
# lines sigmake wrote to paste in place of the ones they change. It fails only
# when it cannot run sigmake at all; what sigmake found is drill_port's to
# judge, and a copy without the new lines makes drill_plugin_next fail.
execute_process(COMMAND ${SIGMAKE} port ${OLD} ${NEW} OUTPUT_VARIABLE _out ERROR_VARIABLE _err
                RESULT_VARIABLE _rc)
file(WRITE ${OUT}/port.txt "${_out}${_err}")
file(WRITE ${OUT}/port.rc "${_rc}\n")
if(NOT _rc MATCHES "^[0-9]+$")
  message(FATAL_ERROR "cannot run ${SIGMAKE}: ${_rc}")
endif()

# A pasted definition runs from its head to its "};" (a signature text holds
# no ';'); a length check is one line. The matches hold ';', so they are taken
# one at a time rather than as a list.
file(READ ${SIGNATURES} _header)
set(_definition "inline constexpr scan::Signature (k[A-Za-z]+Signature)\\{[^;]*;\n")
set(_length "static_assert\\((k[A-Za-z]+Signature)\\.length\\(\\) == [0-9]+\\);\n")
foreach(_form_name _definition _length)
  set(_form "${${_form_name}}")
  set(_rest "${_out}")
  while(_rest MATCHES "${_form}")
    set(_line "${CMAKE_MATCH_0}")
    set(_name "${CMAKE_MATCH_1}")
    string(FIND "${_rest}" "${_line}" _at)
    string(LENGTH "${_line}" _length_of_line)
    math(EXPR _at "${_at} + ${_length_of_line}")
    string(SUBSTRING "${_rest}" ${_at} -1 _rest)
    string(REPLACE "(k[A-Za-z]+Signature)" "${_name}" _old_form "${_form}")
    if(NOT _header MATCHES "${_old_form}")
      message(FATAL_ERROR "sigmake wrote a line for ${_name}, which ${SIGNATURES} does not have:\n${_line}")
    endif()
    string(REPLACE "${CMAKE_MATCH_0}" "${_line}" _header "${_header}")
  endwhile()
endforeach()
file(WRITE ${OUT}/sdk/signatures.h "${_header}")
