# Strict warnings for our own targets: kovi_strict_warnings(target).
function(kovi_strict_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -Wconversion -Wsign-conversion -Wshadow -Wpedantic>
    $<$<AND:$<BOOL:${KOVI_WERROR}>,$<COMPILE_LANGUAGE:C,CXX>>:-Werror>
    # GCC 12 reports libstdc++'s own string concatenation at -O3 (a known
    # false positive of -Wrestrict); keep it a warning.
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<COMPILE_LANGUAGE:CXX>>:-Wno-error=restrict>)
endfunction()

if(KOVI_SANITIZE AND NOT KOVI_WINDOWS)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
