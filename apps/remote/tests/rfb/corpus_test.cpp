// Replays the fuzzers' seed corpora, so that every input that once found a fault keeps
// being checked in ordinary test runs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz_input.h"

namespace remote::rfb {
namespace {

std::size_t replay(const char* name, std::string (*run)(std::span<const std::uint8_t>)) {
  const char* source = std::getenv("REMOTE_SOURCE_DIR");
  if (source == nullptr) {
    ADD_FAILURE() << "REMOTE_SOURCE_DIR is not set";
    return 0;
  }
  const auto corpus = std::filesystem::path(source) / "fuzz/rfb/corpus" / name;
  std::size_t inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(run(bytes), "") << entry.path();
    ++inputs;
  }
  return inputs;
}

TEST(FuzzCorpus, EveryHandshakeInputKeepsTheRules) {
  EXPECT_GE(replay("handshake", testing::run_handshake_fuzz_input), 5u);
}

TEST(FuzzCorpus, EveryUpdateInputMatchesTheReference) {
  EXPECT_GE(replay("update", testing::run_update_fuzz_input), 5u);
}

}  // namespace
}  // namespace remote::rfb
