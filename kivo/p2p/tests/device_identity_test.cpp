// This device's key file: made once and read back the same, private, and never replaced when
// it is damaged.

#include "kivo/p2p/device_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "kivo/testing/scoped_env.h"
#include "kivo/testing/temp_dir.h"

namespace kivo::p2p {
namespace {

using kivo::testing::TempDir;

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write(const std::filesystem::path& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

TEST(DeviceIdentity, MadeOnFirstUseInAPrivateFolderAndReadBackTheSame) {
  TempDir dir;
  const auto path = dir / "state/kivo/device-key";
  auto made = load_or_create_device_identity(path);
  ASSERT_TRUE(made) << made.error();
  struct stat file {
  }, folder{};
  ASSERT_EQ(::stat(path.c_str(), &file), 0);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  const std::string text = read(path);

  auto again = load_or_create_device_identity(path);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->endpoint(), (*made)->endpoint());
  EXPECT_EQ(read(path), text);
  auto read_only = load_device_identity(path);
  ASSERT_TRUE(read_only);
  EXPECT_EQ((*read_only)->endpoint(), (*made)->endpoint());
  // The file leaves no temporaries behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

TEST(DeviceIdentity, ProcessesStartingAtOnceAgreeOnOneKey) {
  TempDir dir;
  const auto path = dir / "device-key";
  std::vector<EndpointId> ids(8);
  std::vector<std::thread> threads;
  for (auto& id : ids) {
    threads.emplace_back([&] {
      auto identity = load_or_create_device_identity(path);
      if (identity) id = (*identity)->endpoint();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids.front());
  EXPECT_EQ((*load_device_identity(path))->endpoint(), ids.front());
}

TEST(DeviceIdentity, ADamagedOrExposedFileIsAnErrorAndStaysAsItWas) {
  const std::string good = "kivo-device-key 1\n" + std::string(64, 'a') + "\n";
  const struct {
    const char* name;
    std::string text;
    mode_t mode;
    const char* says;
  } cases[] = {
      {"empty", "", 0600, "is damaged"},
      {"another format", "-----BEGIN OPENSSH PRIVATE KEY-----\n", 0600, "is damaged"},
      {"cut short", good.substr(0, 40), 0600, "is damaged"},
      {"upper-case hex", "kivo-device-key 1\n" + std::string(64, 'A') + "\n", 0600, "is damaged"},
      {"trailing bytes", good + "x", 0600, "is damaged"},
      {"readable by others", good, 0644, "can be read by other users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "device-key";
    write(path, c.text, c.mode);
    auto identity = load_or_create_device_identity(path);
    ASSERT_FALSE(identity);
    EXPECT_NE(identity.error().find(c.says), std::string::npos) << identity.error();
    EXPECT_NE(identity.error().find(path.string()), std::string::npos);
    EXPECT_EQ(read(path), c.text);
  }
  TempDir dir;
  std::filesystem::create_symlink(dir / "elsewhere", dir / "device-key");
  auto linked = load_or_create_device_identity(dir / "device-key");
  ASSERT_FALSE(linked);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

TEST(DeviceIdentity, TheDefaultPlaceIsTheUsersPrivateState) {
  {
    kivo::testing::ScopedEnv state("XDG_STATE_HOME", "/somewhere/state");
    EXPECT_EQ(*default_device_key_path(), "/somewhere/state/kivo/device-key");
  }
  kivo::testing::ScopedEnv state("XDG_STATE_HOME", "relative");
  kivo::testing::ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(*default_device_key_path(), "/home/someone/.local/state/kivo/device-key");
}

TEST(DeviceIdentity, SignaturesHoldForTheirSignerContextAndBytesOnly) {
  const auto a = DeviceIdentity::generate();
  const auto b = DeviceIdentity::generate();
  const std::vector<std::uint8_t> message = {1, 2, 3};
  const Signature signature = a.sign("purpose", message);
  EXPECT_TRUE(verify_signature(a.endpoint(), "purpose", message, signature));
  EXPECT_FALSE(verify_signature(b.endpoint(), "purpose", message, signature));
  EXPECT_FALSE(verify_signature(a.endpoint(), "another purpose", message, signature));
  EXPECT_FALSE(verify_signature(a.endpoint(), "purpose", std::vector<std::uint8_t>{1, 2, 4}, signature));
  EXPECT_FALSE(verify_signature(a.endpoint(), "purpose", message, std::span(signature).first(63)));
}

}  // namespace
}  // namespace kivo::p2p
