# GoogleTest in both trees: Debian's prebuilt library natively, Debian's
# googletest sources cross-compiled for Windows.
if(KOVI_WINDOWS)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  # Our port header goes in front of googletest's own, in every target that
  # sees googletest (see cmake/gtest-win32).
  include_directories(BEFORE ${CMAKE_CURRENT_LIST_DIR}/gtest-win32)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(_kovi_gtest_src /usr/src/googletest)
  if(NOT EXISTS ${_kovi_gtest_src}/CMakeLists.txt)
    message(FATAL_ERROR "googletest sources missing at ${_kovi_gtest_src}: run scripts/bootstrap")
  endif()
  add_subdirectory(${_kovi_gtest_src} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(_t gtest gtest_main gmock)
    if(NOT TARGET GTest::${_t})
      add_library(GTest::${_t} ALIAS ${_t})
    endif()
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()

# kovi_add_test(NAME name SOURCES src... [LIBS lib...] [WINDOWS_ONLY] [NATIVE_ONLY] [TIMEOUT s])
# One GoogleTest executable and one CTest entry; under the Windows tree CTest
# runs it through Wine (the cross-compiling emulator), under wine_watchdog.
function(kovi_add_test)
  cmake_parse_arguments(T "WINDOWS_ONLY;NATIVE_ONLY" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(T_WINDOWS_ONLY AND NOT KOVI_WINDOWS)
    return()
  endif()
  if(T_NATIVE_ONLY AND KOVI_WINDOWS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  kovi_strict_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gtest)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(KOVI_WINDOWS)
    # Under the watchdog (tests/wine): a hang fails before CTest's timeout and
    # prints where each thread waits.
    math(EXPR _limit "${T_TIMEOUT} - 15")
    add_test(NAME ${T_NAME} COMMAND wine_watchdog ${_limit} $<TARGET_FILE:${T_NAME}>)
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# kovi_add_fuzz_test(NAME name SOURCES src... [LIBS lib...] SECONDS s MAX_LEN n)
# A libFuzzer target and its short CTest run, in the native clang tree with
# KOVI_FUZZ only. The sources under test are listed in SOURCES rather than
# linked, so libFuzzer sees their coverage; NAME.dict beside the calling
# CMakeLists is the dictionary. What libFuzzer finds goes into a corpus folder
# and any crash file next to it, both in the build tree.
function(kovi_add_fuzz_test)
  cmake_parse_arguments(F "" "NAME;SECONDS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT KOVI_FUZZ OR KOVI_WINDOWS OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_include_directories(${F_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  kovi_strict_warnings(${F_NAME})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set(_corpus ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}_corpus)
  file(MAKE_DIRECTORY ${_corpus})
  add_test(NAME ${F_NAME}
    COMMAND ${F_NAME} -max_total_time=${F_SECONDS} -runs=2000000 -max_len=${F_MAX_LEN} -seed=1
            -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/
            -dict=${CMAKE_CURRENT_SOURCE_DIR}/${F_NAME}.dict ${_corpus})
  set_tests_properties(${F_NAME} PROPERTIES TIMEOUT 120)
endfunction()
