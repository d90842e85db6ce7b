// The real program on a private X server, driven end to end by kivoctl over its automation
// socket against a real OpenSSH server: create a profile, connect, trust the host key,
// send text, read the terminal through the accessibility tree, disconnect.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kivo/base/uuid.h"
#include "remote_program.h"
#include "sshd.h"

namespace remote::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class KivoctlTest : public ::testing::Test {
 protected:
  // The server and client folders must exist before sshd starts. The key is generated on the
  // client side and then authorized on the server, so the profile's public-key login can succeed
  // without a password.
  void SetUp() override {
    std::filesystem::create_directories(home / "server");
    std::filesystem::create_directories(home / "client");
    ASSERT_EQ(sshd.start(), "");
    key = make_key(home / "client", "id_ed25519", "ed25519");
    sshd.authorize(key);
  }

  struct Run {
    // Stays -1 when kivoctl did not exit within the 90-second wait, because the caller maps an
    // empty wait result to -1.
    int status = -1;
    std::string output;
  };
  // Runs kivoctl to completion (bounded) and returns its exit status and what it printed.
  Run kivoctl(std::vector<std::string> words) {
    // The caller's words come after the fixed options, so every command reaches the endpoint
    // socket that RemoteProgram opens under the test's home folder.
    std::vector<std::string> argv{built_program("tools/kivoctl/kivoctl").string(), "--socket", socket.string(),
                                  "--timeout", "60"};
    argv.insert(argv.end(), words.begin(), words.end());
    // Each run writes to its own numbered log (kivoctl-1.log, kivoctl-2.log, …), so the output
    // that is read back never mixes in an earlier invocation.
    const auto log = home / ("kivoctl-" + std::to_string(++runs) + ".log");
    auto process = Process::start(argv, {}, log);
    const auto status = process.wait(90s);
    return {status.value_or(-1), read_file(log)};
  }
  // Yields nullopt both when kivoctl exits non-zero and when its output is not JSON. Parsing with
  // exceptions off returns a discarded value instead of throwing, so polling callers simply try
  // again.
  std::optional<json> json_reply(std::vector<std::string> words) {
    words.insert(words.begin(), "--json");
    const Run run = kivoctl(std::move(words));
    if (run.status != 0) return std::nullopt;
    json reply = json::parse(run.output, nullptr, false);
    if (reply.is_discarded()) return std::nullopt;
    return reply;
  }

  TempDir home;
  Sshd sshd{home / "server"};
  std::filesystem::path key;
  // Where RemoteProgram's runtime folder puts the endpoint.
  std::filesystem::path socket = home / "run" / "kivo" / "io.kivo.remote.sock";
  // Only ever incremented, so log names stay unique for the fixture's lifetime.
  int runs = 0;
};

TEST_F(KivoctlTest, ConnectTrustSendTextAndDisconnectThroughTheEndpoint) {
  auto xvfb = Xvfb::start();
  ASSERT_TRUE(xvfb) << "Xvfb did not start";
  // The program learns the client key only through REMOTE_SSH_KEY. Without it, the public-key
  // login of the profile below has no key to offer.
  RemoteProgram remote(*xvfb, home.path(), Environment{{"REMOTE_SSH_KEY", key.string()}});
  ASSERT_TRUE(remote.wait_until_ready(30s)) << "the endpoint never answered:\n" << remote.log();

  // A fresh id on each run also makes the derived resource names remote.connection:<id> and
  // remote.session:<id> unique.
  const std::string id = kivo::Uuid::new_v4().to_string();
  const json upsert = {{"UpsertConnection",
                        {{"id", id},
                         {"name", "Lab"},
                         {"host", "127.0.0.1"},
                         {"port", sshd.port()},
                         {"user", current_user()},
                         {"kind", "Ssh"},
                         {"auth", "PublicKey"},
                         {"group", ""}}}};
  // Creating the profile goes through the same dispatch path automation uses, with the action
  // encoded as JSON text.
  const Run dispatched = kivoctl({"dispatch", "remote.action", upsert.dump()});
  ASSERT_EQ(dispatched.status, 0) << dispatched.output;

  const std::string connection = "remote.connection:" + id;
  const std::string session = "remote.session:" + id;
  const std::string fingerprint = sshd.host_key_fingerprint();
  // Nothing is pinned yet, so the first connect must fail with exit status 1. Its message must
  // name the exact algorithm and fingerprint the server presents.
  const Run refused = kivoctl({"invoke", connection, "connect", "--wait"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("remote.connect_failed"), std::string::npos) << refused.output;
  EXPECT_NE(refused.output.find("needs explicit trust: ssh-ed25519 " + fingerprint), std::string::npos)
      << refused.output;

  // Trust is invoked on the session resource, not the connection. Afterwards the pin must be
  // readable in the program's known-hosts file under its state folder.
  const Run trusted = kivoctl({"invoke", session, "trust-host-key", "--wait"});
  ASSERT_EQ(trusted.status, 0) << trusted.output << remote.log();
  const auto pins = read_file(home / "state" / "kivo" / "remote" / "known-hosts.json");
  EXPECT_NE(pins.find(fingerprint), std::string::npos) << pins;

  // The reconnect is under way; text can be sent once the terminal is connected.
  ASSERT_TRUE(eventually(
      [&] {
        // A missing reply, a missing session resource or a missing send-text action all count as
        // "not yet". Only an action whose available flag is true ends the wait.
        const auto reply = json_reply({"resources"});
        const json resources = reply ? reply->value("resources", json::array()) : json::array();
        const json* r = find_resource(resources, session);
        if (r == nullptr) return false;
        for (const json& action : r->value("actions", json::array())) {
          if (action.value("name", "") == "send-text") return action.value("available", false);
        }
        return false;
      },
      30s))
      << remote.log();

  std::string surface;
  auto read_surface = [&] {
    const auto reply = json_reply({"tree"});
    // The surface value is the terminal text as the accessibility tree exposes it. When the tree
    // or the element is missing the text stays empty, so the prompt check fails and is retried.
    const json* node = reply && reply->contains("tree") ? find_element((*reply)["tree"], "remote.session.surface") : nullptr;
    surface = node != nullptr ? node->value("value", "") : "";
  };
  ASSERT_TRUE(eventually(
      [&] {
        read_surface();
        return shows_prompt(surface);
      },
      20s))
      << "the session surface reads:\n" << surface;
  // The trailing newline makes the shell run the line rather than leave it typed at the prompt.
  const Run sent = kivoctl({"invoke", session, "send-text", "text=echo hello\n", "--wait"});
  EXPECT_EQ(sent.status, 0) << sent.output;
  const bool shown = eventually(
      [&] {
        read_surface();
        // The command line starts with the prompt; the shell's answer is a line of its own.
        return has_line(surface, "hello");
      },
      20s);
  EXPECT_TRUE(shown) << "the session surface reads:\n" << surface;

  // A second session of the profile: the answer names it; both are listed; one closes alone.
  const Run opened = kivoctl({"invoke", connection, "new-session", "--wait"});
  ASSERT_EQ(opened.status, 0) << opened.output;
  // The reply names the new session with the first session's name as its prefix, followed by a
  // colon. Finding that prefix locates the name in kivoctl's output.
  const auto named = opened.output.find(session + ":");
  ASSERT_NE(named, std::string::npos) << opened.output;
  // Takes the text from the name's start up to the next newline. If no newline follows, find
  // yields npos and substr clamps to the end of the output.
  const std::string second = opened.output.substr(named, opened.output.find('\n', named) - named);
  const Run listed = kivoctl({"resources", "remote.session"});
  // The plain listing prints each resource as its name, two spaces, then its kind in parentheses.
  EXPECT_NE(listed.output.find(session + "  (remote.session)"), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find(second + "  (remote.session)"), std::string::npos) << listed.output;
  const Run shown_one = kivoctl({"resource", second});
  EXPECT_EQ(shown_one.status, 0);
  EXPECT_NE(shown_one.output.find("- disconnect: Disconnect session"), std::string::npos) << shown_one.output;
  EXPECT_EQ(kivoctl({"invoke", second, "disconnect", "--wait"}).status, 0);
  // Exit status 1 for the closed second session, with the first still resolvable, shows the
  // disconnect ended only the session it named.
  EXPECT_EQ(kivoctl({"resource", second}).status, 1);
  EXPECT_EQ(kivoctl({"resource", session}).status, 0);

  const Run disconnected = kivoctl({"invoke", session, "disconnect", "--wait"});
  EXPECT_EQ(disconnected.status, 0) << disconnected.output;
  // After the last disconnect the session resource disappears, while the saved connection profile
  // stays listed.
  const auto after = json_reply({"resources"});
  ASSERT_TRUE(after);
  const json resources = after->value("resources", json::array());
  EXPECT_EQ(find_resource(resources, session), nullptr);
  EXPECT_NE(find_resource(resources, connection), nullptr);

  // Closing the window through the X server is the shutdown path, and the program must then exit
  // with status 0 within ten seconds.
  const auto window = remote.wait_for_window();
  ASSERT_TRUE(window);
  ASSERT_TRUE(xvfb->request_close(*window));
  EXPECT_EQ(remote.process().wait(10s), std::optional<int>(0)) << remote.log();
}

}  // namespace
}  // namespace remote::test
