# cmake -DPAIR_CHECK= -DFILES= -DWORK= -P pair_check_test.cmake
# The scorer itself: a port's line that names a place other than NEW's export
# of its name is WRONG and fails the pair (exit 1); nothing else does. NEW is
# equal4.dll (bad_input_files): f0 to f3 at 1000, 1040, 1080 and 10c0.
cmake_minimum_required(VERSION 3.25)
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${FILES} ${WORK} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "bad_input_files failed (${_rc})")
endif()
set(_dll ${WORK}/equal4.dll)
file(WRITE ${WORK}/made.tsv "f1\t1040\tmade\t\t48 89 5C 24 08 48 83 EC 20 B8 2A 00 00 00\n")
# what | port's line (tab-separated) | exit | standard output, a regular expression
set(_rows
  "the right place|f1\t1040\tunchanged\t1040\t48 89\tcode equal|0|wrong 0\n"
  "another place, moved|f1\t1040\tmoved\t1080\t48 89\tcode equal|1|WRONG .NEW's export is at 1040.: f1\t"
  "another place, cannot-make|f1\t1040\tcannot-make\t10c0\t\tcode equal|1|WRONG .NEW's export is at 1040."
  "two places for one claim|f1\t1040\tunchanged\t1040,1080\t48 89\tcode equal|1|WRONG"
  "places without a claim|f1\t1040\tambiguous\t1040,1080\t\tseveral|0|ambiguous 1, .*wrong 0\n"
  "no line at all||2|")
set(_failed "")
foreach(row ${_rows})
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 _what)
  list(GET row 1 _line)
  list(GET row 2 _code)
  list(GET row 3 _expected)
  if(_line STREQUAL "")
    file(WRITE ${WORK}/port.tsv "")
  else()
    file(WRITE ${WORK}/port.tsv "${_line}\n")
  endif()
  execute_process(COMMAND ${PAIR_CHECK} score unrated ${_dll} ${_dll} ${WORK}/made.tsv ${WORK}/port.tsv
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc STREQUAL _code OR NOT _out MATCHES "${_expected}")
    string(APPEND _failed "${_what}: exit ${_rc} (want ${_code}), stdout '${_out}', stderr '${_err}'\n")
  endif()
endforeach()
if(_failed)
  message(FATAL_ERROR "${_failed}")
endif()
