# Writes sigcheck/startup_messages.h into the build tree: start-up's message
# texts, taken verbatim (adjacent literals and all) from plugin/startup.cpp,
# so sigcheck predicts the lines the plugin logs and no text is written twice.
# CMake configures again whenever plugin/startup.cpp changes.
set(_startup_source ${PROJECT_SOURCE_DIR}/plugin/startup.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_startup_source})
file(READ ${_startup_source} _startup)
string(CONCAT _header "// Generated from plugin/startup.cpp by tools/sigcheck/startup_messages.cmake.\n"
            "#pragma once\n\nnamespace sigcheck::startup_messages {\n\n")
foreach(_name kBanner kNoContinueGame kNoLogInfo kCreateFailed kNoKeyText kFoundContinueGame
              kFoundLogInfo kFoundFuelKey kFoundEnergyKey kLoaded)
  if(NOT _startup MATCHES "constexpr const char ${_name}\\[\\] =([^;]*);")
    message(FATAL_ERROR "sigcheck: ${_name} not found in ${_startup_source}: "
                        "start-up's messages moved; update tools/sigcheck/startup_messages.cmake")
  endif()
  string(APPEND _header "inline constexpr char ${_name}[] =${CMAKE_MATCH_1};\n")
endforeach()
string(APPEND _header "\n}  // namespace sigcheck::startup_messages\n")
# Rewritten only when it changes, so a configure alone rebuilds nothing.
set(_out ${CMAKE_CURRENT_BINARY_DIR}/include/sigcheck/startup_messages.h)
file(WRITE ${_out}.new "${_header}")
file(COPY_FILE ${_out}.new ${_out} ONLY_IF_DIFFERENT)
