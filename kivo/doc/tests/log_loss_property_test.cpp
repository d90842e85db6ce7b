// Devices edit, merge and lose the ends of their logs at random (torn writes, lost files,
// older copies restored, the device folder restored from a backup). Whatever happens, once
// every device has started again they all show the same document, nothing waits for a change
// forever, no change is refused, and every edit that some log still holds is shown.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>

#include "doc_test_util.h"
#include "kivo/doc/change_log.h"
#include "kivo/doc/persist.h"

namespace kivo::doc::persist {
namespace {

namespace fs = std::filesystem;
using doc::testing::Bytes;
using doc::testing::read_file;
using doc::testing::write_file;

// Every change any log in the folder holds, applied to a new replica.
Document union_of_logs(const fs::path& folder, std::vector<Error>& refused) {
  std::vector<Change> all;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".changes") continue;
    LogScan scan = scan_log(read_file(entry.path()), true);
    all.insert(all.end(), scan.changes.begin(), scan.changes.end());
  }
  Document doc;
  auto applied = doc.apply_changes(all);
  if (applied) refused = applied->refused;
  return doc;
}

struct Device {
  Location location;
  std::optional<PersistedDocument> pd;
  // Older copies of files of this device: its logs and its device folder.
  std::vector<std::pair<fs::path, Bytes>> log_copies;
  std::optional<fs::path> folder_copy;
};

void edit(PersistedDocument& pd, std::mt19937& rng, int step) {
  Document& doc = pd.document();
  ASSERT_TRUE(doc.put(kRoot, "e" + std::to_string(step), Value{std::int64_t{step}}).has_value());
  if (rng() % 2 == 0) {
    ASSERT_TRUE(doc.put(kRoot, "shared", Value{std::int64_t{step}}).has_value());
  }
  if (rng() % 3 == 0) {
    auto current = doc.get(kRoot, "text").value();
    ObjId text = current && std::holds_alternative<ObjectRef>(*current) ? std::get<ObjectRef>(*current).id
                                                                         : doc.put_object(kRoot, "text", ObjType::Text).value();
    const std::size_t length = doc.text_length(text).value();
    const std::size_t at = length == 0 ? 0 : rng() % (length + 1);
    ASSERT_TRUE(doc.splice_text(text, at, at < length ? rng() % 2 : 0, std::to_string(step % 10)).has_value());
  }
  EXPECT_TRUE(pd.commit());
  auto saved = pd.save();
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
}

TEST(LogLoss, DevicesAgreeAndKeepWhatAnyLogHolds) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    doc::testing::TempDir tmp;
    std::vector<Device> devices(3);
    for (std::size_t i = 0; i < devices.size(); ++i) {
      devices[i].location = {tmp.path() / "shared", tmp.path() / ("device-" + std::to_string(i))};
      auto opened = open(devices[i].location, Options{.flush = false});
      ASSERT_TRUE(opened.has_value()) << opened.error().message;
      devices[i].pd.emplace(std::move(*opened));
    }
    auto restart = [&](Device& d, const std::function<void()>& while_down) {
      d.pd.reset();
      while_down();
      auto opened = open(d.location, Options{.flush = false});
      ASSERT_TRUE(opened.has_value()) << opened.error().message;
      d.pd.emplace(std::move(*opened));
    };

    ::testing::internal::CaptureStderr();
    for (int step = 0; step < 80; ++step) {
      Device& d = devices[rng() % devices.size()];
      const fs::path log = d.pd->log_path();
      switch (rng() % 12) {
        case 0: case 1: case 2: case 3: case 4: edit(*d.pd, rng, step); break;
        case 5: case 6: d.pd->refresh(); break;
        case 7:
          d.log_copies.emplace_back(log, read_file(log));
          if (rng() % 2 == 0) {
            d.folder_copy = tmp.path() / ("backup-" + std::to_string(step));
            fs::copy(d.location.device_dir, *d.folder_copy);
          }
          break;
        case 8:  // a torn write or a cut file
          restart(d, [&] { fs::resize_file(log, rng() % (fs::file_size(log) + 1)); });
          break;
        case 9:  // the log is lost
          restart(d, [&] { fs::remove(log); });
          break;
        case 10:  // an older copy of one of its logs, or of its device folder, comes back
          restart(d, [&] {
            if (d.folder_copy && rng() % 2 == 0) {
              fs::remove_all(d.location.device_dir);
              fs::copy(*d.folder_copy, d.location.device_dir);
            } else if (!d.log_copies.empty()) {
              const auto& [path, bytes] = d.log_copies[rng() % d.log_copies.size()];
              write_file(path, bytes);
            }
          });
          break;
        default: restart(d, [] {}); break;  // a crash that loses nothing
      }
    }
    for (Device& d : devices) restart(d, [] {});
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("refused"), std::string::npos) << log;

    std::vector<Error> refused;
    const Document all = union_of_logs(tmp.path() / "shared", refused);
    EXPECT_TRUE(refused.empty()) << refused.front().message;
    EXPECT_EQ(all.held_changes(), 0u) << "a change waits for one that no log holds";
    for (Device& d : devices) {
      EXPECT_EQ(doc::testing::dump(d.pd->document()), doc::testing::dump(all));
      EXPECT_EQ(d.pd->document().held_changes(), 0u);
    }
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace kivo::doc::persist
