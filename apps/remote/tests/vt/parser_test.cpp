/*
 * Tests the VT byte parser by turning every sink callback into one line of text and comparing the
 * lines against expected lists. The same input is fed whole, one byte per call and in chunks, and
 * must give identical records each way. Because the sink joins adjacent prints and DCS puts, how
 * the bytes are split never changes the record. Separate tests cover randomly mixed text with
 * broken UTF-8, the OSC buffer cap, and the parser state left by partial input.
 */
#include "vt/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vt_test_support.h"

namespace remote::vt {
namespace {

using namespace std::string_literals;

// Joins groups with ';' and sub-parameters within a group with ':', so {{38,2,0,10},{5}} gives
// "38:2:0:10;5". The expected strings in the table therefore read like the sequence's own
// parameter syntax.
std::string format_params(const Parameters& params) {
  std::string out;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += ';';
    bool first = true;
    for (std::uint16_t value : params[i]) {
      if (!first) out += ':';
      out += std::to_string(value);
      first = false;
    }
  }
  return out;
}

// Gives two lowercase digits, high nibble first: 0x0d gives "0d" and 0x9b gives "9b".
std::string hex(std::uint8_t byte) {
  const char* digits = "0123456789abcdef";
  return {digits[byte >> 4], digits[byte & 0xF]};
}

// Records every callback as one line; consecutive prints and DCS puts are joined so that
// the same input gives the same record however it is split.
struct RecordingSink {
  std::vector<std::string> events;

  // Merges only when the last line begins with the same kind prefix. So 'a' then 'b' gives "print
  // ab", while a control between them splits the text into two print lines.
  void append(const std::string& kind, const std::string& data) {
    if (!events.empty() && events.back().starts_with(kind)) {
      events.back() += data;
    } else {
      events.push_back(kind + data);
    }
  }
  void print(char32_t ch) { append("print ", testing::to_utf8(ch)); }
  // Executes, dispatches, hooks and unhooks push directly and are never merged, so each one stays
  // its own line.
  void execute(std::uint8_t byte) { events.push_back("exec " + hex(byte)); }
  void csi_dispatch(const Parameters& params, std::string_view intermediates, bool overflow,
                    char final_byte) {
    events.push_back("csi " + std::string(intermediates) + "|" + format_params(params) + "|" +
                     final_byte + (overflow ? " overflow" : ""));
  }
  void esc_dispatch(std::string_view intermediates, bool overflow, char final_byte) {
    events.push_back("esc " + std::string(intermediates) + "|" + final_byte +
                     (overflow ? " overflow" : ""));
  }
  void osc_dispatch(std::span<const std::string_view> fields, OscTerminator terminator) {
    std::string line = "osc ";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) line += '|';
      line += fields[i];
    }
    // The terminator is recorded so the table can tell a BEL-ended OSC from one closed by ESC
    // backslash.
    line += terminator == OscTerminator::Bel ? " bel" : " st";
    events.push_back(line);
  }
  void dcs_hook(const Parameters& params, std::string_view intermediates, bool overflow,
                char final_byte) {
    events.push_back("hook " + std::string(intermediates) + "|" + format_params(params) + "|" +
                     final_byte + (overflow ? " overflow" : ""));
  }
  // Each payload byte is appended as a raw char, so a DCS body reads as plain text in the
  // expectations.
  void dcs_put(std::uint8_t byte) { append("put ", std::string(1, static_cast<char>(byte))); }
  void dcs_unhook() { events.push_back("unhook"); }
};

std::vector<std::string> parse(std::string_view input) {
  Parser parser;
  RecordingSink sink;
  // Passes the whole input in one feed call, which lets the parser handle runs of text at once.
  parser.feed(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), sink);
  return sink.events;
}

std::vector<std::string> parse_bytewise(std::string_view input) {
  Parser parser;
  RecordingSink sink;
  for (const char& byte : input) {
    // Uses a one-byte span per call, so every partial sequence and partial UTF-8 character must
    // carry over between feed calls.
    parser.feed(std::span(reinterpret_cast<const std::uint8_t*>(&byte), 1), sink);
  }
  return sink.events;
}

// Takes text in batches, as the screen does, so that long text goes through the parser's
// wide decoding where the processor has it; fed a byte at a time, nothing can.
struct BatchingSink : RecordingSink {
  // Both batch callbacks forward each character to print(), so batched text merges into the same
  // "print" lines that per-character callbacks produce.
  void print_ascii(std::string_view run) {
    for (char byte : run) print(static_cast<unsigned char>(byte));
  }
  void print_run(std::span<const char32_t> run) {
    for (char32_t ch : run) print(ch);
  }
};

std::vector<std::string> parse_batched(std::string_view input, std::size_t chunk) {
  Parser parser;
  BatchingSink sink;
  // Sends chunks of fixed size; substr clamps the last one, so it may be shorter.
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    const std::string_view part = input.substr(at, chunk);
    parser.feed(std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()), sink);
  }
  return sink.events;
}

// numbers(1, 3) gives "1;2;3". The table uses it to build lists exactly at the 32-parameter cap
// and past it.
std::string numbers(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += (i > from ? ";" : "") + std::to_string(i);
  return out;
}

struct ParserCase {
  std::string input;
  std::vector<std::string> events;
};

// Each case must give the same events whether fed whole or one byte at a time.
TEST(Parser, EventTable) {
  const std::vector<ParserCase> cases = {
      // Text and controls.
      {"ab\r\n", {"print ab", "exec 0d", "exec 0a"}},
      {"\x07\x7f"s, {"exec 07", "print \x7f"}},
      {"caf\xc3\xa9 \xe4\xb8\xad\xf0\x9f\x98\x80", {"print caf\xc3\xa9 \xe4\xb8\xad\xf0\x9f\x98\x80"}},
      // Parameters: empty ones read 0, ':' splits sub-parameters, values saturate.
      {"\x1b[1;31m", {"csi |1;31|m"}},
      {"\x1b[m", {"csi ||m"}},
      {"\x1b[;m", {"csi |0;0|m"}},
      {"\x1b[;5H", {"csi |0;5|H"}},
      {"\x1b[38:2::10:20:30m", {"csi |38:2:0:10:20:30|m"}},
      {"\x1b[65535;65536;2147483647;99999999999999999999H", {"csi |65535;65535;65535;65535|H"}},
      {"\x1b[" + numbers(1, 32) + "m", {"csi |" + numbers(1, 32) + "|m"}},
      {"\x1b[" + numbers(1, 40) + "m", {"csi |" + numbers(1, 32) + "|m overflow"}},
      {"\x1b[" + numbers(1, 32) + ";7:8m", {"csi |" + numbers(1, 32) + "|m overflow"}},
      {"\x1b[1:2:3:4:5:6:7:8:9;5m", {"csi |1:2:3:4:5:6:7:8;5|m overflow"}},
      // Intermediates and private markers share the two places.
      {"\x1b[?1049h", {"csi ?|1049|h"}},
      {"\x1b[>1 q", {"csi > |1|q"}},
      {"\x1b[!p", {"csi !||p"}},
      {"\x1b[ !\"p", {"csi  !||p overflow"}},
      {"\x1b[?>1hx", {"print x"}},
      {"\x1b[1<2mx", {"print x"}},
      {"\x1b[1 2mx", {"print x"}},
      {"\x1b(B\x1b#8\x1b" "7", {"esc (|B", "esc #|8", "esc |7"}},
      {"\x1b !\"#F", {"esc  !|F overflow"}},
      // Controls inside sequences run at once; DEL is ignored there.
      {"\x1b[1\n2m", {"exec 0a", "csi |12|m"}},
      {"\x1b\b7", {"exec 08", "esc |7"}},
      {"\x1b(\r0", {"exec 0d", "esc (|0"}},
      {"\x1b[1\x7f;2H", {"csi |1;2|H"}},
      {"\x1b[?\x7f\x1b\x7f" "7", {"esc |7"}},
      // CAN and SUB abandon, ESC restarts.
      {"\x1b[1\x18m", {"exec 18", "print m"}},
      {"\x1b(\x1a" "B", {"exec 1a", "print B"}},
      {"\x1b[1;2\x1b[3m", {"csi |3|m"}},
      {"\x1b\x1b[3m", {"csi |3|m"}},
      // 8-bit C1 bytes never start or end anything.
      {"\x9b" "1m\x9c\x90", {"exec 9b", "print 1m", "exec 9c", "exec 90"}},
      {"\xc2\x9b" "1m", {"exec 9b", "print 1m"}},
      {"\x1b[1\x9b" "2m", {"csi |12|m"}},
      // OSC strings.
      {"\x1b]0;title\x07", {"osc 0|title bel"}},
      {"\x1b]8;;http://x\x1b\\", {"osc 8||http://x st", "esc |\\"}},
      {"\x1b]2;caf\xc3\xa9\x9c\x07", {"osc 2|caf\xc3\xa9\x9c bel"}},
      {"\x1b]0;a\nb\x7f\x07", {"osc 0|ab\x7f bel"}},
      {"\x1b]0;abc\x18x", {"exec 18", "print x"}},
      {"\x1b]1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18\x07",
       {"osc 1|2|3|4|5|6|7|8|9|10|11|12|13|14|15|16;17;18 bel"}},
      // DCS strings.
      {"\x1bP1;2|ab\nc\x1b\\", {"hook |1;2||", "put ab\nc", "unhook", "esc |\\"}},
      {"\x1bP$qm\x1b\\", {"hook $||q", "put m", "unhook", "esc |\\"}},
      {"\x1bP>1\n;2q\x7fx\x1b\\", {"hook >|1;2|q", "put x", "unhook", "esc |\\"}},
      {"\x1bPqab\x18z", {"hook ||q", "put ab", "unhook", "exec 18", "print z"}},
      {"\x1bP1<qignored\x07\x1b\\", {"esc |\\"}},
      {"\x1bP1 2qignored\x1b\\", {"esc |\\"}},
      // SOS, PM and APC swallow everything up to ESC, CAN or SUB.
      {"\x1b_abc\x07\ndef\x1b\\", {"esc |\\"}},
      {"\x1b^pm\x1a" "x", {"exec 1a", "print x"}},
      {"\x1bXsos\x1b[2m", {"csi |2|m"}},
      // UTF-8 errors.
      {"\xe4\xb8\x1b[m", {"print \xef\xbf\xbd", "csi ||m"}},
      {"\xe4\xb8" "A", {"print \xef\xbf\xbd" "A"}},
      {"\xff\xc0\xa5\x85", {"print \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "exec 85"}},
      {"\xed\xa0\x80", {"print \xef\xbf\xbd\xef\xbf\xbd", "exec 80"}},
      {"\xf0\x8f\xbf\xbf",
       {"print \xef\xbf\xbd", "exec 8f", "print \xef\xbf\xbd\xef\xbf\xbd"}},
  };
  for (const ParserCase& c : cases) {
    // Labels a failure with a printable form of the input, since many inputs hold control bytes.
    SCOPED_TRACE(testing::printable(c.input));
    EXPECT_EQ(parse(c.input), c.events);
    EXPECT_EQ(parse_bytewise(c.input), c.events);
  }
}

// Text in every script length, mixed at random with controls, sequences, C1 and every way of
// breaking UTF-8, reads the same whole, in chunks that cut characters, and byte by byte.
TEST(Parser, TextReadsTheSameHoweverItArrives) {
  static constexpr std::string_view kText[] = {
      "plain words ", "caf\xc3\xa9 ", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\xd0\x9f\xd1\x80\xd0\xb8",
      "\xf0\x9f\x98\x80", "\xe2\x9c\x93 done", " ", "e\xcc\x81", "\xf4\x8f\xbf\xbf", "\x7f",
  };
  static constexpr std::string_view kTrouble[] = {
      "\r\n", "\x1b[1;31m", "\x1b", "\xc2\x85", "\x85", "\x80", "\xc0\xaf", "\xe0\x9f\xbf", "\xed\xa0\x80",
      "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80", "\xff", "\xe4\xb8", "\xf0\x9f\x98", "\x1b]0;t\x07",
  };
  // A linear congruential generator with a fixed seed, so every run builds the same 400 inputs.
  // Dropping the low 8 bits avoids the short cycles of this kind of generator's low bits.
  std::uint32_t state = 7;
  auto next = [&state](std::uint32_t below) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % below;
  };
  for (int round = 0; round < 400; ++round) {
    std::string input;
    // Each input has between 10 and 159 pieces.
    const std::uint32_t pieces = 10 + next(150);
    for (std::uint32_t i = 0; i < pieces; ++i) {
      // About one piece in eight comes from the trouble list; the rest are text.
      input += next(8) == 0 ? kTrouble[next(std::size(kTrouble))] : kText[next(std::size(kText))];
    }
    SCOPED_TRACE(testing::printable(input));
    // Byte-at-a-time feeding is the reference, because no wide decoding can happen on single
    // bytes.
    const std::vector<std::string> expected = parse_bytewise(input);
    EXPECT_EQ(parse_batched(input, input.size()), expected);
    // Chunks of 41 to 100 bytes cut through characters and sequences at varying points.
    EXPECT_EQ(parse_batched(input, 41 + next(60)), expected);
  }
}

TEST(Parser, OscBufferKeepsTheFirst1024Bytes) {
  const std::string body(5000, 'x');
  // The text after BEL checks that parsing returns to plain printing once the truncated OSC ends.
  const auto events = parse("\x1b]0;" + body + "\x07" "after");
  ASSERT_EQ(events.size(), 2u);
  // The 1024-byte buffer also holds "0;", so 2 of its bytes go to the number and separator and
  // only 1022 'x' bytes survive.
  EXPECT_EQ(events[0], "osc 0|" + std::string(1022, 'x') + " bel");
  EXPECT_EQ(events[1], "print after");
}

TEST(Parser, StatesAfterPartialInput) {
  using S = Parser::State;
  const std::vector<std::pair<std::string, S>> cases = {
      {"", S::Ground},
      {"\x1b", S::Escape},
      {"\x1b(", S::EscapeIntermediate},
      {"\x1b[", S::CsiEntry},
      {"\x1b[?", S::CsiParam},
      {"\x1b[1;", S::CsiParam},
      {"\x1b[1 ", S::CsiIntermediate},
      {"\x1b[1<", S::CsiIgnore},
      {"\x1bP", S::DcsEntry},
      {"\x1bP1", S::DcsParam},
      {"\x1bP$", S::DcsIntermediate},
      {"\x1bPq", S::DcsPassthrough},
      {"\x1bP1<", S::DcsIgnore},
      {"\x1b]", S::OscString},
      {"\x1bX", S::SosPmApcString},
      {"\x1b^", S::SosPmApcString},
      {"\x1b_", S::SosPmApcString},
      {"\x1b[1m", S::Ground},
      {"\x1b]0;t\x07", S::Ground},
      {"\x1bPqx\x1b", S::Escape},
  };
  for (const auto& [input, state] : cases) {
    SCOPED_TRACE(testing::printable(input));
    Parser parser;
    // Only the resulting state is checked, so the events are discarded.
    IgnoringSink sink;
    parser.feed(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), sink);
    EXPECT_EQ(parser.state(), state);
  }

  Parser parser;
  IgnoringSink sink;
  // 0xE4 leads a three-byte UTF-8 character. The state stays Ground while the decoder holds the
  // byte, so utf8_pending() is what separates this from empty input.
  const std::uint8_t lead = 0xE4;
  parser.feed(std::span(&lead, 1), sink);
  EXPECT_EQ(parser.state(), S::Ground);
  EXPECT_TRUE(parser.utf8_pending());
}

}  // namespace
}  // namespace remote::vt
