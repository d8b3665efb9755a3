# Checks the built KOVI-RovIzo.dll from the file itself: a 64-bit PE, exactly
# the two entry points exported by their plain names, only system DLLs
# imported, and a version resource carrying the project's version.
#   cmake -DOBJDUMP=... -DWINDRES=... -DDLL=... -DVERSION=x.y.z -P check_dll.cmake
foreach(v OBJDUMP WINDRES DLL VERSION)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "check_dll: -D${v}=... missing")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check_dll: ${OBJDUMP} -p ${DLL} failed (${rc})")
endif()

set(failures "")

if(NOT dump MATCHES "file format pei-x86-64" OR NOT dump MATCHES "Magic[\t ]+020b")
  string(APPEND failures "not a 64-bit PE (PE32+, x86-64)\n")
endif()
# objdump's text, one list item per line (brackets and semicolons made safe).
string(REPLACE ";" "," text "${dump}")
string(REPLACE "[" "<" text "${text}")
string(REPLACE "]" ">" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

# Exports: the rows under "[Ordinal/Name Pointer] Table", "\t[   0] name".
# Imports: the "DLL Name:" lines.
set(exports "")
set(imports "")
set(is_dll OFF)
set(in_names OFF)
foreach(line IN LISTS lines)
  if(line MATCHES "^<Ordinal/Name Pointer> Table")
    set(in_names ON)
  elseif(in_names AND line MATCHES "^[\t ]*< *[0-9]+> ([^\t ]+)$")
    list(APPEND exports "${CMAKE_MATCH_1}")
  else()
    set(in_names OFF)
  endif()
  if(line MATCHES "^[\t ]*DLL Name: (.+)$")
    string(STRIP "${CMAKE_MATCH_1}" dll)
    list(APPEND imports "${dll}")
  endif()
  if(line MATCHES "^[\t ]+DLL$")
    set(is_dll ON)
  endif()
endforeach()

if(NOT is_dll)
  string(APPEND failures "the DLL characteristic is not set\n")
endif()
list(SORT exports)
if(NOT exports STREQUAL "scs_telemetry_init;scs_telemetry_shutdown")
  string(APPEND failures "exports are [${exports}], expected exactly scs_telemetry_init and scs_telemetry_shutdown\n")
endif()

# Imports: only the kernel and the C runtime that ships with Windows.
foreach(dll IN LISTS imports)
  string(TOLOWER "${dll}" lower)
  if(NOT lower MATCHES "^(kernel32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\\.dll$")
    string(APPEND failures "imports ${dll}, which is not a system DLL\n")
  endif()
endforeach()
if(NOT imports)
  string(APPEND failures "no import table found\n")
endif()

# The version resource, read back from the file by windres.
execute_process(COMMAND ${WINDRES} -J coff -O rc -i ${DLL}
                OUTPUT_VARIABLE resources ERROR_VARIABLE windres_error RESULT_VARIABLE rc)
string(REPLACE "." ", " version_commas "${VERSION}")
if(NOT rc EQUAL 0)
  string(APPEND failures "windres cannot read the resources: ${windres_error}\n")
elseif(NOT resources MATCHES "FILEVERSION ${version_commas}, 0"
       OR NOT resources MATCHES "\"ProductVersion\", \"${VERSION}\"")
  string(APPEND failures "no version resource with version ${VERSION}\n")
endif()

list(JOIN imports ", " import_text)
message(STATUS "exports: ${exports}")
message(STATUS "imports: ${import_text}")
if(failures)
  message(FATAL_ERROR "check_dll: ${DLL}\n${failures}")
endif()
