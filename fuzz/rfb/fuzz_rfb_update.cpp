// RFB FramebufferUpdates from a hostile server, compared with the literal reference decoder.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string violation = remote::rfb::testing::run_update_fuzz_input(std::span(data, size));
  if (!violation.empty()) {
    std::fprintf(stderr, "RFB update rule broken: %s\n", violation.c_str());
    std::abort();
  }
  return 0;
}
