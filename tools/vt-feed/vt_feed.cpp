// vt-feed [--dump] [--size COLUMNSxROWS] [--history ROWS] FILE [CHUNK]
//
// Reads FILE whole and feeds it to a terminal screen (80 x 24 unless --size says
// otherwise, with a history of 10,000 rows unless --history says otherwise) in CHUNK-byte
// pieces (default 4096), as SSH output would arrive. Prints `bytes=N seconds=S mbps=X`
// (MB = 10^6 bytes), or with --dump the final screen: characters, foreground colours
// (`.` the default, a hex digit for the sixteen ANSI colours, `*` any other) and bold
// flags, one line per row each, separated by `--`, then `cursor=COL,ROW`.

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vt/terminal_screen.h"

namespace {

// The screen size used when --size is absent; the history default comes from TerminalScreen
// itself.
constexpr std::size_t kColumns = 80;
constexpr std::size_t kRows = 24;

// A whole number of at least 1, or nothing.
std::optional<std::size_t> parse_count(std::string_view text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Builds three blocks, one line per row in each: characters, foreground codes, then bold flags as
// 1/0. Each block is followed by --, and the cursor comes last. Example: an indexed colour 12
// prints 'c', and a non-indexed colour prints '*'.
std::string dump(const remote::vt::TerminalScreen& screen) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t r = 0; r < screen.row_count(); ++r) {
    for (const remote::vt::TerminalCell& cell : screen.row(r)) remote::vt::append_cell_text(cell.ch, out);
    out += '\n';
  }
  out += "--\n";
  for (std::size_t r = 0; r < screen.row_count(); ++r) {
    for (const remote::vt::TerminalCell& cell : screen.row(r)) {
      const remote::vt::TerminalColor colour = cell.foreground();
      if (colour.is_default()) {
        out += '.';
      } else if (colour.is_indexed() && colour.index() < 16) {
        out += kDigits[colour.index()];
      } else {
        out += '*';
      }
    }
    out += '\n';
  }
  out += "--\n";
  for (std::size_t r = 0; r < screen.row_count(); ++r) {
    for (const remote::vt::TerminalCell& cell : screen.row(r)) out += cell.bold() ? '1' : '0';
    out += '\n';
  }
  const auto [column, row] = screen.cursor();
  out += "cursor=" + std::to_string(column) + "," + std::to_string(row) + "\n";
  return out;
}

int usage() {
  std::fputs("usage: vt-feed [--dump] [--size COLUMNSxROWS] [--history ROWS] FILE [CHUNK]\n", stderr);
  return 2;
}

}  // namespace

// Options and positionals may be mixed. --size or --history with no following argument is not
// treated as an option and becomes a positional word.
int main(int argc, char** argv) {
  bool dump_screen = false;
  std::size_t columns = kColumns;
  std::size_t rows = kRows;
  std::size_t history = remote::vt::TerminalScreen::kDefaultHistoryRows;
  std::vector<std::string_view> positional;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--dump") {
      dump_screen = true;
    } else if (arg == "--size" && i + 1 < argc) {
      const std::string_view size = argv[++i];
      // Splits at the first 'x'. Example: '132x50' gives 132 columns and 50 rows. A missing 'x',
      // or either side empty, non-numeric or zero, exits with status 2.
      const std::size_t x = size.find('x');
      const auto c = x == std::string_view::npos ? std::nullopt : parse_count(size.substr(0, x));
      const auto r = x == std::string_view::npos ? std::nullopt : parse_count(size.substr(x + 1));
      if (!c || !r || *c == 0 || *r == 0) {
        std::fprintf(stderr, "vt-feed: bad size '%s': expected COLUMNSxROWS, both at least 1\n", argv[i]);
        return 2;
      }
      columns = *c;
      rows = *r;
    } else if (arg == "--history" && i + 1 < argc) {
      const auto value = parse_count(argv[++i]);
      if (!value) {
        std::fprintf(stderr, "vt-feed: bad history '%s': expected a whole number of rows\n", argv[i]);
        return 2;
      }
      history = *value;
    } else if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    } else {
      positional.push_back(arg);
    }
  }
  // FILE is required and CHUNK is optional; a third positional, including any unrecognised option,
  // is a usage error.
  if (positional.empty() || positional.size() > 2) return usage();

  std::size_t chunk = 4096;
  if (positional.size() == 2) {
    const std::string_view text = positional[1];
    // Parsed like parse_count, but zero is rejected, since a zero step would never advance the
    // feed loop.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), chunk);
    if (error != std::errc() || end != text.data() + text.size() || chunk == 0) {
      std::fprintf(stderr,
                   "vt-feed: bad chunk size '%.*s': expected a whole number of bytes, at least 1\n",
                   static_cast<int>(text.size()), text.data());
      return 2;
    }
  }

  const std::string path(positional[0]);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "vt-feed: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  // The whole file is read before timing starts, so the measurement covers only feeding the
  // screen, not reading the disk.
  const std::string input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    std::fprintf(stderr, "vt-feed: cannot read %s\n", path.c_str());
    return 1;
  }

  remote::vt::TerminalScreen screen(columns, rows, history);
  const std::string_view bytes = input;
  const auto start = std::chrono::steady_clock::now();
  // substr clamps the last piece; e.g. 10,000 bytes with CHUNK 4096 feeds pieces of 4096, 4096 and
  // 1808 bytes.
  for (std::size_t at = 0; at < bytes.size(); at += chunk) screen.feed(bytes.substr(at, chunk));
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

  if (dump_screen) {
    const std::string text = dump(screen);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  const double seconds = elapsed.count();
  // When no time elapsed (e.g. an empty file), mbps is 0 instead of the result of a division by
  // zero.
  const double mbps = seconds > 0 ? static_cast<double>(bytes.size()) / 1e6 / seconds : 0.0;
  std::printf("bytes=%zu seconds=%.6f mbps=%.1f\n", bytes.size(), seconds, mbps);
  return 0;
}
