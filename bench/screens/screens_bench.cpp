// Paints of the session screen's terminal and of the connection form at 1280 × 800,
// offscreen. The terminal fills the surface as a live session's grid does at that size.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "app/remote_app.h"
#include "app/screens/terminal_geometry.h"
#include "fixtures.h"
#include "kivo/doc/document.h"
#include "kivo/ui/offscreen.h"
#include "vt/terminal_screen.h"

namespace {

using remote::app::RemoteApp;
namespace msg = remote::app::msg;

struct Grid {
  int columns;
  int rows;
};

// The grid a live session gets on this window's session surface, once a paint has laid the
// window out.
Grid fitted_grid(const RemoteApp& app, kivo::ui::offscreen::OffscreenWindow& window) {
  window.paint();
  const auto [columns, rows] = remote::app::terminal_grid_for(app.session_surface());
  return {static_cast<int>(columns), static_cast<int>(rows)};
}

std::string grid_label(Grid grid, const char* what) {
  return std::to_string(grid.columns) + "x" + std::to_string(grid.rows) + ", " + what;
}

// One row cut into short runs: the sixteen colours, bold and plain.
std::string busy_row(int row, int salt, int columns) {
  static const char* kWords[] = {"build", "ok", "src/app", "warning", "12.4ms", "->", "deploy", "PID", "main"};
  std::string out = "\x1b[" + std::to_string(row + 1) + ";1H";
  int column = 0;
  for (int i = 0; column < columns; ++i) {
    std::string word = kWords[(row * 7 + i + salt) % 9];
    if (i % 5 == 0) word += std::to_string(salt % 1000);
    word = word.substr(0, static_cast<std::size_t>(columns - column));
    const int style = (row + i) % 4;
    const int colour = (row * 3 + i) % 16;
    if (style == 0) {
      out += "\x1b[0m";
    } else {
      out += "\x1b[0;" + std::string(style == 1 ? "1;" : "") + std::to_string(colour < 8 ? 30 + colour : 82 + colour) + "m";
    }
    out += word;
    column += static_cast<int>(word.size());
    if (column < columns) {
      out += "\x1b[0m ";
      ++column;
    }
  }
  return out + "\x1b[0m";
}

remote::vt::TerminalScreen busy_screen(int salt, Grid grid) {
  remote::vt::TerminalScreen screen(static_cast<std::size_t>(grid.columns), static_cast<std::size_t>(grid.rows));
  for (int row = 0; row < grid.rows; ++row) screen.feed(busy_row(row, salt, grid.columns));
  screen.feed("\x1b[" + std::to_string(grid.rows) + ";40H");
  return screen;
}

// One row in runs of every attribute the view draws, alone and together,
// over 16-colour, 256-colour and direct foregrounds and backgrounds.
std::string attribute_row(int row, int columns) {
  static const char* kRenditions[] = {"1", "2", "3", "4", "9", "7", "5", "8", "1;3;4", "2;9", "7;1", "3;9;4"};
  std::string out = "\x1b[" + std::to_string(row + 1) + ";1H";
  int column = 0;
  for (int i = 0; column < columns; ++i) {
    const int n = row * 5 + i;
    std::string colours;
    switch (n % 4) {
      case 0: colours = ";3" + std::to_string(n % 8) + ";4" + std::to_string((n + 3) % 8); break;
      case 1: colours = ";38;5;" + std::to_string((n * 37) % 256) + ";48;5;" + std::to_string((n * 11) % 256); break;
      case 2:
        colours = ";38;2;" + std::to_string((n * 40) % 256) + ";200;" + std::to_string((n * 90) % 256) + ";48;2;20;" +
                  std::to_string((n * 30) % 256) + ";60";
        break;
      default: colours = ";9" + std::to_string(n % 8); break;
    }
    std::string word = "word" + std::to_string(n % 100) + "!";
    word = word.substr(0, static_cast<std::size_t>(columns - column));
    out += "\x1b[0;" + std::string(kRenditions[n % 12]) + colours + "m" + word;
    column += static_cast<int>(word.size());
  }
  return out + "\x1b[0m";
}

remote::vt::TerminalScreen attribute_screen(Grid grid) {
  remote::vt::TerminalScreen screen(static_cast<std::size_t>(grid.columns), static_cast<std::size_t>(grid.rows));
  for (int row = 0; row < grid.rows; ++row) screen.feed(attribute_row(row, grid.columns));
  screen.feed("\x1b[12;40H");
  return screen;
}

const remote::doc::ConnectionProfile& build_box() {
  static const auto profiles = remote::test::fixture_profiles();
  return profiles.front();
}

// Every benchmark sees the same environment, whichever runs first or alone.
const bool kLiveSessions = (::setenv("REMOTE_LIVE_SESSIONS", "", 1), true);

benchmark::internal::Benchmark* with_median(benchmark::internal::Benchmark* b) {
  return b->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
}

// The same screen every frame: text layouts are reused from the renderer's cache.
void BM_PaintTerminal(benchmark::State& state) {
  RemoteApp app(remote::test::fixture_profiles(), {});
  app.set_reduced_motion(true);
  kivo::ui::offscreen::OffscreenWindow window(app, 1280, 800);
  const Grid grid = fitted_grid(app, window);
  app.show_preview(build_box().id, remote::session::Connected{}, {.terminal = busy_screen(0, grid)});
  window.paint();
  for (auto _ : state) window.paint();
  state.SetLabel(grid_label(grid, "every row in coloured, bold and plain runs"));
}
BENCHMARK(BM_PaintTerminal)->Apply([](auto* b) { with_median(b); });

// The same screen every frame, with every attribute and colour form in use.
void BM_PaintTerminalEveryAttribute(benchmark::State& state) {
  RemoteApp app(remote::test::fixture_profiles(), {});
  app.set_reduced_motion(true);
  kivo::ui::offscreen::OffscreenWindow window(app, 1280, 800);
  const Grid grid = fitted_grid(app, window);
  app.show_preview(build_box().id, remote::session::Connected{}, {.terminal = attribute_screen(grid)});
  window.paint();
  for (auto _ : state) window.paint();
  state.SetLabel(grid_label(grid, "every row in runs of each attribute over 16, 256 and direct colours"));
}
BENCHMARK(BM_PaintTerminalEveryAttribute)->Apply([](auto* b) { with_median(b); });

// Output scrolls one new line in before each paint, as a busy shell does.
void BM_PaintTerminalScrolling(benchmark::State& state) {
  RemoteApp app(remote::test::fixture_profiles(), {});
  app.set_reduced_motion(true);
  kivo::ui::offscreen::OffscreenWindow window(app, 1280, 800);
  const Grid grid = fitted_grid(app, window);
  app.show_preview(build_box().id, remote::session::Connected{}, {.terminal = busy_screen(0, grid)});
  remote::vt::TerminalScreen& screen = *app.sessions().find(*app.shown_session())->surface->terminal();
  int salt = 1;
  for (auto _ : state) {
    // The row without its cursor move: the new line is written where the output left off.
    const std::string row = busy_row(grid.rows - 1, salt++, grid.columns);
    screen.feed("\r\n" + row.substr(row.find('H') + 1));
    window.paint();
  }
  state.SetLabel(grid_label(grid, "one new line per paint"));
}
BENCHMARK(BM_PaintTerminalScrolling)->Apply([](auto* b) { with_median(b); });

void BM_PaintForm(benchmark::State& state) {
  RemoteApp app(remote::test::fixture_profiles(), {});
  app.set_reduced_motion(true);
  kivo::doc::Document document;
  app.update(msg::OpenEditForm{build_box().id}, document);
  kivo::ui::offscreen::OffscreenWindow window(app, 1280, 800);
  window.paint();
  for (auto _ : state) window.paint();
  state.SetLabel("editing an SSH profile");
}
BENCHMARK(BM_PaintForm)->Apply([](auto* b) { with_median(b); });

}  // namespace

BENCHMARK_MAIN();
