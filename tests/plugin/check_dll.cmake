# Checks the built KOVI-RovIzo.dll from the file itself and its linker map: a
# 64-bit PE (of at most MAX_SIZE bytes, when given), exactly the two entry
# points exported by their plain names, only system DLLs imported, no locale
# or iostream code (neither a C runtime locale import nor a library member
# that brings it), and a version resource carrying the project's version, the
# copyright holder named in LICENSE and the project's release page (none
# while the project sets none).
#   cmake -DOBJDUMP=... -DWINDRES=... -DDLL=... -DMAP=... -DVERSION=x.y.z
#         -DLICENSE=... -DHOME=... [-DMAX_SIZE=bytes] -P check_dll.cmake
foreach(v OBJDUMP WINDRES DLL MAP VERSION LICENSE HOME)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "check_dll: -D${v}=... missing")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check_dll: ${OBJDUMP} -p ${DLL} failed (${rc})")
endif()

set(failures "")

file(SIZE "${DLL}" size)
if(DEFINED MAX_SIZE AND size GREATER MAX_SIZE)
  string(APPEND failures "${size} bytes, more than ${MAX_SIZE}\n")
endif()

if(NOT dump MATCHES "file format pei-x86-64" OR NOT dump MATCHES "Magic[\t ]+020b")
  string(APPEND failures "not a 64-bit PE (PE32+, x86-64)\n")
endif()
# objdump's text, one list item per line (brackets and semicolons made safe).
string(REPLACE ";" "," text "${dump}")
string(REPLACE "[" "<" text "${text}")
string(REPLACE "]" ">" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

# Exports: the rows under "[Ordinal/Name Pointer] Table", "\t[   0] name".
# Imports: the "DLL Name:" lines, each followed by its functions,
# "\t<vma>\t <hint>  name".
set(exports "")
set(imports "")
set(imported_functions "")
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
  elseif(imports AND line MATCHES "^\t[0-9a-f]+\t +[0-9]+  ([^\t ]+)")
    list(APPEND imported_functions "${CMAKE_MATCH_1}")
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

# The C runtime's locale functions: what libstdc++'s locale and stream code
# imports (the plugin itself formats only hexadecimal numbers).
foreach(f IN LISTS imported_functions)
  if(f MATCHES "^_*(setlocale|localeconv|strftime|wcsftime|strcoll|wcscoll|strxfrm|wcsxfrm|lc_codepage_func|lc_handle_func|mb_cur_max_func|create_locale|free_locale|get_current_locale)$")
    string(APPEND failures "imports ${f}, locale code\n")
  endif()
endforeach()

# The linker map's "Archive member included" part names every library member
# linked in and the symbol that brought it: no locale, facet or stream member
# of libstdc++ and no reference to its locale or stream classes.
file(READ "${MAP}" map)
string(FIND "${map}" "Archive member included to satisfy reference by file (symbol)" members_begin)
string(FIND "${map}" "\nDiscarded input sections" members_end)
if(members_begin EQUAL -1 OR members_end LESS members_begin)
  string(APPEND failures "${MAP} has no list of archive members\n")
else()
  math(EXPR members_length "${members_end} - ${members_begin}")
  string(SUBSTRING "${map}" ${members_begin} ${members_length} members)
  string(REGEX MATCHALL "libstdc\\+\\+\\.a\\([^)]*(locale|facet|codecvt|ctype|collate|monetary|numeric_members|time_members|messages|ios|stream)[^)]*\\)"
         locale_members "${members}")
  string(REGEX MATCHALL "std::(__cxx11::)?(locale|ios_base|basic_ios|basic_[io]?stream|basic_[io]?stringstream|basic_streambuf|basic_stringbuf)[^a-z_]"
         locale_symbols "${members}")
  list(TRANSFORM locale_symbols REPLACE ".$" "")
  list(REMOVE_DUPLICATES locale_members)
  list(REMOVE_DUPLICATES locale_symbols)
  foreach(m IN LISTS locale_members)
    string(APPEND failures "links ${m}, locale or iostream code\n")
  endforeach()
  foreach(sym IN LISTS locale_symbols)
    string(APPEND failures "the map names ${sym}, locale or iostream code\n")
  endforeach()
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
else()
  file(STRINGS "${LICENSE}" copyright REGEX "^Copyright \\(c\\) [0-9]+ " LIMIT_COUNT 1)
  string(REGEX REPLACE "^Copyright \\(c\\) [0-9]+ " "" holder "${copyright}")
  string(FIND "${resources}" "\"LegalCopyright\", \"${copyright}\"" at_copyright)
  string(FIND "${resources}" "\"CompanyName\", \"${holder}\"" at_company)
  if(NOT copyright OR at_copyright EQUAL -1 OR at_company EQUAL -1)
    string(APPEND failures "the version resource does not carry '${copyright}' and '${holder}' from LICENSE\n")
  endif()
  string(FIND "${resources}" "\"Comments\", \"Releases and reports: ${HOME}\"" at_home)
  string(FIND "${resources}" "\"Comments\"" at_comments)
  if(HOME AND at_home EQUAL -1)
    string(APPEND failures "the version resource does not name the release page '${HOME}'\n")
  elseif(NOT HOME AND NOT at_comments EQUAL -1)
    string(APPEND failures "the version resource names a release page, but the project sets none\n")
  endif()
endif()

list(JOIN imports ", " import_text)
message(STATUS "size: ${size} bytes")
message(STATUS "exports: ${exports}")
message(STATUS "imports: ${import_text}")
if(failures)
  message(FATAL_ERROR "check_dll: ${DLL}\n${failures}")
endif()
