# cmake -DSIGMAKE= -DOLD= -DNEW= -DPORT=<port.cmake's OUT> -DEMULATOR= -P check_port.cmake
# What `sigmake port OLD NEW` found, against the places the two hosts name in
# their image lines: the build's port exited 0, its --tsv form puts each of
# the four places at the new host's offset (continue_game moved, with a new
# signature, which the drill's copy of signatures.h holds), and nothing is
# left without a certain place.
file(READ ${PORT}/port.txt _port_out)
file(STRINGS ${PORT}/port.rc _port_rc)
message("sigmake port (at build time), exit ${_port_rc}:\n${_port_out}")
set(_failed "")
if(NOT _port_rc STREQUAL "0")
  string(APPEND _failed "sigmake port exited ${_port_rc}, expected 0\n")
endif()

# The offsets each host names.
string(REPLACE "|" ";" _emulator "${EMULATOR}")
file(WRITE ${PORT}/image.jsonl "{\"op\":\"image\"}\n")
foreach(_build OLD NEW)
  execute_process(COMMAND ${_emulator} ${${_build}} ${PORT}/image.jsonl OUTPUT_VARIABLE _image
                  RESULT_VARIABLE _rc)
  if(NOT _image MATCHES "host\timage base=[0-9a-f]+ size=[0-9a-f]+ continue_game=([0-9a-f]+) log_info=([0-9a-f]+) fuel_key=([0-9a-f]+) energy_key=([0-9a-f]+)")
    message(FATAL_ERROR "${${_build}} printed no image line (${_rc}):\n${_image}")
  endif()
  set(_i 1)
  foreach(_name continue_game log_info host_fuel_key host_energy_key)
    set(${_build}_${_name} ${CMAKE_MATCH_${_i}})
    math(EXPR _i "${_i} + 1")
  endforeach()
endforeach()

execute_process(COMMAND ${SIGMAKE} port --tsv ${OLD} ${NEW} OUTPUT_VARIABLE _tsv ERROR_VARIABLE _err
                RESULT_VARIABLE _rc)
message("sigmake port --tsv, exit ${_rc}:\n${_tsv}${_err}")
if(NOT _rc EQUAL 0)
  string(APPEND _failed "sigmake port --tsv exited ${_rc}, expected 0\n")
endif()
foreach(_name continue_game log_info host_fuel_key host_energy_key)
  set(_verdict "(unchanged|moved)")
  if(_name STREQUAL "continue_game")
    set(_verdict "(moved)")
  endif()
  if(NOT _tsv MATCHES "(^|\n)${_name}\t${OLD_${_name}}\t${_verdict}\t${NEW_${_name}}\t([^\t\n]+)")
    string(APPEND _failed "${_name}: not at ${OLD_${_name}} in OLD and ${NEW_${_name}} in NEW\n")
  elseif(_name STREQUAL "continue_game")
    set(_signature "${CMAKE_MATCH_3}")
  endif()
endforeach()
if(_tsv MATCHES "\t(ambiguous|not-found|cannot-make)\t")
  string(APPEND _failed "a signature has no certain place in NEW\n")
endif()

# The drill's plugin was built with that signature: the copy's continue game
# text, its literal's pieces joined, is the one port found.
file(READ ${PORT}/sdk/signatures.h _header)
string(REGEX REPLACE "\"\n +\"" "" _header "${_header}")
if(DEFINED _signature AND NOT _header MATCHES "kContinueGameSignature\\{\n? *\"${_signature}\"\\};")
  string(APPEND _failed "the drill's signatures.h does not hold the continue game signature ${_signature}\n")
endif()
if(_failed)
  message(FATAL_ERROR "${_failed}")
endif()
