# cmake -DSIGMAKE= -DPE= -DNOT_PE= -DWORK= -P bad_input_test.cmake
# Bad input to sigmake: exit 2 and one clear line on standard error, each.
file(MAKE_DIRECTORY ${WORK})
set(_cut ${WORK}/truncated.dll)
execute_process(COMMAND head -c 700 ${PE} OUTPUT_FILE ${_cut})
# what | arguments (,-separated) | the line, a regular expression
set(_rows
  "unreadable|make,${WORK}/missing.exe,1000|missing.exe: not a readable file$"
  "not PE|make,${NOT_PE},1000|: not a Windows executable \\(no MZ header\\)$"
  "truncated|port,${_cut},${PE}|truncated.dll: .*cut off$|truncated.dll: .*lies outside "
  "TARGET outside the image|make,${PE},fffffff0|TARGET fffffff0 lies outside the image \\(size [0-9a-f]+\\)$"
  "TARGET not exported|make,${PE},no_such_function|: no export named no_such_function$"
  "malformed --signature|port,${PE},${PE},--signature,x=48 8G|--signature x: '48 8G' is not a signature"
  "--signature without a name|port,${PE},${PE},--signature,=48|--signature wants NAME=TEXT"
  "no command|nothing|^usage: sigmake make FILE TARGET")
set(_failed "")
foreach(row ${_rows})
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 _what)
  list(GET row 1 _args)
  list(SUBLIST row 2 -1 _expected)
  string(REPLACE "," ";" _args "${_args}")
  execute_process(COMMAND ${SIGMAKE} ${_args} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out
                  ERROR_VARIABLE _err)
  string(REGEX REPLACE "\n$" "" _first "${_err}")
  string(REGEX REPLACE "\n.*" "" _first "${_first}")
  set(_ok FALSE)
  foreach(e ${_expected})
    if(_first MATCHES "${e}")
      set(_ok TRUE)
    endif()
  endforeach()
  if(NOT _rc EQUAL 2 OR NOT _ok OR NOT _out STREQUAL "")
    string(APPEND _failed "${_what}: exit ${_rc}, stderr '${_err}', stdout '${_out}'\n")
  endif()
endforeach()
if(_failed)
  message(FATAL_ERROR "${_failed}")
endif()
