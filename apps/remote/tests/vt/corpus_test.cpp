// Replays the fuzzer's seed corpus and checks that hostile input stays bounded.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "screen_invariants.h"
#include "vt/parser.h"
#include "vt/terminal_screen.h"

namespace remote::vt {
namespace {

// Reads every byte unchanged; binary mode keeps line ends exactly as the seeds hold them.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each regular file runs three ways: through the fuzzer's own reading of it, fed whole to an 80 ×
// 24 screen, and fed in fixed chunks. In the chunked runs the cursor is checked after every chunk,
// and the final screen must equal the whole one.
TEST(Corpus, EverySeedKeepsTheInvariants) {
  const char* source = std::getenv("REMOTE_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "REMOTE_SOURCE_DIR is not set";
  const std::filesystem::path corpus = std::filesystem::path(source) / "fuzz/vt/corpus";
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    SCOPED_TRACE(entry.path().filename().string());
    const std::string input = read_file(entry.path());
    EXPECT_EQ(testing::run_fuzz_input(std::span(
                  reinterpret_cast<const std::uint8_t*>(input.data()), input.size())),
              "");
    TerminalScreen whole(80, 24);
    whole.feed(input);
    EXPECT_EQ(testing::check_invariants(whole, 80, 24), "");
    // Chunk sizes that cut sequences and characters everywhere.
    for (std::size_t chunk : {1u, 2u, 3u, 7u, 64u}) {
      TerminalScreen split(80, 24);
      for (std::size_t at = 0; at < input.size(); at += chunk) {
        split.feed(std::string_view(input).substr(at, chunk));
        // ASSERT stops this seed at the first chunk that breaks the cursor, instead of repeating
        // the failure for every later chunk.
        ASSERT_EQ(testing::check_cursor(split, 80, 24), "") << "chunk " << chunk << " at " << at;
      }
      EXPECT_EQ(testing::check_invariants(split, 80, 24), "") << "chunk " << chunk;
      EXPECT_TRUE(testing::same_screen(whole, split)) << "chunk " << chunk;
    }
  }
  // At least ten seeds, so that a wrong or emptied corpus directory cannot pass with nothing
  // replayed.
  EXPECT_GE(files, 10u);
}

// Counts printed characters and OSC dispatches, and sums OSC bytes with one added per field, so
// the sum is the joined string's length plus one.
struct CountingSink : IgnoringSink {
  std::size_t prints = 0;
  std::size_t osc = 0;
  std::size_t osc_bytes = 0;
  void print(char32_t) { ++prints; }
  void osc_dispatch(std::span<const std::string_view> fields, OscTerminator) {
    ++osc;
    for (std::string_view field : fields) osc_bytes += field.size() + 1;
  }
};

TEST(HostileInput, UnterminatedOscIsDroppedPastTheBuffer) {
  // One 64 KiB block; 256 of them make 256 × 65,536 bytes, 16 MiB.
  const std::string block(1 << 16, 'A');
  Parser parser;
  CountingSink sink;
  const std::string start = "\x1b]0;";
  parser.feed(std::span(reinterpret_cast<const std::uint8_t*>(start.data()), start.size()), sink);
  // 16 MiB of string body: nothing is printed and the parser stays in the string.
  for (int i = 0; i < 256; ++i) {
    parser.feed(std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()), sink);
  }
  EXPECT_EQ(parser.state(), Parser::State::OscString);
  const std::string end = "\x07x";
  parser.feed(std::span(reinterpret_cast<const std::uint8_t*>(end.data()), end.size()), sink);
  EXPECT_EQ(sink.osc, 1u);
  // With one added per field, the sum equals the kept text's length plus one, so the dispatched
  // string held exactly kOscBufferSize bytes and the rest of the body was dropped.
  EXPECT_EQ(sink.osc_bytes, kOscBufferSize + 1);
  // The 'x' after BEL is the single print, showing the parser left the string state.
  EXPECT_EQ(sink.prints, 1u);
  // The parser's whole state is fixed in size.
  static_assert(sizeof(Parser) < 4096);
}

TEST(HostileInput, HugeNumbersAndLongSequencesStayBounded) {
  TerminalScreen screen(80, 24);
  // Cursor pairs are (column, row); moves far past the edges clamp to the last column and row,
  // then back to the origin.
  screen.feed("\x1b[2147483647;2147483647H");
  EXPECT_EQ(screen.cursor(), (std::pair<std::size_t, std::size_t>(79, 23)));
  screen.feed("\x1b[2147483647A\x1b[2147483647D");
  EXPECT_EQ(screen.cursor(), (std::pair<std::size_t, std::size_t>(0, 0)));
  // A parameter of a million digits, then a million parameters.
  screen.feed("\x1b[" + std::string(1'000'000, '9') + "B");
  EXPECT_EQ(screen.cursor(), (std::pair<std::size_t, std::size_t>(0, 23)));
  // Half a million parameters of 1 before 31: bold still reaches the X, which is printed where the
  // cursor was left, at (0, 23).
  std::string many = "\x1b[";
  for (int i = 0; i < 500'000; ++i) many += "1;";
  screen.feed(many + "31mX");
  EXPECT_EQ(screen.row(23)[0].ch, U'X');
  EXPECT_TRUE(screen.row(23)[0].bold());
  EXPECT_EQ(testing::check_invariants(screen, 80, 24), "");
}

TEST(HostileInput, AMillionCombiningMarksTakeNoCells) {
  TerminalScreen screen(80, 24);
  std::string marks = "e";
  for (int i = 0; i < 1'000'000; ++i) marks += "\xcc\x81";  // U+0301
  screen.feed(marks + "x");
  // The first mark composes with the e; the others, composing with nothing, are left out.
  EXPECT_EQ(screen.cursor(), (std::pair<std::size_t, std::size_t>(2, 0)));
  EXPECT_EQ(screen.row(0)[0].ch, U'\u00e9');
  EXPECT_EQ(screen.row(0)[1].ch, U'x');
  EXPECT_EQ(testing::check_invariants(screen, 80, 24), "");
}

}  // namespace
}  // namespace remote::vt
