# cmake -DSIGMAKE= -DPAIR_CHECK= -DKIND= -DOLD= [-DNEW=] -DWORK= [-DENFORCE=ON] -P pair_test.cmake
# The proof on two builds of one DLL: `sigmake port OLD NEW --exports` on a
# copy of NEW without its export table, scored against NEW's real exports,
# one row per pair. KIND: minor (successive releases, or the same reversed),
# unrated (a larger step: its rates are only reported), identical (NEW is
# OLD) or rebased (NEW is OLD based elsewhere, made here).
# Fails when a verdict names a place other than the new export of its name;
# with ENFORCE, also when the rates KIND asks for are not met (else they are
# reported). WORK/misses.tsv lists the targets the rates count that port left
# without their place, with port's evidence.
if(NOT OLD OR NOT EXISTS "${OLD}" OR (KIND MATCHES "^(minor|unrated)$" AND (NOT NEW OR NOT EXISTS "${NEW}")))
  message(FATAL_ERROR "the pair is missing (run scripts/bootstrap --corpus): '${OLD}' '${NEW}'")
endif()
file(MAKE_DIRECTORY ${WORK})
set(_copy ${WORK}/new-without-exports.dll)
set(_steps)
if(KIND STREQUAL "identical")
  set(NEW ${OLD})
elseif(KIND STREQUAL "rebased")
  # Another base, 4 GiB away from the old one: every relocated address moves.
  set(NEW ${WORK}/rebased.dll)
  list(APPEND _steps "${PAIR_CHECK}^rebase^${OLD}^${NEW}^7ff600000000")
endif()
list(APPEND _steps
  "${PAIR_CHECK}^strip^${NEW}^${_copy}"
  "${SIGMAKE}^make^${OLD}^--exports^--tsv")
foreach(step ${_steps})
  string(REPLACE "^" ";" step "${step}")
  list(GET step 1 _what)
  execute_process(COMMAND ${step} OUTPUT_FILE ${WORK}/${_what}.out ERROR_VARIABLE _err
                  RESULT_VARIABLE _rc)
  # make exits 1 when some target has no signature.
  if(NOT _rc MATCHES "^[01]$")
    message(FATAL_ERROR "${step} failed (${_rc}): ${_err}")
  endif()
endforeach()
# port exits 1 when some target has no certain place.
execute_process(COMMAND ${PAIR_CHECK} run ${WORK}/port.out ${SIGMAKE} port ${OLD} ${_copy} --exports
                OUTPUT_VARIABLE _figures ERROR_VARIABLE _err RESULT_VARIABLE _rc)
if(NOT _rc MATCHES "^[01]$")
  message(FATAL_ERROR "sigmake port failed (${_rc}): ${_err}")
endif()
string(STRIP "${_figures}" _figures)
set(_enforce)
if(ENFORCE)
  set(_enforce --enforce)
endif()
execute_process(COMMAND ${PAIR_CHECK} score ${KIND} ${NEW} ${_copy} ${WORK}/make.out ${WORK}/port.out
                        ${_enforce} --figures "${_figures}" --misses ${WORK}/misses.tsv
                OUTPUT_VARIABLE _table RESULT_VARIABLE _rc)
message("${_table}")
if(_rc EQUAL 3)
  message(FATAL_ERROR "the rates are not met (see above)")
elseif(NOT _rc EQUAL 0)
  message(FATAL_ERROR "wrong places in NEW (see above)")
endif()
