# cmake -DSOURCE_DIR= -DHEADER=<port.cmake's OUT>/sdk/signatures.h -DWORK= -DTOOLCHAIN= -DPREFIX=
#       [-DWERROR=] [-DJOBS=2] -P rehearse.cmake
# The maintainer's path after the drill's update, done for real on a copy of
# this checkout (WORK/src): sdk/signatures.h replaced by the one
# `sigmake port --apply` wrote (HEADER), hostsim's entries made the next
# build's (entries.S as HOSTSIM_NEXT_BUILD writes it: the simulated game
# follows the real one), and nothing else changed. Then the tests that depend
# on the header are built and run there, in a Windows tree of the copy
# (WORK/build, Release, the Wine prefix PREFIX) and in the native tree nested
# in it (WORK/build/native-tools): every one must pass.
#
# Left out, each for its reason: the drill's own tests (its next build is
# today's build in the copy), the engine's and the OS layer's tests (hook/,
# os/ and tools/pe include nothing of sdk/), the load tests of the console
# watch and the engine under many threads (they state nothing about the
# signatures, and run the same code on any entry), and the tests that are about
# the checkout rather than the header and cost minutes (the README's and the
# tools' help examples and make help's copy, the throwaway Wine prefix, the
# twice-built release, the real update pair).
# A second run rebuilds only what changed: files are copied only when they
# differ.
foreach(var SOURCE_DIR HEADER WORK TOOLCHAIN PREFIX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "rehearse.cmake: -D${var}=... is required")
  endif()
endforeach()
if(NOT JOBS)
  set(JOBS 2)
endif()
set(_src ${WORK}/src)
set(_build ${WORK}/build)

# The copy: the checkout without its build trees, downloads and history.
file(GLOB _entries LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/* ${SOURCE_DIR}/.*)
list(REMOVE_ITEM _entries build cache dist .git . ..)
foreach(_entry ${_entries})
  if(IS_DIRECTORY ${SOURCE_DIR}/${_entry})
    file(GLOB_RECURSE _files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${_entry}/*)
  else()
    set(_files ${_entry})
  endif()
  foreach(_file ${_files})
    cmake_path(GET _file PARENT_PATH _dir)
    file(MAKE_DIRECTORY ${_src}/${_dir})
    file(COPY_FILE ${SOURCE_DIR}/${_file} ${_src}/${_file} ONLY_IF_DIFFERENT)
  endforeach()
endforeach()
if(NOT EXISTS ${_src}/cache)
  file(CREATE_LINK ${SOURCE_DIR}/cache ${_src}/cache SYMBOLIC)
endif()

# The maintainer's two changes.
file(COPY_FILE ${HEADER} ${_src}/sdk/signatures.h ONLY_IF_DIFFERENT)
file(READ ${SOURCE_DIR}/hostsim/entries.S _entries_s)
string(FIND "${_entries_s}" "defined(HOSTSIM_NEXT_BUILD)" _at)
if(_at EQUAL -1)
  message(FATAL_ERROR "hostsim/entries.S has no HOSTSIM_NEXT_BUILD variant to make today's")
endif()
string(REPLACE "defined(HOSTSIM_NEXT_BUILD)" "1" _entries_s "${_entries_s}")
file(WRITE ${WORK}/entries.S "${_entries_s}")
file(COPY_FILE ${WORK}/entries.S ${_src}/hostsim/entries.S ONLY_IF_DIFFERENT)
execute_process(COMMAND diff -u ${SOURCE_DIR}/sdk/signatures.h ${_src}/sdk/signatures.h
                OUTPUT_VARIABLE _diff)
message("the copy's sdk/signatures.h, as sigmake port --apply wrote it:\n${_diff}")

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${_rc}):\n${_out}")
  endif()
  set(_out "${_out}" PARENT_SCOPE)
endfunction()

run("configuring the copy" ${CMAKE_COMMAND} -S ${_src} -B ${_build} -G Ninja
    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_BUILD_TYPE=Release -DKOVI_IMAGE_PAD_MIB=8
    -DKOVI_WINEPREFIX=${PREFIX} -DKOVI_WERROR=${WERROR})
run("building the copy" ${CMAKE_COMMAND} --build ${_build} -j ${JOBS})
set(_left_out "^(drill_.*|hostsim_entries_next_test|readme_examples|help_examples|make_help_readme|wine_prefix_home|plugin_reproducible_dist|byte_pattern_test|os_.*|x64_decoder_test|trampoline_test|inline_hook_test|engine_double_test|hook_.*|pe_exports_test|probe_test|hostsim_threads|hostsim_engine_hook_threads|modfix_stress|modfix_watch_stress_test|plugin_memory_growth)$")
run("the copy's Windows tests" ${CMAKE_CTEST_COMMAND} --test-dir ${_build} -E "${_left_out}" -j ${JOBS}
    --output-on-failure)
message("${_out}")

# The native tests that depend on the header, in the native tree the Windows
# tree built its tools in.
set(_native ${_build}/native-tools)
# Configured again: what it found at its first configure (the proof corpus
# fetched or not) may no longer hold.
run("configuring the copy's native tree" ${CMAKE_COMMAND} ${_native})
set(_native_tests signatures_test sdk_compile_checks hostsim_scenario_test startup_check_test
                  sigcheck_not_a_pe sigcheck_no_signatures sigmake_header_apply_test
                  sigmake_paste_lines_test clang_format_check)
run("building the copy's native tests" ${CMAKE_COMMAND} --build ${_native} -j ${JOBS} --target
    signatures_test hostsim_scenario_test startup_check_test sigmake_header_apply_test
    sigmake_paste_lines_test sigcheck)
list(JOIN _native_tests "|" _native_regex)
run("the copy's native tests" ${CMAKE_CTEST_COMMAND} --test-dir ${_native} -R "^(${_native_regex})$"
    -j ${JOBS} --output-on-failure)
message("${_out}")
list(LENGTH _native_tests _count)
if(NOT _out MATCHES "tests passed, 0 tests failed out of ${_count}\n")
  message(FATAL_ERROR "the copy's native tree does not define all of: ${_native_tests}")
endif()
