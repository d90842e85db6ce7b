// Every review state with the sample profiles, wide and narrow, as `make review` renders it,
// compared with its reviewed image. Live access is not granted, so no state reaches the network
// and each picture is the same on every machine.

#include <gtest/gtest.h>

#include <string>

#include "app/entry.h"
#include "golden.h"
#include "kivo/doc/document.h"
#include "kivo/testing/scoped_env.h"
#include "kivo/ui/offscreen.h"

namespace remote::test {
namespace {

struct Review {
  std::string_view state;
  int width;
};

class ReviewGoldenTest : public ::testing::TestWithParam<Review> {};

TEST_P(ReviewGoldenTest, MatchesTheReviewedImage) {
  const Review& r = GetParam();
  const kivo::testing::ScopedEnv sample("KIVO_REMOTE_SAMPLE", "1");
  const kivo::testing::ScopedEnv no_access("REMOTE_LIVE_SESSIONS", std::nullopt);
  auto app = app::create_review_application({.app_id = app::kAppId, .review_state = std::string(r.state)});
  ASSERT_TRUE(app);
  app->set_reduced_motion(true);
  kivo::doc::Document document;
  kivo::ui::offscreen::OffscreenWindow window(*app, r.width, 800);
  window.set_document(&document);
  window.paint();
  window.paint();
  expect_matches_golden(window.frame(), "review-" + std::string(r.state) + (r.width < 1280 ? "-narrow" : ""));
}

std::vector<Review> reviews() {
  std::vector<Review> out;
  for (const auto state : app::kReviewStates) {
    out.push_back({state, 1280});
    out.push_back({state, 600});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(States, ReviewGoldenTest, ::testing::ValuesIn(reviews()), [](const auto& info) {
  std::string name = std::string(info.param.state) + (info.param.width < 1280 ? "_narrow" : "");
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
});

}  // namespace
}  // namespace remote::test
