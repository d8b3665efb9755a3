# cmake -DSIGMAKE= -DPAIR_CHECK= -DOLD= -DNEW= -DWORK= -P pair_test.cmake
# The proof on two successive builds: `sigmake port OLD NEW --exports` on a
# copy of NEW without its export table, scored against NEW's real exports.
# Fails when a verdict names a place other than the new export of its name.
if(NOT OLD OR NOT NEW OR NOT EXISTS "${OLD}" OR NOT EXISTS "${NEW}")
  message(FATAL_ERROR "the update pair is missing (run scripts/bootstrap): '${OLD}' '${NEW}'")
endif()
file(MAKE_DIRECTORY ${WORK})
set(_copy ${WORK}/new-without-exports.dll)
foreach(step
    "${PAIR_CHECK};strip;${NEW};${_copy}"
    "${SIGMAKE};make;${OLD};--exports;--tsv"
    "${SIGMAKE};port;${OLD};${_copy};--exports")
  list(GET step 1 _what)
  execute_process(COMMAND ${step} OUTPUT_FILE ${WORK}/${_what}.out ERROR_VARIABLE _err
                  RESULT_VARIABLE _rc)
  # make and port exit 1 when some target has no signature or place.
  if(NOT _rc MATCHES "^[01]$")
    message(FATAL_ERROR "${step} failed (${_rc}): ${_err}")
  endif()
endforeach()
execute_process(COMMAND ${PAIR_CHECK} score ${NEW} ${WORK}/make.out ${WORK}/port.out
                OUTPUT_VARIABLE _table RESULT_VARIABLE _rc)
message("${_table}")
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "wrong places in NEW (see above)")
endif()
