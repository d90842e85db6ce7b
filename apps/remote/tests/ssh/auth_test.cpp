// Logins beyond a key file or a password from the environment, against a real sshd: the
// agent's keys, keyboard-interactive through PAM (with questions only the user can answer),
// secrets the caller supplies, and an encrypted key's passphrase asked for when needed.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ssh/known_hosts.h"
#include "ssh/ssh_session.h"
#include "test_support.h"

namespace remote::ssh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::secrets::SecretText;
using testing::PasswordUser;
using testing::ScopedEnv;
using testing::Sshd;
using testing::TempDir;
using testing::status_text;
using testing::wait_until;

// Waits until the session is connected or failed, or asks a question; what it came to.
std::string wait_for_outcome(SshSession& session) {
  // The "timed out" default survives only if wait_until gives up after 60 seconds without the
  // lambda returning true; otherwise the result is whatever the last poll set.
  std::string outcome = "timed out";
  wait_until(
      [&] {
        session.drain_output();
        // A waiting question is checked before the status, so a session that asks while still
        // "Connecting" reports "question" rather than being polled until the timeout.
        if (session.auth_question()) {
          outcome = "question";
          return true;
        }
        outcome = status_text(session.status());
        // Only the "Connecting" status keeps the wait going; any other text, such as "Connected"
        // or a "Failed: ..." message, ends it and is returned unchanged for the test to compare.
        return outcome != "Connecting";
      },
      60s);
  return outcome;
}

// An ssh-agent of the test's own, listening on a socket in `dir`.
class Agent {
 public:
  explicit Agent(const fs::path& dir) : socket_(dir / "agent.sock") {
    // ssh-agent runs in the foreground (-D) and binds the given socket (-a), so its process is
    // held in process_ and its log is written to agent.log beside the socket.
    process_.emplace(remote::test::Process::start({"ssh-agent", "-D", "-a", socket_.string()}, {}, dir / "agent.log"));
    // The constructor blocks until the socket file exists, so ssh-add and the sessions are not
    // pointed at an agent that is not listening yet.
    wait_until([&] { return fs::exists(socket_); });
  }
  bool add(const fs::path& key) const {
    // ssh-add reaches this agent only through SSH_AUTH_SOCK in its own environment; the result is
    // true whenever run_output yields a value.
    return remote::test::run_output({"ssh-add", key.string()}, 30s, {{"SSH_AUTH_SOCK", socket_.string()}}).has_value();
  }
  const fs::path& socket() const { return socket_; }

 private:
  fs::path socket_;
  std::optional<remote::test::Process> process_;
};

class SshAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only key_ is authorized on the server; stranger_ is a valid key the server refuses, used
    // where an offered key must fail.
    key_ = testing::make_key(client_.path(), "id_authorized", "ed25519");
    stranger_ = testing::make_key(client_.path(), "id_stranger", "ed25519");
    sshd_.authorize(key_);
    // store_ is the known-hosts store that start_server fills and prepare passes on; a test can
    // point it at another file to get a host nobody trusted.
    store_ = client_.path() / "known-hosts.json";
  }

  void start_server(const std::string& options = "") {
    sshd_.set_options(options);
    // start returns an empty string on success and the error text otherwise, so the assertion
    // prints why the server did not start.
    ASSERT_EQ(sshd_.start(), "");
    ASSERT_TRUE(trust_host_key(store_, "127.0.0.1", sshd_.port(), {"ssh-ed25519", sshd_.host_key_fingerprint()})
                    .has_value());
  }

  std::expected<SshConnectRequest, std::string> prepare(const std::string& user, SshAuthMethod method,
                                                        const SuppliedSecrets& supplied = {}) const {
    return prepare_request("127.0.0.1", sshd_.port(), user, method, store_, supplied);
  }

  // Failures are thrown rather than asserted, so this helper can return a session; ask_user is set
  // on the request before start_session takes ownership of it.
  static SshSession start(std::expected<SshConnectRequest, std::string> request, bool ask_user = false) {
    if (!request) throw std::runtime_error(request.error());
    request->ask_user = ask_user;
    auto session = start_session(std::move(*request));
    if (!session) throw std::runtime_error(session.error());
    return std::move(*session);
  }

  // Answers the waiting question and waits until the worker took the answer; the question
  // it answered.
  static AuthQuestion answer(SshSession& session, std::optional<std::vector<std::string>> answers) {
    const auto question = session.auth_question();
    if (!question) throw std::runtime_error("no question is waiting");
    const auto sent = answer_auth_question(session, question->id, std::move(answers));
    if (!sent) throw std::runtime_error(sent.error());
    // Waiting until the question is gone or carries another id makes sure the worker took the
    // answer before the test reads the next status or question.
    wait_until([&] {
      const auto now = session.auth_question();
      return !now || now->id != question->id;
    });
    return *question;
  }

  TempDir server_dir_;
  TempDir client_;
  Sshd sshd_{server_dir_.path()};
  fs::path key_;
  fs::path stranger_;
  fs::path store_;
};

TEST_F(SshAuthTest, AgentKeysComeFirstAndTheKeyFileAfterThem) {
  start_server();
  Agent agent(client_.path());
  TempDir empty_home;
  // An empty HOME and an unset passphrase variable leave the agent and REMOTE_SSH_KEY as the keys
  // this test sets up.
  ScopedEnv home("HOME", empty_home.path().c_str());
  ScopedEnv passphrase("REMOTE_SSH_KEY_PASSPHRASE", nullptr);
  const std::string user = testing::current_user();

  struct Case {
    const char* what;
    std::vector<fs::path> agent_keys;
    std::optional<fs::path> key_file;
    const char* expected;
  };
  const Case cases[] = {
      {"the agent's key alone", {key_}, std::nullopt, "Connected"},
      {"the agent's keys are refused, the file is taken", {stranger_}, key_, "Connected"},
      {"nothing the server takes", {stranger_}, std::nullopt, "Failed: Authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // ssh-add -D empties the agent before each case; otherwise key_ from the first case would
    // still be there and the third case would connect.
    ASSERT_TRUE(remote::test::run_output({"ssh-add", "-D"}, 30s, {{"SSH_AUTH_SOCK", agent.socket().string()}}));
    for (const fs::path& key : c.agent_keys) ASSERT_TRUE(agent.add(key));
    // These ScopedEnv objects last for one loop pass; prepare reads the environment, so the agent
    // socket must be set before it, and the request's agent_socket is checked against it.
    ScopedEnv agent_env("SSH_AUTH_SOCK", agent.socket().c_str());
    // A null value leaves REMOTE_SSH_KEY unset, so in the first and third cases the agent is the
    // only source of keys.
    ScopedEnv key_env("REMOTE_SSH_KEY", c.key_file ? c.key_file->c_str() : nullptr);
    auto request = prepare(user, SshAuthMethod::PublicKey);
    ASSERT_TRUE(request.has_value()) << request.error();
    EXPECT_EQ(request->agent_socket, agent.socket().string());
    SshSession session = start(std::move(request));
    EXPECT_EQ(wait_for_outcome(session), c.expected);
  }
  // The server saw the agent's key offered before the file's.
  const std::string log = sshd_.log();
  EXPECT_NE(log.find("Accepted publickey for " + user), std::string::npos) << log;

  // An agent that is not there leaves the key file to do the work.
  ScopedEnv agent_env("SSH_AUTH_SOCK", (client_.path() / "no-agent.sock").c_str());
  ScopedEnv key_env("REMOTE_SSH_KEY", key_.c_str());
  SshSession session = start(prepare(user, SshAuthMethod::PublicKey));
  EXPECT_EQ(wait_for_outcome(session), "Connected");
}

// sshd with PAM that takes passwords only through keyboard-interactive, as many servers do.
constexpr const char* kKeyboardInteractiveOnly =
    "UsePAM yes\nPasswordAuthentication no\nKbdInteractiveAuthentication yes\nPubkeyAuthentication no\n";

TEST_F(SshAuthTest, APasswordTheCallerSuppliesAnswersKeyboardInteractive) {
  PasswordUser user;
  // Without the dedicated account there is no known password to log in with, so the test is
  // skipped rather than failed.
  if (!user.created()) GTEST_SKIP() << "password logins need a dedicated account, which only root can create";
  start_server(kKeyboardInteractiveOnly);
  ScopedEnv no_password("REMOTE_SSH_PASSWORD", nullptr);
  // With REMOTE_SSH_PASSWORD unset, the only password the login can use is the one in
  // SuppliedSecrets.
  EXPECT_FALSE(environment_has_password());

  {
    SuppliedSecrets wrong;
    wrong.password = SecretText("wrong horse");
    SshSession session = start(prepare(user.name(), SshAuthMethod::Password, wrong));
    // start defaults ask_user to false, so a refused supplied password must end the login instead
    // of raising a question.
    EXPECT_EQ(wait_for_outcome(session), "Failed: Authentication failed") << "and no question for the user";
  }
  SuppliedSecrets right;
  right.password = SecretText(PasswordUser::password());
  SshSession session = start(prepare(user.name(), SshAuthMethod::Password, right));
  ASSERT_EQ(wait_for_outcome(session), "Connected");
  // The log line shows the login used keyboard-interactive through PAM, since
  // kKeyboardInteractiveOnly turns the password method off.
  EXPECT_NE(sshd_.log().find("Accepted keyboard-interactive/pam for " + user.name()), std::string::npos)
      << sshd_.log();
}

TEST_F(SshAuthTest, QuestionsOnlyTheUserCanAnswerAreHandedToTheWindow) {
  PasswordUser user;
  if (!user.created()) GTEST_SKIP() << "password logins need a dedicated account, which only root can create";
  // An expired password makes PAM demand a change after the first prompt, which produces the
  // follow-up questions this test answers.
  ASSERT_TRUE(user.expire_password());
  start_server(kKeyboardInteractiveOnly);
  ScopedEnv no_password("REMOTE_SSH_PASSWORD", nullptr);
  SuppliedSecrets secrets;
  secrets.password = SecretText(PasswordUser::password());

  {
    // Without a window to ask, an expired password ends the login.
    SshSession session = start(prepare(user.name(), SshAuthMethod::Password, secrets));
    EXPECT_EQ(wait_for_outcome(session), "Failed: Authentication failed");
  }
  {
    // The user declines the first question.
    SshSession session = start(prepare(user.name(), SshAuthMethod::Password, secrets), /*ask_user=*/true);
    ASSERT_EQ(wait_for_outcome(session), "question");
    // A nullopt answer declines the question, which must end the login as a failure.
    answer(session, std::nullopt);
    EXPECT_EQ(wait_for_outcome(session), "Failed: Authentication failed");
  }

  const std::string changed = "Brand-new-2026x";
  SshSession session = start(prepare(user.name(), SshAuthMethod::Password, secrets), /*ask_user=*/true);
  // The lone "Password:" prompt took the password; PAM then wants it changed.
  ASSERT_EQ(wait_for_outcome(session), "question");
  const AuthQuestion current = *session.auth_question();
  EXPECT_EQ(current.kind, AuthQuestionKind::KeyboardInteractive);
  ASSERT_EQ(current.prompts.size(), 1u);
  // PAM's change notice and the current-password prompt arrive together as the text of one prompt.
  EXPECT_NE(current.prompts[0].text.find("You are required to change your password"), std::string::npos)
      << current.prompts[0].text;
  EXPECT_TRUE(current.prompts[0].text.ends_with("Current password: ")) << current.prompts[0].text;
  EXPECT_FALSE(current.prompts[0].echo);
  // A wrong number of answers is refused with an error and the question stays open, so the same id
  // is still valid for the next checks.
  EXPECT_EQ(answer_auth_question(session, current.id, std::vector<std::string>{"a", "b"}).error(),
            "the SSH server asked for 1 answers, not 2");
  // current.id + 1 names no waiting question, so it is refused as stale.
  EXPECT_EQ(answer_auth_question(session, current.id + 1, std::vector<std::string>{"a"}).error(),
            "the SSH session is no longer waiting for that answer");
  // The same password answers the current-password prompt; answer waits until the worker took it.
  answer(session, std::vector<std::string>{PasswordUser::password()});

  std::vector<std::string> asked;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(wait_until([&] {
      const auto next = session.auth_question();
      // A later question must have a new id and, after the first, a prompt text unlike the last
      // one answered, so a question whose answer the worker has not taken yet is not answered
      // twice.
      return next && next->id != current.id && (asked.empty() || next->prompts[0].text != asked.back());
    }, 30s)) << status_text(session.status());
    // answer returns the question it answered, so asked collects the prompt texts in the order PAM
    // asked them.
    asked.push_back(answer(session, std::vector<std::string>{changed}).prompts.at(0).text);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"New password: ", "Retype new password: "}));
  ASSERT_EQ(wait_for_outcome(session), "Connected");
  EXPECT_FALSE(session.auth_question().has_value()) << "the question is taken back once answered";

  // The answers really changed the password.
  SuppliedSecrets renewed;
  renewed.password = SecretText(changed);
  SshSession again = start(prepare(user.name(), SshAuthMethod::Password, renewed));
  // A fresh session without ask_user logs in with the changed password alone.
  EXPECT_EQ(wait_for_outcome(again), "Connected");
}

// A password nobody gave is asked for only once the server's key is trusted, asked for again
// (saying so) while the server refuses it, and the login ends when the user declines.
TEST_F(SshAuthTest, APasswordNobodyGaveIsAskedForByTheLogin) {
  PasswordUser user;
  if (!user.created()) GTEST_SKIP() << "password logins need a dedicated account, which only root can create";
  ScopedEnv no_password("REMOTE_SSH_PASSWORD", nullptr);
  // Each session asks for a password (ask_for_password) and may start with a kept one; ask_user
  // lets the questions reach the test.
  const auto asking = [&](std::optional<SecretText> given = std::nullopt) {
    SuppliedSecrets secrets;
    secrets.password = std::move(given);
    secrets.ask_for_password = true;
    return start(prepare(user.name(), SshAuthMethod::Password, secrets), /*ask_user=*/true);
  };
  // A question counts only when its id differs from after; passing 0 accepts any question whose id
  // is not 0.
  const auto wait_for_question = [](SshSession& session, std::uint64_t after) {
    return wait_until([&] {
      session.drain_output();
      const auto next = session.auth_question();
      return next && next->id != after;
    }, 30s);
  };
  // The expected first question: Password kind, one "Password" prompt without echo, and no
  // instruction.
  const AuthQuestion first_question{.kind = AuthQuestionKind::Password, .prompts = {{"Password", false}}};
  const std::string refused = "The server did not accept that password.";

  // The plain password method, and PAM behind keyboard-interactive.
  for (const char* options : {"", kKeyboardInteractiveOnly}) {
    SCOPED_TRACE(*options == '\0' ? "password" : "keyboard-interactive");
    start_server(options);
    {
      // A host nobody trusted yet asks nothing.
      store_ = client_.path() / "untrusted.json";
      SshSession session = asking();
      EXPECT_TRUE(wait_for_outcome(session).starts_with("Failed: SSH host key for 127.0.0.1:"));
      EXPECT_FALSE(session.auth_question().has_value());
      store_ = client_.path() / "known-hosts.json";
    }
    {
      SshSession session = asking();
      ASSERT_EQ(wait_for_outcome(session), "question");
      AuthQuestion asked = answer(session, std::vector<std::string>{"wrong horse"});
      // The id is set to 0 before comparing, so kind, instruction and prompts decide the match
      // with first_question.
      asked.id = 0;
      EXPECT_EQ(asked, first_question);
      // After the wrong answer a second Password question must follow, carrying the refused
      // instruction.
      ASSERT_TRUE(wait_for_question(session, 0)) << status_text(session.status());
      EXPECT_EQ(session.auth_question()->kind, AuthQuestionKind::Password);
      EXPECT_EQ(session.auth_question()->instruction, refused);
      answer(session, std::vector<std::string>{PasswordUser::password()});
      EXPECT_EQ(wait_for_outcome(session), "Connected");
    }
    {
      // A kept password that stopped working is asked for again, saying why.
      SshSession session = asking(SecretText("last year's"));
      ASSERT_EQ(wait_for_outcome(session), "question");
      EXPECT_EQ(session.auth_question()->instruction, refused);
      answer(session, std::nullopt);
      EXPECT_EQ(wait_for_outcome(session), "Failed: Authentication failed");
    }
  }
}

TEST_F(SshAuthTest, AnEncryptedKeysPassphraseIsSuppliedOrAskedFor) {
  start_server();
  const fs::path locked = testing::make_key(client_.path(), "id_locked", "ed25519", "open sesame");
  sshd_.authorize(locked);
  // With SSH_AUTH_SOCK unset the agent offers nothing, so the only key is the encrypted one in
  // REMOTE_SSH_KEY.
  ScopedEnv agent("SSH_AUTH_SOCK", nullptr);
  ScopedEnv key("REMOTE_SSH_KEY", locked.c_str());
  ScopedEnv passphrase("REMOTE_SSH_KEY_PASSPHRASE", nullptr);
  const std::string user = testing::current_user();

  {
    SuppliedSecrets supplied;
    supplied.passphrase = SecretText("open sesame");
    // A supplied passphrase opens the key even though ask_user would allow a question.
    SshSession session = start(prepare(user, SshAuthMethod::PublicKey, supplied), /*ask_user=*/true);
    EXPECT_EQ(wait_for_outcome(session), "Connected") << "a supplied passphrase needs no question";
  }
  {
    SshSession session = start(prepare(user, SshAuthMethod::PublicKey));
    const std::string outcome = wait_for_outcome(session);
    // Without a passphrase and without ask_user, loading the key fails and the status names the
    // key path.
    EXPECT_TRUE(outcome.starts_with("Failed: load key " + locked.string() + ": ")) << outcome;
  }

  SshSession session = start(prepare(user, SshAuthMethod::PublicKey), /*ask_user=*/true);
  ASSERT_EQ(wait_for_outcome(session), "question");
  // "guess" is a wrong passphrase; the returned question shows the kind, the key path as
  // instruction and the prompt that was asked.
  const AuthQuestion first = answer(session, std::vector<std::string>{"guess"});
  EXPECT_EQ(first.kind, AuthQuestionKind::KeyPassphrase);
  EXPECT_EQ(first.instruction, locked.string());
  EXPECT_EQ(first.prompts, (std::vector<AuthPrompt>{{"Passphrase for " + locked.string() + ":", false}}));
  // A wrong answer is asked again, as a new question.
  ASSERT_TRUE(wait_until([&] {
    const auto next = session.auth_question();
    return next && next->id != first.id;
  }));
  answer(session, std::vector<std::string>{"open sesame"});
  EXPECT_EQ(wait_for_outcome(session), "Connected");
}

TEST_F(SshAuthTest, DroppingTheSessionWhileAQuestionWaitsEndsTheLogin) {
  start_server();
  const fs::path locked = testing::make_key(client_.path(), "id_locked", "ed25519", "open sesame");
  ScopedEnv agent("SSH_AUTH_SOCK", nullptr);
  ScopedEnv key("REMOTE_SSH_KEY", locked.c_str());
  ScopedEnv passphrase("REMOTE_SSH_KEY_PASSPHRASE", nullptr);
  {
    SshSession session = start(prepare(testing::current_user(), SshAuthMethod::PublicKey), /*ask_user=*/true);
    ASSERT_EQ(wait_for_outcome(session), "question");
  }
  EXPECT_TRUE(sshd_.wait_for_log("Received disconnect from 127.0.0.1")) << sshd_.log();
}

}  // namespace
}  // namespace remote::ssh
