// RFB handshake from a hostile server: any greeting, security exchange and ServerInit.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string violation = remote::rfb::testing::run_handshake_fuzz_input(std::span(data, size));
  if (!violation.empty()) {
    std::fprintf(stderr, "RFB handshake rule broken: %s\n", violation.c_str());
    std::abort();
  }
  return 0;
}
