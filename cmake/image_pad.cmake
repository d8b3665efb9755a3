# kovi_image_pad(NAME name MIB n FRONT var BACK var)
# Real machine code for a host image of a game's size: n MiB in all, made by
# hostsim/make_image_pad from the proof corpus's code (code built by the
# game's compiler; Wine's DLLs when the corpus is missing), every occurrence
# of the six start-up signatures knocked out. Laid out as a game is, code
# first and its key texts after it: the two assembly files set in FRONT and
# BACK put half the code in .text before the executable's own code and half
# in .text after it, so that a signature of the host's functions is found
# about half-way through the code and the key texts (.rdata) only after all
# of it. The caller lists FRONT first and BACK last among its sources, which
# fixes their place in the link.
include_guard(GLOBAL)

function(kovi_image_pad)
  cmake_parse_arguments(P "" "NAME;MIB;FRONT;BACK" "" ${ARGN})
  find_program(KOVI_PERL perl REQUIRED)
  include(${PROJECT_SOURCE_DIR}/cmake/corpus.cmake)
  if(KOVI_CORPUS_FILES)
    set(_inputs ${KOVI_CORPUS_FILES})
    set(_from "the proof corpus")
  else()
    file(GLOB _inputs /usr/lib/x86_64-linux-gnu/wine/x86_64-windows/*.dll)
    list(SORT _inputs)
    set(_from "Wine's DLLs (the proof corpus is missing)")
  endif()
  set(_tool ${PROJECT_SOURCE_DIR}/hostsim/make_image_pad)
  set(_signatures ${PROJECT_SOURCE_DIR}/sdk/signatures.h)
  set(_bin ${CMAKE_CURRENT_BINARY_DIR}/${P_NAME}_pad.bin)
  add_custom_command(OUTPUT ${_bin}
    COMMAND ${KOVI_PERL} ${_tool} ${P_MIB} ${_bin} ${_signatures} ${_inputs}
    DEPENDS ${_tool} ${_signatures} ${_inputs}
    COMMENT "Machine code for ${P_NAME}'s image (${P_MIB} MiB from ${_from})")
  math(EXPR _half "${P_MIB} * 1024 * 1024 / 2")
  # Plain .text of the first object on the link line comes right after the
  # start-up code; ".text$<name>" sorts after every plain .text (the linker
  # orders ".text$*" by name), ahead of .rdata.
  set(_front ${CMAKE_CURRENT_BINARY_DIR}/${P_NAME}_pad_front.S)
  set(_back ${CMAKE_CURRENT_BINARY_DIR}/${P_NAME}_pad_back.S)
  file(WRITE ${_front} "        .text\n        .incbin \"${_bin}\", 0, ${_half}\n")
  file(WRITE ${_back} "        .section .text$zz_kpad,\"xr\"\n        .incbin \"${_bin}\", ${_half}\n")
  set_source_files_properties(${_front} ${_back} PROPERTIES OBJECT_DEPENDS ${_bin})
  set(${P_FRONT} ${_front} PARENT_SCOPE)
  set(${P_BACK} ${_back} PARENT_SCOPE)
endfunction()
