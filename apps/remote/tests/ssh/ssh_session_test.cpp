// The SSH session API against a real OpenSSH server on 127.0.0.1.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <optional>
#include <string>
#include <variant>

#include "ssh/known_hosts.h"
#include "ssh/ssh_session.h"
#include "silent_peer.h"
#include "test_support.h"
#include "terminal_text.h"

namespace remote::ssh {
namespace {

using remote::test::SilentPeer;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::Sshd;
using testing::TempDir;
using testing::status_text;
using testing::wait_until;

bool settled(const session::SessionStatus& status) {
  return !std::holds_alternative<session::Connecting>(status);
}

using test::screen_text;

bool screen_shows(const vt::TerminalScreen& screen, std::string_view wanted) {
  return screen_text(screen).find(wanted) != std::string::npos;
}

// Waits (draining output as the UI would) until the status leaves Connecting.
session::SessionStatus wait_settled(SshSession& session) {
  wait_until([&] {
    session.drain_output();
    return settled(session.status());
  });
  return session.status();
}

bool wait_for_screen(SshSession& session, const std::function<bool(const vt::TerminalScreen&)>& done) {
  return wait_until([&] {
    session.drain_output();
    return done(session.screen());
  });
}

class SshSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(server_dir_.path());
    ASSERT_EQ(sshd_.start(), "");
    key_ = testing::make_key(client_.path(), "id_ed25519", "ed25519");
    sshd_.authorize(key_);
    store_ = client_.path() / "known-hosts.json";
  }

  SshConnectRequest key_request(const fs::path& key, std::optional<std::string> passphrase = std::nullopt) const {
    return SshConnectRequest{"127.0.0.1", testing::current_user(), store_, KeyFile{key, std::move(passphrase)}, sshd_.port(),
                             80, 24};
  }

  HostKeyIdentity server_identity() const { return {"ssh-ed25519", sshd_.host_key_fingerprint()}; }

  void trust_server() { ASSERT_TRUE(trust_host_key(store_, "127.0.0.1", sshd_.port(), server_identity()).has_value()); }

  SshSession start(SshConnectRequest request) {
    auto session = start_session(std::move(request));
    if (!session) ADD_FAILURE() << session.error();
    // value() throws on a failed start, which ends just this test.
    return std::move(session).value();
  }

  // Starts a trusted session and waits until its shell has printed its prompt.
  SshSession start_shell(SshConnectRequest request) {
    SshSession session = start(std::move(request));
    EXPECT_EQ(status_text(wait_settled(session)), "Connected");
    EXPECT_TRUE(wait_for_screen(session, [](const vt::TerminalScreen& s) {
      return screen_text(s).find_first_not_of('\n') != std::string::npos;
    })) << "no prompt";
    return session;
  }

  void exit_shell(SshSession& session) {
    ASSERT_TRUE(submit_input(session, "exit\r").has_value());
    EXPECT_EQ(status_text(wait_settled_after_connected(session)), "Ended");
  }

  static session::SessionStatus wait_settled_after_connected(SshSession& session) {
    wait_until([&] {
      session.drain_output();
      return !std::holds_alternative<session::Connected>(session.status());
    });
    return session.status();
  }

  TempDir server_dir_;
  TempDir client_;
  Sshd sshd_{server_dir_.path()};
  fs::path key_;
  fs::path store_;
};

TEST_F(SshSessionTest, UnpinnedServerNeedsExplicitTrustBeforeAnyAuthentication) {
  SshSession session = start(key_request(key_));
  const std::string expected = "SSH host key for 127.0.0.1:" + std::to_string(sshd_.port()) +
                               " needs explicit trust: ssh-ed25519 " + sshd_.host_key_fingerprint();
  EXPECT_EQ(status_text(wait_settled(session)), "Failed: " + expected);
  EXPECT_EQ(session.host_key_observation(), HostKeyCheck(NeedsTrust{server_identity()}));

  ASSERT_TRUE(sshd_.wait_for_log("Received disconnect from 127.0.0.1")) << sshd_.log();
  EXPECT_EQ(sshd_.log().find("userauth-request"), std::string::npos) << sshd_.log();
  EXPECT_FALSE(fs::exists(store_)) << "a refused handshake writes nothing";
}

TEST_F(SshSessionTest, UnreadableStoreRefusesTheServer) {
  testing::write_file(store_, "{\"entries\": [");
  SshSession session = start(key_request(key_));
  const auto status = wait_settled(session);
  ASSERT_TRUE(std::holds_alternative<session::Failed>(status)) << status_text(status);
  EXPECT_TRUE(std::get<session::Failed>(status).text.starts_with("SSH host-key store is unavailable: "))
      << status_text(status);
  EXPECT_TRUE(std::holds_alternative<StoreUnavailable>(session.host_key_observation().value()));
  ASSERT_TRUE(sshd_.wait_for_log("Received disconnect from 127.0.0.1")) << sshd_.log();
  EXPECT_EQ(sshd_.log().find("userauth-request"), std::string::npos);
}

TEST_F(SshSessionTest, TrustedSessionRunsAShellUntilExit) {
  trust_server();
  SshSession session = start_shell(key_request(key_));
  EXPECT_NE(sshd_.log().find("userauth-request"), std::string::npos) << "the server log shows authentication";

  // The quotes keep the echoed command line from matching the output line.
  ASSERT_TRUE(submit_input(session, "echo hel''lo\r").has_value());
  EXPECT_TRUE(wait_for_screen(session, [](const auto& s) { return screen_shows(s, "hello"); }))
      << screen_text(session.screen());

  auto ack = submit_input_with_ack(session, "echo std''err >&2\r");
  ASSERT_TRUE(ack.has_value()) << ack.error();
  AckPoll answer = AckPending{};
  EXPECT_TRUE(wait_until([&] {
    answer = receive_ack(*ack);
    return !std::holds_alternative<AckPending>(answer);
  }));
  EXPECT_EQ(answer, AckPoll(AckSucceeded{}));
  EXPECT_TRUE(wait_for_screen(session, [](const auto& s) { return screen_shows(s, "stderr"); }))
      << screen_text(session.screen());

  exit_shell(session);
  EXPECT_EQ(submit_input(session, "late\r").error(), "SSH session input channel is closed");
  EXPECT_FALSE(session.host_key_observation().has_value());
}

TEST_F(SshSessionTest, ChangedHostKeyIsBlockedUntilForgotten) {
  trust_server();
  const HostKeyIdentity old_identity = server_identity();
  ASSERT_EQ(sshd_.start(/*new_host_key=*/true), "");
  const HostKeyIdentity new_identity = server_identity();
  ASSERT_NE(old_identity, new_identity);

  {
    SshSession session = start(key_request(key_));
    EXPECT_EQ(status_text(wait_settled(session)),
              "Failed: SSH host key changed for 127.0.0.1:" + std::to_string(sshd_.port()) + ". Expected ssh-ed25519 " +
                  old_identity.fingerprint + "; received ssh-ed25519 " + new_identity.fingerprint +
                  ". Connection blocked.");
    EXPECT_EQ(session.host_key_observation(), HostKeyCheck(Changed{old_identity, new_identity}));
  }
  ASSERT_TRUE(sshd_.wait_for_log("Received disconnect from 127.0.0.1")) << sshd_.log();
  EXPECT_EQ(sshd_.log().find("userauth-request"), std::string::npos);

  EXPECT_EQ(trust_host_key(store_, "127.0.0.1", sshd_.port(), new_identity).error(),
            "a different trusted host key already exists; forget it before retrusting");
  EXPECT_EQ(forget_host_key(store_, "127.0.0.1", sshd_.port()), true);
  {
    SshSession session = start(key_request(key_));
    wait_settled(session);
    EXPECT_EQ(session.host_key_observation(), HostKeyCheck(NeedsTrust{new_identity}));
  }
  ASSERT_TRUE(trust_host_key(store_, "127.0.0.1", sshd_.port(), new_identity).has_value());
  SshSession session = start_shell(key_request(key_));
  exit_shell(session);
}

TEST_F(SshSessionTest, KeyFilesOfEachKindAuthenticate) {
  trust_server();
  const fs::path ecdsa = testing::make_key(client_.path(), "id_ecdsa", "ecdsa");
  const fs::path encrypted = testing::make_key(client_.path(), "id_locked", "ed25519", "open sesame");
  sshd_.authorize(ecdsa);
  sshd_.authorize(encrypted);

  struct Case {
    const char* what;
    fs::path key;
    const char* passphrase;
  };
  const Case cases[] = {
      {"ed25519", key_, nullptr},
      {"ecdsa", ecdsa, nullptr},
      {"encrypted ed25519", encrypted, "open sesame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Through the same preparation the session runtime uses.
    ScopedEnv key_env("REMOTE_SSH_KEY", c.key.c_str());
    ScopedEnv passphrase_env("REMOTE_SSH_KEY_PASSPHRASE", c.passphrase);
    auto request = prepare_request("127.0.0.1", sshd_.port(), testing::current_user(), SshAuthMethod::PublicKey, store_);
    ASSERT_TRUE(request.has_value()) << request.error();
    SshSession session = start_shell(std::move(*request));
    exit_shell(session);
  }
}

TEST_F(SshSessionTest, KeyAndAuthenticationFailuresShowTheirTexts) {
  trust_server();
  const fs::path encrypted = testing::make_key(client_.path(), "id_locked", "ed25519", "open sesame");
  const fs::path stranger = testing::make_key(client_.path(), "id_stranger", "ed25519");
  sshd_.authorize(encrypted);
  const fs::path garbage = client_.path() / "id_garbage";
  testing::write_file(garbage, "-----BEGIN OPENSSH PRIVATE KEY-----\nnot a key\n-----END OPENSSH PRIVATE KEY-----\n");
  const fs::path directory = client_.path() / "id_directory";
  fs::create_directory(directory);

  struct Case {
    const char* what;
    fs::path key;
    std::optional<std::string> passphrase;
    std::string expected_prefix;
    bool exact;
  };
  const Case cases[] = {
      {"key file is a directory", directory, std::nullopt, "load key " + directory.string() + ": Is a directory", true},
      {"missing key file", client_.path() / "absent", std::nullopt,
       "load key " + (client_.path() / "absent").string() + ": No such file or directory", true},
      {"undecodable key", garbage, std::nullopt, "load key " + garbage.string() + ": ", false},
      {"encrypted key without passphrase", encrypted, std::nullopt, "load key " + encrypted.string() + ": ", false},
      {"wrong passphrase", encrypted, "guess", "load key " + encrypted.string() + ": ", false},
      {"key the server does not know", stranger, std::nullopt, "Authentication failed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SshSession session = start(key_request(c.key, c.passphrase));
    const auto status = wait_settled(session);
    ASSERT_TRUE(std::holds_alternative<session::Failed>(status)) << status_text(status);
    const std::string& text = std::get<session::Failed>(status).text;
    if (c.exact) {
      EXPECT_EQ(text, c.expected_prefix);
    } else {
      EXPECT_TRUE(text.starts_with(c.expected_prefix)) << text;
      EXPECT_GT(text.size(), c.expected_prefix.size()) << "the library's reason follows the prefix";
    }
  }
}

using testing::PasswordUser;

TEST_F(SshSessionTest, PasswordAuthenticationUsesOnlyThePassword) {
  PasswordUser user;
  if (!user.created()) GTEST_SKIP() << "password login needs a dedicated account, which only root can create";
  trust_server();
  {
    ScopedEnv password("REMOTE_SSH_PASSWORD", "wrong");
    auto request = prepare_request("127.0.0.1", sshd_.port(), user.name(), SshAuthMethod::Password, store_);
    ASSERT_TRUE(request.has_value());
    SshSession session = start(std::move(*request));
    EXPECT_EQ(status_text(wait_settled(session)), "Failed: Authentication failed");
  }
  ScopedEnv password("REMOTE_SSH_PASSWORD", PasswordUser::password().c_str());
  auto request = prepare_request("127.0.0.1", sshd_.port(), user.name(), SshAuthMethod::Password, store_);
  ASSERT_TRUE(request.has_value());
  SshSession session = start_shell(std::move(*request));
  ASSERT_TRUE(submit_input(session, "echo I am $(id -un)\r").has_value());
  EXPECT_TRUE(wait_for_screen(session, [&](const auto& s) { return screen_shows(s, "I am " + user.name()); }))
      << screen_text(session.screen());
  exit_shell(session);
}

// The remote pseudo-terminal follows the screen's size: what `stty size` reads in the shell
// after each change (rows, then columns).
TEST_F(SshSessionTest, WindowChangesReachTheRemoteTerminal) {
  trust_server();
  SshSession session = start_shell(key_request(key_));
  auto remote_size_is = [&](const std::string& size) {
    // The quotes keep the echoed command line from matching the output line.
    EXPECT_TRUE(submit_input(session, "clear; stty si''ze\r").has_value());
    return wait_for_screen(session, [&](const vt::TerminalScreen& s) { return screen_shows(s, size); });
  };
  EXPECT_TRUE(remote_size_is("24 80")) << screen_text(session.screen());

  session.resize_terminal(100, 30);
  EXPECT_EQ(session.screen().columns(), 100u);
  EXPECT_EQ(session.screen().row_count(), 30u);
  EXPECT_TRUE(remote_size_is("30 100")) << screen_text(session.screen());

  // Several changes in a row: the last one wins. A size beyond the screen's limits is
  // clamped the same way on both sides.
  session.resize_terminal(40, 10);
  session.resize_terminal(5000, 12);
  EXPECT_EQ(session.screen().columns(), vt::TerminalScreen::kMaxColumns);
  EXPECT_TRUE(remote_size_is("12 " + std::to_string(vt::TerminalScreen::kMaxColumns))) << screen_text(session.screen());
  exit_shell(session);
  // After the end the screen still resizes; nobody is told.
  session.resize_terminal(20, 5);
  EXPECT_FALSE(session.drain_output());
  EXPECT_EQ(session.screen().columns(), 20u);
}

// The shell has the variables the server accepts; one it refuses is left out and the
// session goes on.
TEST_F(SshSessionTest, ShellEnvironmentReachesTheShellWhereTheServerAcceptsIt) {
  sshd_.stop();
  sshd_.set_options("AcceptEnv LANG LC_*\n");
  ASSERT_EQ(sshd_.start(), "");
  trust_server();
  SshConnectRequest request = key_request(key_);
  request.environment = {{"LANG", "C.UTF-8"}, {"LC_TIME", "C.UTF-8"}, {"COLORTERM", "truecolor"}};
  SshSession session = start_shell(std::move(request));
  ASSERT_TRUE(submit_input(session, "echo \"<$LANG|$LC_TIME|${COLORTERM-refused}>\"\r").has_value());
  EXPECT_TRUE(wait_for_screen(session, [](const vt::TerminalScreen& s) {
    return screen_shows(s, "<C.UTF-8|C.UTF-8|refused>");
  })) << screen_text(session.screen());
  exit_shell(session);
}

TEST_F(SshSessionTest, DroppingALiveSessionSendsEndOfFileAndDisconnects) {
  trust_server();
  {
    SshSession session = start_shell(key_request(key_));
  }
  EXPECT_TRUE(sshd_.wait_for_log("rcvd eof")) << sshd_.log();
  ASSERT_TRUE(sshd_.wait_for_log("Received disconnect from 127.0.0.1")) << sshd_.log();
  const std::string log = sshd_.log();
  const std::string line = log.substr(log.find("Received disconnect from"));
  EXPECT_NE(line.substr(0, line.find('\n')).find(":11:"), std::string::npos) << "disconnect by application";
}

TEST_F(SshSessionTest, DroppingASessionWhoseOutputIsBackedUpStillEndsIt) {
  trust_server();
  {
    SshSession session = start_shell(key_request(key_));
    // Endless output that nobody drains: the worker soon waits on the full output queue.
    ASSERT_TRUE(submit_input(session, "while :; do echo flood; done\r").has_value());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(status_text(session.status()), "Connected");
  }
  EXPECT_TRUE(sshd_.wait_for_log("Received disconnect from 127.0.0.1")) << sshd_.log();
}

// A session dialled to a peer that accepts the connection and then says nothing.
class SshSessionStall : public ::testing::Test {
 protected:
  void SetUp() override {
    session = start_session(
        SshConnectRequest{"127.0.0.1", "nobody", dir.path() / "known-hosts.json", Password{"x"}, peer.port(), 80, 24});
    ASSERT_TRUE(session.has_value());
    ASSERT_TRUE(peer.accept_within(10000));
  }

  TempDir dir;
  SilentPeer peer;
  std::expected<SshSession, std::string> session = std::unexpected(std::string("not started"));
};

TEST_F(SshSessionStall, DroppingTheHandleWhileConnectingAbandonsTheAttempt) {

  // The stalled worker takes nothing: the queue fills to its capacity, then refuses.
  auto ack = submit_input_with_ack(*session, "first");
  ASSERT_TRUE(ack.has_value());
  for (std::size_t i = 1; i < kSshInputQueueCapacity; ++i) ASSERT_TRUE(submit_input(*session, "k").has_value()) << i;
  EXPECT_EQ(submit_input(*session, "k").error(), "SSH input is busy; wait for the remote session to catch up");
  EXPECT_EQ(submit_input_with_ack(*session, "k").error(), "SSH input is busy; wait for the remote session to catch up");
  EXPECT_EQ(receive_ack(*ack), AckPoll(AckPending{}));
  EXPECT_EQ(status_text(session->status()), "Connecting");

  session = std::unexpected(std::string("dropped"));
  EXPECT_TRUE(peer.closed_within(10000)) << "the worker must give up once its handle is gone";
  EXPECT_TRUE(wait_until([&] { return receive_ack(*ack) == AckPoll(AckDisconnected{}); }))
      << "the queued reply is dropped with the worker";
}

// A window change finds the input queue full: the screen changes at once, the request
// waits for room instead of being lost or taking the place of typed input.
TEST_F(SshSessionStall, WindowChangeWaitsForRoomInTheQueue) {
  for (std::size_t i = 0; i < kSshInputQueueCapacity; ++i) ASSERT_TRUE(submit_input(*session, "k").has_value()) << i;
  session->resize_terminal(100, 30);
  EXPECT_EQ(session->screen().columns(), 100u);
  EXPECT_EQ(session->screen().row_count(), 30u);
  EXPECT_FALSE(session->drain_output());
  EXPECT_EQ(submit_input(*session, "k").error(), "SSH input is busy; wait for the remote session to catch up");
}

TEST_F(SshSessionStall, PeerHangingUpDuringTheHandshakeFailsTheSession) {
  auto ack = submit_input_with_ack(*session, "typed early");
  ASSERT_TRUE(ack.has_value());
  peer.hang_up();

  const auto status = wait_settled(*session);
  ASSERT_TRUE(std::holds_alternative<session::Failed>(status)) << status_text(status);
  EXPECT_TRUE(std::get<session::Failed>(status).text.starts_with("connect: ")) << status_text(status);
  EXPECT_TRUE(wait_until([&] { return receive_ack(*ack) == AckPoll(AckDisconnected{}); }));
  EXPECT_EQ(submit_input(*session, "x").error(), "SSH session input channel is closed");
}

TEST(SshSessionConnect, ConnectFailuresCarryTheConnectPrefix) {
  TempDir dir;
  std::uint16_t closed_port = 0;
  {
    SilentPeer closed;  // a port that was just free; nobody listens once it is gone
    closed_port = closed.port();
  }
  struct Case {
    const char* host;
    std::uint16_t port;
    const char* expected;
  };
  const Case cases[] = {
      {"127.0.0.1", closed_port, "connect: Connection refused"},
      {"bad host", 22, "connect: invalid host name \"bad host\""},
  };
  for (const Case& c : cases) {
    auto session = start_session(
        SshConnectRequest{c.host, "nobody", dir.path() / "known-hosts.json", Password{"x"}, c.port, 80, 24});
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(status_text(wait_settled(*session)), std::string("Failed: ") + c.expected) << c.host;
    EXPECT_FALSE(session->host_key_observation().has_value());
  }
}

}  // namespace
}  // namespace remote::ssh
