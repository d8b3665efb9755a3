# cmake -DSIGMAKE= -DOLD= -DNEW= -DSIGNATURES=<tree>/sdk/signatures.h -DOUT= -P port.cmake
# The maintainer's step after a game update, at build time: copies SIGNATURES
# to OUT/sdk/signatures.h and runs `sigmake port OLD NEW --apply` on the copy,
# as the maintainer runs it on the real header; keeps what it printed
# (OUT/port.txt, its exit code in OUT/port.rc). It fails only when it cannot
# run sigmake at all; what sigmake found is drill_port's to judge, and a copy
# that sigmake refused to rewrite makes drill_plugin_next fail.
file(MAKE_DIRECTORY ${OUT}/sdk)
file(COPY_FILE ${SIGNATURES} ${OUT}/sdk/signatures.h)
execute_process(COMMAND ${SIGMAKE} port ${OLD} ${NEW} --apply ${OUT}/sdk/signatures.h
                OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc)
file(WRITE ${OUT}/port.txt "${_out}${_err}")
file(WRITE ${OUT}/port.rc "${_rc}\n")
if(NOT _rc MATCHES "^[0-9]+$")
  message(FATAL_ERROR "cannot run ${SIGMAKE}: ${_rc}")
endif()
