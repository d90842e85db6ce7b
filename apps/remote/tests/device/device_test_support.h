#pragma once
// Encoded pattern streams and a decode thread the test starts when it chooses.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/device_session.h"
#include "kivo/callstream/h264_encoder.h"
#include "kivo/callstream/test_pattern.h"

namespace remote::device::testing {

using Unit = std::vector<std::uint8_t>;

// Pattern pictures 0 … count-1 encoded as one stream, with key frames at 0 and at `keys`.
inline std::vector<Unit> pattern_stream(std::uint32_t width, std::uint32_t height, std::uint32_t count,
                                        const std::vector<std::uint32_t>& keys = {}) {
  auto encoder = kivo::callstream::H264Encoder::create({.width = width, .height = height});
  EXPECT_TRUE(encoder.has_value());
  std::vector<Unit> units;
  for (std::uint32_t i = 0; i < count; ++i) {
    const bool key = i == 0 || std::find(keys.begin(), keys.end(), i) != keys.end();
    units.push_back(*encoder->encode(kivo::callstream::pattern_picture(width, height, i), key));
  }
  return units;
}

// The last picture a fresh decoder gives for the whole of `units`.
inline DecodedFrame reference_decode(const std::vector<Unit>& units) {
  auto decoder = kivo::callstream::H264Decoder::create({.threads = 1});
  DecodedFrame last;
  for (const auto& unit : units) {
    if (auto picture = decoder->decode(unit)) last = std::move(*picture);
  }
  return last;
}

// A spawner that keeps the decode thread's body until the test runs it (the decoder is "busy"
// until then), on a thread joined when the spawner goes away.
class HeldThread {
 public:
  ~HeldThread() {
    if (thread_.joinable()) thread_.join();
  }
  Spawner spawner() {
    return [this](std::string name, std::move_only_function<void()> body) -> std::expected<void, std::string> {
      name_ = std::move(name);
      body_ = std::move(body);
      return {};
    };
  }
  void run() {
    thread_ = std::thread([body = std::move(body_)]() mutable { body(); });
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::move_only_function<void()> body_;
  std::thread thread_;
};

}  // namespace remote::device::testing
