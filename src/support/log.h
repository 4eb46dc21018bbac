#pragma once

#include <string_view>

namespace velto::log {

// A line through the logger: local date and time prefix, standard error.
void line(std::string_view text);

// A line printed directly to standard output, without a prefix.
void out(std::string_view text);

// Text printed directly to standard output as it is, without a line end.
void outRaw(std::string_view text);

}  // namespace velto::log
