// Secrets stored in, found in and cleared from a real keyring: gnome-keyring-daemon on a
// private session bus, unlocked with a known password, keeping its files in a temporary home.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "kivo/secrets/secret_service.h"
#include "private_bus.h"

namespace kivo::secrets {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::PrivateBus;

// Sets up the keyring once for all tests. The runtime dir is private to its owner. The bus address
// goes into this process's environment so the library calls find it, and the daemon gets its own
// HOME, data and runtime dirs.
class Keyring : public ::testing::Environment {
 public:
  void SetUp() override {
    const fs::path runtime = home_.path() / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    bus_.emplace(home_.path());
    ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    // The input text is written to the daemon's standard input and the pipe is then closed.
    daemon_ = Child::start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                           {{"HOME", home_.path().string()},
                            {"XDG_DATA_HOME", (home_.path() / "data").string()},
                            {"XDG_RUNTIME_DIR", runtime.string()},
                            {"DBUS_SESSION_BUS_ADDRESS", bus_->address()}},
                           "known keyring password");
    ASSERT_TRUE(daemon_.has_value()) << "gnome-keyring-daemon did not start";
    // Calls probe with a 500 ms limit every 20 ms for up to 20 s, until the daemon is on the bus
    // and answers a Ping.
    ASSERT_TRUE(testing::poll_until([] { return probe(500ms).has_value(); }, 20s)) << "the keyring never answered";
  }
  void TearDown() override {
    // The keyring daemon ends before the bus it is connected to.
    daemon_.reset();
    bus_.reset();
  }

 private:
  kivo::testing::TempDir home_;
  std::optional<PrivateBus> bus_;
  std::optional<Child> daemon_;
};

[[maybe_unused]] ::testing::Environment* const keyring = ::testing::AddGlobalTestEnvironment(new Keyring);

// A fixed set of attributes, so every test stores under the same item.
SecretAttributes ssh_password() {
  return {"io.kivo.remote", "2f0c6f1e-4c4b-4f7e-9a55-0d6c2a0e5b11", ssh_target("ana", "build.example", 22),
          SecretKind::Password};
}

// Turns a lookup into one comparable string: the error text, "(none)" or the secret itself.
std::string found_text(const std::expected<std::optional<SecretText>, SecretsError>& found) {
  if (!found) return "error: " + found.error().text;
  if (!*found) return "(none)";
  return std::string((*found)->view());
}

TEST(Keyring, SecretsAreFoundOnlyByAllTheirAttributes) {
  const SecretAttributes attributes = ssh_password();
  // Bytes a careless copy through C strings or UTF-8 checks would break.
  const SecretText secret("pä ss\"w\\ord\n\t");
  ASSERT_TRUE(store(attributes, "Remote: ana@build.example", secret).has_value());
  EXPECT_EQ(found_text(lookup(attributes)), secret.view());

  struct Variant {
    const char* what;
    SecretAttributes attributes;
  };
  const SecretAttributes base = ssh_password();
  // Each variant differs from the stored attributes in exactly one of the four, so every attribute
  // is shown to take part in matching.
  Variant variants[] = {{"other application", base}, {"other profile", base}, {"other target", base},
                        {"passphrase", base}};
  variants[0].attributes.application = "io.kivo.other";
  variants[1].attributes.profile = "00000000-0000-4000-8000-000000000000";
  variants[2].attributes.target = ssh_target("ana", "build.example", 2222);
  variants[3].attributes.kind = SecretKind::Passphrase;
  for (const Variant& v : variants) EXPECT_EQ(found_text(lookup(v.attributes)), "(none)") << v.what;

  // Storing again replaces the secret rather than adding a second one.
  ASSERT_TRUE(store(attributes, "Remote: ana@build.example", SecretText("second")).has_value());
  EXPECT_EQ(found_text(lookup(attributes)), "second");
  // The first clear removes the item and returns true; the second finds nothing and returns false.
  EXPECT_EQ(clear(attributes), true);
  EXPECT_EQ(found_text(lookup(attributes)), "(none)");
  EXPECT_EQ(clear(attributes), false) << "nothing left to remove";
}

// Polls the receiver for up to 60 s. It stops on an answer or when the sender is gone, and any
// other empty try_recv keeps it waiting.
template <class T>
T wait_for(sync::OneshotReceiver<T>& receiver) {
  std::optional<T> answer;
  EXPECT_TRUE(testing::poll_until(
      [&] {
        auto got = receiver.try_recv();
        if (got) answer.emplace(std::move(*got));
        return answer.has_value() || got.error() == sync::OneshotError::SenderGone;
      },
      60s));
  // A missing answer becomes a Failed error, so the caller's checks fail with it instead of
  // waiting on.
  if (!answer) return std::unexpected(SecretsError{SecretsError::Kind::Failed, "no answer"});
  return std::move(*answer);
}

TEST(Keyring, BackgroundCallsAnswerThroughTheirOneshotAndWakeTheCaller) {
  auto wakes = std::make_shared<std::atomic<int>>(0);
  auto wake = [wakes] { ++*wakes; };
  SecretAttributes attributes = ssh_password();
  attributes.kind = SecretKind::Passphrase;

  auto probed = probe_in_background(wake);
  EXPECT_TRUE(wait_for(probed).has_value());
  auto stored = store_in_background(attributes, "Remote: key passphrase", SecretText("open sesame"), wake);
  EXPECT_TRUE(wait_for(stored).has_value());
  auto looked = lookup_in_background(attributes, wake);
  EXPECT_EQ(found_text(wait_for(looked)), "open sesame");
  auto cleared = clear_in_background(attributes, wake);
  EXPECT_EQ(wait_for(cleared), true);
  // Each of the four calls wakes exactly once, after it has sent its result. The count is polled
  // because the last wake can come after wait_for has already seen the answer.
  EXPECT_TRUE(testing::poll_until([&] { return *wakes == 4; }, 10s)) << *wakes;
}

}  // namespace
}  // namespace kivo::secrets
