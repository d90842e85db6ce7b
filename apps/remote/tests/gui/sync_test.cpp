// Two running instances of the real program as two devices that share their saved
// profiles through a folder, driven through their automation endpoints.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

#include "kivo/base/uuid.h"
#include "remote_program.h"

namespace remote::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One device: the real program with folders of its own, sharing `sync_dir` with others.
class Device {
 public:
  // The constructor starts the program with KIVO_SYNC_DIR set to the given folder, then blocks in
  // ready(). home_ is declared before remote_, so the temporary home already exists when remote_
  // is built from its path; swapping the two fields would hand the program a path that is not yet
  // created.
  Device(const Xvfb& xvfb, const std::filesystem::path& sync_dir)
      : remote_(xvfb, home_.path(), Environment{{"KIVO_SYNC_DIR", sync_dir.string()}}) {
    ready();
  }

  // The ASSERT ends only this method on failure and attaches the program's log. Callers keep
  // running, but gtest has already marked the test as failed.
  void ready() { ASSERT_TRUE(remote_.wait_until_ready()) << "the endpoint did not come up:\n" << log(); }
  // SIGKILL gives the program no chance to finish or close its change log. The wait of up to 5s
  // lets the tests edit or read that log only after the process has gone.
  void kill() {
    remote_.process().signal(SIGKILL);
    remote_.process().wait(5s);
  }
  // Restarting reuses this Device's home_. Waiting for the endpoint again keeps later commands
  // from reaching a program that is still starting.
  void restart() {
    remote_.restart();
    ready();
  }

  // Only id and name vary; every other field is fixed. The result is whether dispatch reported
  // success, and the burst test stops at the first false.
  bool upsert(const kivo::Uuid& id, const std::string& name) const {
    return remote_.dispatch({{"UpsertConnection",
                              {{"id", id.to_string()}, {"name", name}, {"host", "lab.example.net"}, {"port", 22},
                               {"user", "me"}, {"kind", "Ssh"}, {"auth", "Password"}, {"group", ""}}}});
  }
  bool rename(const kivo::Uuid& id, const std::string& name) const {
    return remote_.dispatch({{"RenameConnection", {{"id", id.to_string()}, {"name", name}}}});
  }
  bool remove(const kivo::Uuid& id) const {
    return remote_.dispatch({{"DeleteConnection", {{"id", id.to_string()}}}});
  }

  // Saved profiles as the device's resource tree lists them: id → label.
  std::map<std::string, std::string> profiles() const {
    // An empty map comes back if the ctl call fails, so callers that poll with eventually() simply
    // retry. The JSON is parsed with exceptions turned off.
    std::map<std::string, std::string> out;
    const auto reply = remote_.ctl({"resources"});
    if (!reply) return out;
    const auto parsed = json::parse(*reply, nullptr, false);
    // The walk is a std::function so the lambda can call itself to recurse into "children". The
    // prefix "remote.connection:" is 18 characters, so substr(18) leaves just the profile id as
    // the key.
    const std::function<void(const json&)> walk = [&](const json& resource) {
      const std::string id = resource.value("id", "");
      if (id.starts_with("remote.connection:")) out[id.substr(18)] = resource.value("label", "");
      for (const auto& child : resource.value("children", json::array())) walk(child);
    };
    for (const auto& resource : parsed.value("resources", json::array())) walk(resource);
    return out;
  }

  std::string log() const { return remote_.log(); }
  // This device's own change log in the shared folder.
  std::filesystem::path own_log(const std::filesystem::path& sync_dir) const {
    // The actor name is the first whitespace-separated token of that file. Its change log in the
    // shared folder is named after it with ".changes" appended.
    std::ifstream in(home_.path() / "data/kivo/io.kivo.remote/actor");
    std::string actor;
    in >> actor;
    return sync_dir / (actor + ".changes");
  }

 private:
  TempDir home_;
  RemoteProgram remote_;
};

// What a file-sync tool does: brings every change log of one folder into another,
// replacing older copies atomically.
void sync_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Only ".changes" files are copied. Each one is written under a ".sync-" name in the target
  // first, then renamed over the final name. That way a program watching `to` sees either the old
  // copy or the complete new one, never a half-written file.
  for (const auto& entry : std::filesystem::directory_iterator(from)) {
    if (entry.path().extension() != ".changes") continue;
    const auto staged = to / (".sync-" + entry.path().filename().string());
    std::filesystem::copy_file(entry.path(), staged, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(staged, to / entry.path().filename());
  }
}

// If Xvfb fails, the ASSERT in SetUp skips the test body. Every device in a test shares that one X
// server, while `folders` is a fresh temporary directory for each test.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb = Xvfb::start();
    ASSERT_TRUE(xvfb) << "Xvfb did not start";
  }
  std::optional<Xvfb> xvfb;
  TempDir folders;
};

// Both devices use one folder directly. operator[] on the returned copy gives a missing id an
// empty label, so the check just stays false until the profile arrives.
TEST_F(SyncTest, AProfileSavedOnOneDeviceAppearsOnTheOther) {
  const auto shared = folders / "shared";
  std::filesystem::create_directories(shared);
  Device a(*xvfb, shared);
  Device b(*xvfb, shared);
  const auto id = kivo::Uuid::new_v4();
  ASSERT_TRUE(a.upsert(id, "Lab"));
  EXPECT_TRUE(eventually([&] { return b.profiles()[id.to_string()] == "Lab"; }, 10s)) << b.log();
  ASSERT_TRUE(b.remove(id));
  EXPECT_TRUE(eventually([&] { return !a.profiles().contains(id.to_string()); }, 10s)) << a.log();
}

TEST_F(SyncTest, ADeviceWhoseLogLostItsEndStaysInStepWithTheOther) {
  const auto shared = folders / "shared";
  std::filesystem::create_directories(shared);
  Device a(*xvfb, shared);
  Device b(*xvfb, shared);
  const auto first = kivo::Uuid::new_v4();
  ASSERT_TRUE(a.upsert(first, "Lab"));
  ASSERT_TRUE(eventually([&] { return b.profiles()[first.to_string()] == "Lab"; }, 10s)) << b.log();

  // A dies, and the end of its log with it, after B has read that end.
  a.kill();
  const auto torn = a.own_log(shared);
  // Cutting the last 5 bytes of A's log removes a change that B has already applied. This models a
  // device whose disk lost the end of its log when it died.
  std::filesystem::resize_file(torn, std::filesystem::file_size(torn) - 5);
  a.restart();
  EXPECT_NE(a.own_log(shared), torn) << "A continues an actor whose numbers B has seen";

  const auto from_a = kivo::Uuid::new_v4();
  const auto from_b = kivo::Uuid::new_v4();
  ASSERT_TRUE(a.upsert(from_a, "From A"));
  ASSERT_TRUE(b.upsert(from_b, "From B"));
  const std::map<std::string, std::string> all = {
      {first.to_string(), "Lab"}, {from_a.to_string(), "From A"}, {from_b.to_string(), "From B"}};
  // holds_all takes one listing and checks that each expected id carries its expected label.
  // Profiles beyond these three are allowed.
  auto holds_all = [&](const Device& d) {
    auto listed = d.profiles();
    return std::all_of(all.begin(), all.end(), [&](const auto& p) { return listed[p.first] == p.second; });
  };
  EXPECT_TRUE(eventually([&] { return holds_all(a); }, 10s)) << a.log();
  EXPECT_TRUE(eventually([&] { return holds_all(b); }, 10s)) << b.log();

  // B starts again: its own profiles are still there, and so are A's.
  b.kill();
  b.restart();
  // This check has no eventually(): once ready() returns after the restart, B must already list
  // its own profiles and A's.
  EXPECT_TRUE(holds_all(b)) << b.log();
  EXPECT_EQ(a.profiles(), b.profiles());
}

// Each device gets its own folder. sync_folder copies logs between them by hand, so each device
// sees the other's edits only when the test chooses.
TEST_F(SyncTest, ConcurrentRenamesEndWithTheSameNameOnBothDevices) {
  const auto folder_a = folders / "a";
  const auto folder_b = folders / "b";
  std::filesystem::create_directories(folder_a);
  std::filesystem::create_directories(folder_b);
  Device a(*xvfb, folder_a);
  Device b(*xvfb, folder_b);
  const auto id = kivo::Uuid::new_v4();
  ASSERT_TRUE(a.upsert(id, "Lab"));
  sync_folder(folder_a, folder_b);
  ASSERT_TRUE(eventually([&] { return b.profiles()[id.to_string()] == "Lab"; }, 10s)) << b.log();

  // Both devices rename while neither sees the other, then the folders are synced.
  ASSERT_TRUE(a.rename(id, "Lab West"));
  ASSERT_TRUE(b.rename(id, "Main Lab"));
  // Both directions are synced only after both renames, so each device first learns of the other's
  // rename as a concurrent edit.
  sync_folder(folder_a, folder_b);
  sync_folder(folder_b, folder_a);
  // Neither edit is lost, and both devices agree on the result.
  EXPECT_TRUE(eventually([&] { return a.profiles()[id.to_string()] == "Main Lab West"; }, 10s)) << a.log();
  EXPECT_TRUE(eventually([&] { return b.profiles()[id.to_string()] == "Main Lab West"; }, 10s)) << b.log();
}

TEST_F(SyncTest, KillingTheProgramDuringABurstOfSavesLosesNoCommittedChange) {
  const auto folder = folders / "burst";
  std::filesystem::create_directories(folder);
  Device a(*xvfb, folder);
  std::vector<kivo::Uuid> acknowledged;
  std::mutex mutex;
  std::atomic<bool> stop{false};
  // Up to 200 saves are made. An id is recorded only after dispatch acknowledges it. The loop ends
  // at the first failed dispatch, which happens once the program is killed, or when stop is set.
  std::thread burst([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      const auto id = kivo::Uuid::new_v4();
      if (!a.upsert(id, "burst " + std::to_string(i))) break;
      std::lock_guard lock(mutex);
      acknowledged.push_back(id);
    }
  });
  // At least 25 acknowledged saves are waited for, so that the kill lands in the middle of the
  // burst.
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mutex);
        return acknowledged.size() >= 25;
      },
      60s));
  a.kill();
  // stop is set after the kill, so the thread ends either on a failed dispatch or at the flag. It
  // is joined before the restart, so no save can reach the new process.
  stop = true;
  burst.join();
  a.restart();
  const auto stored = a.profiles();
  std::lock_guard lock(mutex);
  for (const auto& id : acknowledged) EXPECT_TRUE(stored.contains(id.to_string())) << id.to_string();
  // The store may hold more profiles than were acknowledged, because a save can be committed even
  // when its reply is lost to the kill.
  EXPECT_GE(stored.size(), acknowledged.size());
}

}  // namespace
}  // namespace remote::test
