#pragma once
// Small helpers for the terminal emulator tests.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/base/text.h"
#include "vt/terminal_screen.h"

namespace remote::vt::testing {

inline std::string to_utf8(char32_t ch) {
  std::string out;
  kivo::text::append_utf8(ch, out);
  return out;
}

// Bytes as a readable trace label: ESC as \e, other non-printables as \xNN.
inline std::string printable(std::string_view bytes) {
  std::string out;
  for (unsigned char byte : bytes) {
    if (byte == 0x1B) {
      out += "\\e";
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += static_cast<char>(byte);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    }
  }
  return out;
}

// One row as UTF-8 with trailing blanks dropped (wide characters' tails left out).
inline std::string row_text(RowView row) {
  std::string line;
  for (const TerminalCell& cell : row) append_cell_text(cell.ch, line);
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

// Every row of the screen as UTF-8 with trailing blanks dropped.
inline std::vector<std::string> screen_text(const TerminalScreen& screen) {
  std::vector<std::string> lines;
  for (std::size_t r = 0; r < screen.row_count(); ++r) lines.push_back(row_text(screen.row(r)));
  return lines;
}

// The history the same way, oldest row first.
inline std::vector<std::string> history_text(const TerminalScreen& screen) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < screen.history_size(); ++i) lines.push_back(row_text(screen.history_row(i)));
  return lines;
}

}  // namespace remote::vt::testing
