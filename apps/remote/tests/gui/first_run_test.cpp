// A first connection without any environment variable: the real program asks for the password
// in its own sheet, the key is trusted, the password is kept in a real keyring (gnome-keyring on
// a private D-Bus session bus) because the user asked, and the next connection needs nobody to
// type it again.

#include <gtest/gtest.h>
#include <unistd.h>

#include "kivo/base/uuid.h"
#include "kivo/secrets/secret_service.h"
#include "private_bus.h"
#include "remote_program.h"
#include "sshd.h"
#include "test_support.h"

namespace remote::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(FirstRun, APasswordTypedInTheWindowIsRememberedWhenAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "making an account with a password needs root";
  TempDir home;
  const auto runtime = home / "bus";
  std::filesystem::create_directories(runtime);
  kivo::secrets::testing::PrivateBus bus(runtime);
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  const kivo::testing::ScopedEnv on_bus("DBUS_SESSION_BUS_ADDRESS", bus.address());
  auto keyring = kivo::secrets::testing::Child::start(
      {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
      {{"HOME", home.path().string()},
       {"XDG_DATA_HOME", (home / "keyring").string()},
       {"XDG_RUNTIME_DIR", runtime.string()},
       {"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
      "known keyring password");
  ASSERT_TRUE(keyring);
  ASSERT_TRUE(kivo::secrets::testing::poll_until([] { return kivo::secrets::probe(500ms).has_value(); }, 20s));

  ssh::testing::PasswordUser account;
  ASSERT_TRUE(account.created());
  std::filesystem::create_directories(home / "sshd");
  Sshd sshd(home / "sshd");
  ASSERT_EQ(sshd.start(), "");
  auto xvfb = Xvfb::start();
  ASSERT_TRUE(xvfb);
  RemoteProgram remote(*xvfb, home.path(), Environment{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  ASSERT_TRUE(remote.wait_until_ready()) << remote.log();
  const auto id = kivo::Uuid::new_v4().to_string();
  ASSERT_TRUE(remote.dispatch({{"UpsertConnection",
                                {{"id", id}, {"name", "Lab shell"}, {"host", "127.0.0.1"}, {"port", sshd.port()},
                                 {"user", account.name()}, {"kind", "Ssh"}, {"auth", "Password"}, {"group", ""}}}}));

  // Connect as a user does; the password is asked for in the window, with the offer to remember it.
  ASSERT_TRUE(remote.ctl({"press", "remote.connection:" + id + ":connect"}));
  ASSERT_TRUE(remote.ctl({"press", "remote.confirmation.confirm"}));
  const auto sheet = remote.await("remote.credentials", [](const json&) { return true; });
  ASSERT_TRUE(sheet) << remote.tree().dump(1) << remote.log();
  EXPECT_EQ((*sheet)["label"], "Password for " + account.name() + "@127.0.0.1");
  ASSERT_TRUE(remote.await("remote.credentials.remember", [](const json&) { return true; }));
  ASSERT_TRUE(remote.ctl({"press", "remote.credentials.field:0", "set-value", account.password()}));
  ASSERT_TRUE(remote.ctl({"press", "remote.credentials.remember", "toggle"}));
  ASSERT_TRUE(remote.ctl({"press", "remote.credentials.submit"}));

  // A new host: its key is trusted, and the same password carries the login on.
  ASSERT_TRUE(remote.await("remote.session.status", [](const json& n) {
    return n.value("label", "").find("needs explicit trust") != std::string::npos;
  })) << remote.tree().dump(1);
  ASSERT_TRUE(remote.ctl({"invoke", "remote.session:" + id, "trust-host-key", "--wait"})) << remote.log();
  ASSERT_TRUE(remote.await("remote.session.status", [](const json& n) { return n["label"] == "Connected"; }))
      << remote.tree().dump(1) << remote.log();
  EXPECT_EQ(remote.tree().dump().find("remote.credentials"), std::string::npos) << "asked for the password twice";

  // Kept in the keyring, filed under the profile and its target.
  const kivo::secrets::SecretAttributes attributes{
      "io.kivo.remote", id, kivo::secrets::ssh_target(account.name(), "127.0.0.1", sshd.port()),
      kivo::secrets::SecretKind::Password};
  std::optional<kivo::secrets::SecretText> kept;
  ASSERT_TRUE(eventually(
      [&] {
        auto found = kivo::secrets::lookup(attributes, 2s);
        if (found && *found) kept = std::move(**found);
        return kept.has_value();
      },
      10s));
  EXPECT_EQ(kept->view(), account.password());
  EXPECT_EQ(remote.log().find(account.password()), std::string::npos) << "the password reached the log";

  // The next time nobody is asked.
  ASSERT_TRUE(remote.ctl({"press", "remote.session.disconnect"}));
  ASSERT_TRUE(remote.ctl({"invoke", "remote.connection:" + id, "connect", "--wait"})) << remote.log();
  EXPECT_EQ(remote.tree().dump().find("remote.credentials"), std::string::npos);
}

}  // namespace
}  // namespace remote::test
