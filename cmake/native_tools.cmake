# The native tools the Windows tree's checks run (sigcheck, sigmake), from a
# native build of this project nested in the tree: build/<preset>/native-tools.
# Include it where they are needed (Windows tree only): it defines the target
# native_tools once, which builds both, and sets KOVI_NATIVE_SIGCHECK and
# KOVI_NATIVE_SIGMAKE, their paths, in the including scope.
set(_kovi_native ${CMAKE_BINARY_DIR}/native-tools)
set(KOVI_NATIVE_SIGCHECK ${_kovi_native}/tools/sigcheck/sigcheck)
set(KOVI_NATIVE_SIGMAKE ${_kovi_native}/tools/sigmake/sigmake)
if(TARGET native_tools)
  return()
endif()
include(ExternalProject)
find_program(KOVI_HOST_CXX clang++ REQUIRED)
find_program(KOVI_HOST_CC clang REQUIRED)
ExternalProject_Add(native_tools
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${_kovi_native}
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=${KOVI_HOST_CC}
             -DCMAKE_CXX_COMPILER=${KOVI_HOST_CXX} -DKOVI_WERROR=${KOVI_WERROR}
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${_kovi_native} --target sigcheck sigmake
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${KOVI_NATIVE_SIGCHECK} ${KOVI_NATIVE_SIGMAKE}
  USES_TERMINAL_BUILD ON)
