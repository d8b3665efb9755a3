// hostsim's standard output: one line per event, "<tag>\t<text>\n", written
// whole under one lock so lines from several threads never tear.
#pragma once

#include <string_view>

namespace hostsim {

/// Writes one output line: the tag, a tab, the text and a newline.
void emit_line(std::string_view tag, std::string_view text) noexcept;

/// Writes one diagnostic line to standard error.
void emit_error(std::string_view text) noexcept;

}  // namespace hostsim
