#include "kivo/callstream/annexb.h"

namespace kivo::callstream {
namespace {

constexpr std::uint8_t kNalSlice = 1;
constexpr std::uint8_t kNalIdr = 5;
constexpr std::uint8_t kNalSei = 6;
constexpr std::uint8_t kNalSps = 7;
constexpr std::uint8_t kNalPps = 8;
constexpr std::uint8_t kNalDelimiter = 9;

// A start code found at `at`: where it begins (with a leading zero of a 4-byte code) and
// where the NAL unit after it begins.
struct StartCode {
  std::size_t begin;
  std::size_t payload;
};

// The next 00 00 01 at or after `from`.
std::size_t find_start_code(std::span<const std::uint8_t> s, std::size_t from, StartCode& found) {
  for (std::size_t i = from; i + 3 <= s.size(); ++i) {
    if (s[i + 2] > 1) {
      i += 2;  // no start code can begin at i, i+1 or i+2 ends here
      continue;
    }
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      found.begin = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
      found.payload = i + 3;
      return i;
    }
  }
  return s.size();
}

bool is_vcl(std::uint8_t type) { return type == kNalSlice || type == kNalIdr; }

// first_mb_in_slice is the slice header's first ue(v) field; it is 0 exactly when its first
// bit is 1.
bool starts_picture(const NalUnit& nal) { return nal.bytes.size() >= 2 && (nal.bytes[1] & 0x80) != 0; }

}  // namespace

std::vector<NalUnit> nal_units(std::span<const std::uint8_t> stream) {
  std::vector<NalUnit> units;
  StartCode code{};
  if (find_start_code(stream, 0, code) == stream.size()) return units;
  while (true) {
    StartCode next{};
    const bool more = find_start_code(stream, code.payload, next) != stream.size();
    std::size_t end = more ? next.begin : stream.size();
    // Trailing zero bytes belong to no NAL unit.
    while (end > code.payload && stream[end - 1] == 0) --end;
    if (end > code.payload) units.push_back({stream.subspan(code.payload, end - code.payload)});
    if (!more) break;
    code = next;
  }
  return units;
}

bool is_key_frame(std::span<const std::uint8_t> access_unit) {
  for (const NalUnit& nal : nal_units(access_unit)) {
    if (nal.type() == kNalIdr) return true;
  }
  return false;
}

std::vector<std::span<const std::uint8_t>> split_access_units(std::span<const std::uint8_t> stream) {
  std::vector<std::span<const std::uint8_t>> units;
  std::size_t unit_begin = stream.size();
  bool seen_picture = false;
  StartCode code{};
  std::size_t from = 0;
  while (find_start_code(stream, from, code) != stream.size()) {
    from = code.payload;
    if (code.payload >= stream.size()) break;
    const NalUnit nal{stream.subspan(code.payload)};
    const std::uint8_t type = nal.type();
    bool boundary = false;
    if (type == kNalDelimiter) {
      boundary = true;
    } else if (type == kNalSps || type == kNalPps || type == kNalSei) {
      boundary = seen_picture;
    } else if (is_vcl(type)) {
      boundary = seen_picture && starts_picture(nal);
    }
    if (unit_begin == stream.size()) {
      unit_begin = code.begin;
    } else if (boundary) {
      units.push_back(stream.subspan(unit_begin, code.begin - unit_begin));
      unit_begin = code.begin;
      seen_picture = false;
    }
    if (is_vcl(type)) seen_picture = true;
  }
  if (unit_begin < stream.size()) units.push_back(stream.subspan(unit_begin));
  return units;
}

}  // namespace kivo::callstream
