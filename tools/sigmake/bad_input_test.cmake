# cmake -DSIGMAKE= -DPE= -DNOT_PE= -DWORK= -P bad_input_test.cmake
# Bad input to sigmake: exit 2 and one clear line on standard error, each.
# cmake -DSIGMAKE= -DFILES= -DLIMIT_KB= -DWORK= -P bad_input_test.cmake
# Hostile files (FILES writes them): each a bounded answer (exit 0 or 1 and
# its output) or exit 2 with one line, within the test's timeout and, when
# LIMIT_KB is not 0, within that much address space. With LIMIT_KB 0 (the
# sanitizer tree) the port rows are left out: decoding the 64 MiB function,
# linear work, takes minutes there.
file(MAKE_DIRECTORY ${WORK})
if(FILES)
  execute_process(COMMAND ${FILES} ${WORK} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "bad_input_files failed (${_rc})")
  endif()
  # what | arguments (,-separated) | exit codes (digits) | standard output, a regular
  # expression [| port: with LIMIT_KB only]
  set(_rows
    "names, TARGET an offset|make,names.dll,1000|0|signature: \"48 89 5C 24 08\""
    "names, every export|make,names.dll,--exports,--tsv|0|^#1\t1000\tmade\t"
    "a name per function|make,names_many.dll,--exports,--tsv|0|^#1\t1000\tmade\t"
    "overlapping functions, port|port,unwind.dll,unwind.dll|01|sigmake: port |port"
    "overlapping functions, make|make,unwind.dll,1000|0|signature: "
    "zeros, one target|make,zeros.dll,2000|1|no signature: no longer signature than 64 bytes is made .--max.. its first 64 bytes also occur at .[0-9a-f]+\n"
    "zeros, every export|make,zeros.dll,--exports,--tsv|1|^f0\t2000\tcannot-make\t"
    "zeros, the longest signature|make,zeros_text.dll,200000,--max,4096|1|no signature: no longer signature than 4096 bytes is made .--max.. its first 4096 bytes also occur at .[0-9a-f]+\n"
    "zeros and overlapping functions|port,zeros.dll,unwind.dll|01|sigmake: port |port"
    "equal functions, every export|make,equal.dll,--exports,--tsv|1|^f0\t1000\tcannot-make\t"
    "equal functions, port|port,equal.dll,equal.dll,--exports|1|^f0\t1000\t|port")
  set(_failed "")
  foreach(row ${_rows})
    string(REPLACE "|" ";" row "${row}")
    list(GET row 0 _what)
    list(GET row 1 _args)
    list(GET row 2 _codes)
    list(GET row 3 _expected)
    list(LENGTH row _fields)
    if(_fields GREATER 4 AND NOT LIMIT_KB)
      continue()
    endif()
    string(REPLACE "," ";" _args "${_args}")
    set(_run ${SIGMAKE} ${_args})
    if(LIMIT_KB)
      set(_run sh -c "ulimit -v ${LIMIT_KB} && exec \"$@\"" sh ${_run})
    endif()
    execute_process(COMMAND ${_run} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE _rc
                    OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
    string(FIND "${_codes}" "${_rc}" _code_at)
    if(NOT _rc MATCHES "^[0-9]$" OR _code_at LESS 0 OR NOT _out MATCHES "${_expected}")
      string(SUBSTRING "${_out}" 0 400 _out)
      string(APPEND _failed "${_what}: exit ${_rc}, stderr '${_err}', stdout '${_out}'\n")
    endif()
  endforeach()
  # Two images of 1 GiB each where the address space allows 2 GiB: exit 2 and
  # one line, not an abort.
  if(LIMIT_KB)
    execute_process(COMMAND sh -c "ulimit -v 2097152 && exec \"$@\"" sh ${SIGMAKE} port zeros.dll zeros.dll
                    WORKING_DIRECTORY ${WORK} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 2 OR NOT _err MATCHES "^sigmake: out of memory: [^\n]*\n$")
      string(APPEND _failed "two 1 GiB images in 2 GiB: exit ${_rc}, stderr '${_err}'\n")
    endif()
  endif()
  if(_failed)
    message(FATAL_ERROR "${_failed}")
  endif()
  return()
endif()
set(_cut ${WORK}/truncated.dll)
execute_process(COMMAND head -c 700 ${PE} OUTPUT_FILE ${_cut})
# --apply is pointed at a copy: a fault would rewrite it, not the checkout.
set(_not_header ${WORK}/not_a_header.txt)
file(COPY_FILE ${NOT_PE} ${_not_header})
# what | arguments (,-separated) | the line, a regular expression
set(_rows
  "unreadable|make,${WORK}/missing.exe,1000|missing.exe: not a readable file$"
  "not PE|make,${NOT_PE},1000|: not a Windows executable \\(no MZ header\\)$"
  "truncated|port,${_cut},${PE}|truncated.dll: .*cut off$|truncated.dll: .*lies outside "
  "TARGET outside the image|make,${PE},fffffff0|TARGET fffffff0 lies outside the image \\(size [0-9a-f]+\\)$"
  "TARGET not exported|make,${PE},no_such_function|: no export named no_such_function$"
  "malformed --signature|port,${PE},${PE},--signature,x=48 8G|--signature x: '48 8G' is not a signature"
  "--signature without a name|port,${PE},${PE},--signature,=48|--signature wants NAME=TEXT"
  "--apply without a file|port,${PE},${PE},--apply|--apply needs a value"
  "--apply to make|make,${PE},1000,--apply,${_not_header}|--apply belongs to port"
  "--apply with --exports|port,${PE},${PE},--exports,--apply,${_not_header}|port takes --apply or --exports, not both"
  "--apply to a missing header|port,${PE},${PE},--apply,${WORK}/missing.h|missing.h: cannot read it$"
  "--apply to a file of another form|port,${PE},${PE},--apply,${_not_header}|not_a_header.txt: the header has no definition of kContinueGameSignature$"
  "no command|nothing|^usage: sigmake make FILE TARGET")
set(_failed "")
file(SHA256 ${_not_header} _before)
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
# A refused --apply writes nothing.
file(SHA256 ${_not_header} _after)
if(NOT _after STREQUAL _before)
  string(APPEND _failed "--apply changed ${_not_header}\n")
endif()
if(_failed)
  message(FATAL_ERROR "${_failed}")
endif()
