// A first connection without any environment variable: the real program asks for the password
// in its own sheet (an SSH login's, or a VNC desktop's once the server wants one), the password
// is kept in a real keyring (gnome-keyring on a private D-Bus session bus) because the user
// asked, and the next connection needs nobody to type it again.

#include <gtest/gtest.h>
#include <unistd.h>

#include "kivo/base/uuid.h"
#include "kivo/secrets/secret_service.h"
#include "private_bus.h"
#include "remote_program.h"
#include "sshd.h"
#include "test_support.h"
#include "vnc_server.h"

namespace remote::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A desktop session with a real keyring on a private bus, one for the whole suite: the
// process keeps its first connection to a session bus.
class FirstRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { desktop = new Desktop; }
  static void TearDownTestSuite() {
    delete desktop;
    desktop = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(desktop->ready) << "no keyring on a private bus";
    std::filesystem::create_directories(home.path());
  }

  // Starts the program on a display of its own, on the suite's bus, with one saved password
  // profile of 127.0.0.1 made of `fields`; the profile's id, or "" after a failure.
  std::string start_with(json fields) {
    xvfb = Xvfb::start();
    if (!xvfb) {
      ADD_FAILURE() << "no display";
      return {};
    }
    remote.emplace(*xvfb, home.path(), Environment{{"DBUS_SESSION_BUS_ADDRESS", desktop->bus.address()}});
    if (!remote->wait_until_ready()) {
      ADD_FAILURE() << remote->log();
      return {};
    }
    const auto id = kivo::Uuid::new_v4().to_string();
    fields.update({{"id", id}, {"host", "127.0.0.1"}, {"auth", "Password"}, {"group", ""}});
    if (!remote->dispatch({{"UpsertConnection", fields}})) {
      ADD_FAILURE() << "the profile was not saved";
      return {};
    }
    return id;
  }

  // The password filed under the profile and its target, once it is there.
  static std::optional<std::string> kept_password(const kivo::secrets::SecretAttributes& attributes) {
    std::optional<std::string> kept;
    eventually(
        [&] {
          auto found = kivo::secrets::lookup(attributes, 2s);
          if (found && *found) kept = std::string((**found).view());
          return kept.has_value();
        },
        10s);
    return kept;
  }

  struct Desktop {
    Desktop()
        : bus(runtime()), on_bus("DBUS_SESSION_BUS_ADDRESS", bus.address()) {
      if (bus.address().empty()) return;
      keyring = kivo::secrets::testing::Child::start(
          {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
          {{"HOME", root.path().string()},
           {"XDG_DATA_HOME", (root / "keyring").string()},
           {"XDG_RUNTIME_DIR", (root / "bus").string()},
           {"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
          "known keyring password");
      ready = keyring.has_value() &&
              kivo::secrets::testing::poll_until([] { return kivo::secrets::probe(500ms).has_value(); }, 20s);
    }
    std::filesystem::path runtime() {
      std::filesystem::create_directories(root / "bus");
      return root / "bus";
    }
    TempDir root;
    kivo::secrets::testing::PrivateBus bus;
    kivo::testing::ScopedEnv on_bus;
    std::optional<kivo::secrets::testing::Child> keyring;
    bool ready = false;
  };
  static inline Desktop* desktop = nullptr;
  TempDir home;
  std::optional<Xvfb> xvfb;
  std::optional<RemoteProgram> remote;
};

TEST_F(FirstRun, APasswordTypedInTheWindowIsRememberedWhenAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "making an account with a password needs root";
  ssh::testing::PasswordUser account;
  ASSERT_TRUE(account.created());
  std::filesystem::create_directories(home / "sshd");
  Sshd sshd(home / "sshd");
  ASSERT_EQ(sshd.start(), "");
  const std::string id =
      start_with({{"name", "Lab shell"}, {"port", sshd.port()}, {"user", account.name()}, {"kind", "Ssh"}});
  ASSERT_FALSE(id.empty());
  RemoteProgram& remote = *this->remote;

  // Connect as a user does: a new host's key is trusted first, and nothing is asked before.
  ASSERT_TRUE(remote.ctl({"press", "remote.connection:" + id + ":connect"}));
  ASSERT_TRUE(remote.ctl({"press", "remote.confirmation.confirm"}));
  ASSERT_TRUE(remote.await("remote.session.status", [](const json& n) {
    return n.value("label", "").find("needs explicit trust") != std::string::npos;
  })) << remote.tree().dump(1);
  EXPECT_EQ(remote.tree().dump().find("remote.credentials"), std::string::npos) << "asked before the key was trusted";
  ASSERT_TRUE(remote.ctl({"invoke", "remote.session:" + id, "trust-host-key", "--wait"})) << remote.log();

  // Then the login asks for the password in the window; giving up goes back to the list.
  ASSERT_TRUE(remote.await("remote.credentials", [](const json&) { return true; })) << remote.tree().dump(1);
  ASSERT_TRUE(remote.ctl({"press", "remote.credentials.cancel"}));
  ASSERT_TRUE(remote.await("remote.connection:" + id + ":connect", [](const json&) { return true; }))
      << remote.tree().dump(1);
  EXPECT_EQ(remote.tree().dump().find("remote.session.status"), std::string::npos);

  // Asked again with the offer to remember it; a wrong one is asked for again, saying so.
  ASSERT_TRUE(remote.ctl({"press", "remote.connection:" + id + ":connect"}));
  ASSERT_TRUE(remote.ctl({"press", "remote.confirmation.confirm"}));
  const auto sheet = remote.await("remote.credentials", [](const json&) { return true; });
  ASSERT_TRUE(sheet) << remote.tree().dump(1) << remote.log();
  EXPECT_EQ((*sheet)["label"], "Password for " + account.name() + "@127.0.0.1");
  ASSERT_TRUE(remote.await("remote.credentials.remember", [](const json&) { return true; }));
  ASSERT_TRUE(remote.ctl({"press", "remote.credentials.field:0", "set-value", "wrong horse"}));
  ASSERT_TRUE(remote.await("remote.credentials.field:0", [](const json& n) { return n.value("value", "") == "(entered)"; }))
      << "the typed password is never shown to the tree";
  ASSERT_TRUE(remote.ctl({"press", "remote.credentials.submit"}));
  ASSERT_TRUE(remote.await("remote.credentials", [](const json& n) {
    return n.value("description", "") == "The server did not accept that password.";
  })) << remote.tree().dump(1);
  ASSERT_TRUE(remote.ctl({"press", "remote.credentials.field:0", "set-value", account.password()}));
  ASSERT_TRUE(remote.ctl({"press", "remote.credentials.remember", "toggle"}));
  ASSERT_TRUE(remote.ctl({"press", "remote.credentials.submit"}));
  ASSERT_TRUE(remote.await("remote.session.status", [](const json& n) { return n["label"] == "Connected"; }))
      << remote.tree().dump(1) << remote.log();

  // Kept in the keyring, filed under the profile and its target.
  EXPECT_EQ(kept_password({"io.kivo.remote", id, kivo::secrets::ssh_target(account.name(), "127.0.0.1", sshd.port()),
                           kivo::secrets::SecretKind::Password}),
            account.password());
  EXPECT_EQ(remote.log().find(account.password()), std::string::npos) << "the password reached the log";

  // The next time nobody is asked. (Closing a connected session asks first.)
  ASSERT_TRUE(remote.ctl({"press", "remote.session.disconnect"}));
  ASSERT_TRUE(remote.ctl({"press", "remote.confirmation.confirm"}));
  ASSERT_TRUE(remote.ctl({"invoke", "remote.connection:" + id, "connect", "--wait"})) << remote.log();
  EXPECT_EQ(remote.tree().dump().find("remote.credentials"), std::string::npos);
}

// The desktop's password is asked for only once the server wants one; a refused one is asked
// for again, saying so; the one that worked is kept and used the next time.
TEST_F(FirstRun, AVncDesktopAsksForItsPasswordAndKeepsTheOneThatWorked) {
  const std::string password = "s3cret-p";
  std::filesystem::create_directories(home / "xvnc");
  auto server = VncServer::xvnc(home / "xvnc", 320, 200, password);
  ASSERT_TRUE(server) << read_file(home / "xvnc" / "xvnc.log");
  const std::string id = start_with({{"name", "Lab desktop"}, {"port", server->port()}, {"user", ""}, {"kind", "Vnc"}});
  ASSERT_FALSE(id.empty());
  RemoteProgram& remote = *this->remote;

  const auto sheet_saying = [&](const std::string& description) {
    return remote.await("remote.credentials", [&](const json& n) {
      return n.value("label", "") == "Password for the desktop at 127.0.0.1" && n.value("description", "") == description;
    });
  };
  // Automation that starts a connect and does not wait for it, whose login the user then gives
  // up in the window, leaves nothing behind that holds up later operations.
  ASSERT_TRUE(remote.ctl({"invoke", "remote.connection:" + id, "connect"})) << remote.log();
  ASSERT_TRUE(sheet_saying("")) << remote.tree().dump(1) << remote.log();
  ASSERT_TRUE(remote.ctl({"press", "remote.credentials.cancel"}));
  ASSERT_TRUE(remote.await("remote.connection:" + id + ":connect", [](const json&) { return true; }))
      << remote.tree().dump(1);

  ASSERT_TRUE(remote.ctl({"press", "remote.connection:" + id + ":connect"}));
  ASSERT_TRUE(remote.ctl({"press", "remote.confirmation.confirm"}));
  ASSERT_TRUE(sheet_saying("")) << remote.tree().dump(1) << remote.log();
  ASSERT_TRUE(remote.ctl({"press", "remote.credentials.field:0", "set-value", "wrong-pw"}));
  ASSERT_TRUE(remote.ctl({"press", "remote.credentials.submit"}));
  ASSERT_TRUE(sheet_saying("The desktop did not accept that password.")) << remote.tree().dump(1) << remote.log();
  // A connect asked for while the login waits on the sheet joins that login.
  ASSERT_TRUE(remote.ctl({"invoke", "remote.connection:" + id, "connect"})) << remote.log();
  EXPECT_TRUE(sheet_saying("The desktop did not accept that password.")) << remote.tree().dump(1);

  ASSERT_TRUE(remote.ctl({"press", "remote.credentials.field:0", "set-value", password}));
  ASSERT_TRUE(remote.ctl({"press", "remote.credentials.remember", "toggle"}));
  ASSERT_TRUE(remote.ctl({"press", "remote.credentials.submit"}));
  ASSERT_TRUE(remote.await("remote.session.status", [](const json& n) { return n["label"] == "Connected"; }))
      << remote.tree().dump(1) << remote.log();
  EXPECT_EQ(kept_password({"io.kivo.remote", id, kivo::secrets::vnc_target("127.0.0.1", server->port()),
                           kivo::secrets::SecretKind::Password}),
            password);
  EXPECT_EQ(remote.log().find(password), std::string::npos) << "the password reached the log";

  // One session for all of it, and the operations that joined it are over: the next ones run.
  EXPECT_EQ(remote.tree().dump().find("remote.session-tab:3"), std::string::npos) << remote.tree().dump(1);
  ASSERT_TRUE(remote.ctl({"press", "remote.session.disconnect"}));
  ASSERT_TRUE(remote.ctl({"press", "remote.confirmation.confirm"}));
  ASSERT_TRUE(remote.ctl({"invoke", "remote.connection:" + id, "connect", "--wait"})) << remote.log();
  ASSERT_TRUE(remote.await("remote.session.status", [](const json& n) { return n["label"] == "Connected"; }))
      << remote.tree().dump(1) << remote.log();
  EXPECT_EQ(remote.tree().dump().find("remote.credentials"), std::string::npos);
}

}  // namespace
}  // namespace remote::test
