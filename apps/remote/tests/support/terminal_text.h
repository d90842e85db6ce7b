#pragma once
// The terminal as the tests against real shells read it.

#include <cstddef>
#include <string>

#include "vt/terminal_screen.h"

namespace remote::test {

// One line per row with trailing blanks removed; anything beyond ASCII reads as '?', which is
// all a test looking for a prompt or a command's output needs.
inline std::string screen_text(const vt::TerminalScreen& screen) {
  std::string text;
  for (std::size_t row = 0; row < screen.row_count(); ++row) {
    std::string line;
    for (const vt::TerminalCell& cell : screen.row(row)) line += cell.ch < 0x80 ? static_cast<char>(cell.ch) : '?';
    line.erase(line.find_last_not_of(' ') + 1);
    text += line + "\n";
  }
  return text;
}

}  // namespace remote::test
