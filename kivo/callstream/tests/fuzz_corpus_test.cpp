// The decoder fuzzer's seeds: every one passes the fuzzer's own checks, and the named ones
// decode the way they were made to.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "kivo/callstream/annexb.h"
#include "kivo/callstream/h264_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace kivo::callstream {
namespace {

// Seeds are looked up under REMOTE_SOURCE_DIR when it is set, otherwise relative to the working
// directory, so the test finds them only when run from the source root or with that variable set.
std::filesystem::path corpus() {
  const char* source = std::getenv("REMOTE_SOURCE_DIR");
  return std::filesystem::path(source != nullptr ? source : ".") / "fuzz/callstream/corpus";
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(H264FuzzCorpus, SeedsPassTheHarnessAndDecodeAsMade) {
  std::size_t inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus())) {
    const auto bytes = read(entry.path());
    // A seed only has to come back from the harness. The harness's return value is not checked.
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    ++inputs;
  }
  // Keeps an empty or misplaced corpus folder from letting the loop pass with nothing run.
  EXPECT_GT(inputs, 0u);

  const struct {
    const char* seed;
    std::size_t pictures;
    std::size_t too_large;
  } cases[] = {
      {"small", 3, 0}, {"tiny", 2, 0}, {"two-gops", 6, 0}, {"high444", 4, 0}, {"too-wide", 0, 1}, {"too-tall", 0, 1},
  };
  for (const auto& c : cases) {
    const auto bytes = read(corpus() / c.seed);
    auto decoder = H264Decoder::create();
    ASSERT_TRUE(decoder.has_value());
    std::size_t pictures = 0;
    std::size_t too_large = 0;
    for (const auto& unit : split_access_units(bytes)) {
      auto finished = decoder->submit(unit);
      // Only refusals of kind TooLarge are counted. Other decode errors leave both counters
      // unchanged.
      if (!finished) too_large += finished.error().kind == DecodeError::Kind::TooLarge ? 1 : 0;
      DecodedFrame picture;
      // A picture counts only when submit reports a finished picture and convert_latest then fills
      // it.
      if (finished && *finished && decoder->convert_latest(picture)) ++pictures;
    }
    EXPECT_EQ(pictures, c.pictures) << c.seed;
    EXPECT_EQ(too_large, c.too_large) << c.seed;
  }
}

}  // namespace
}  // namespace kivo::callstream
