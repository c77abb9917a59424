#pragma once
// The program's console lines, for whoever runs it from a terminal or reads its log. Each line
// is written whole with its line break and flushed at once, under one lock, so lines of
// different threads never run into each other and a reader sees each one as it happens.
#include <string_view>

namespace orv {

// One line on standard output; with a tag, "[tag] text".
void say(std::string_view line);
void say(std::string_view tag, std::string_view text);
// One line on standard error (failures the program carries on after).
void say_error(std::string_view line);

}  // namespace orv
