// Two processes share one folder, each appending to its own log, editing the same profiles at
// the same time and following each other through the folder watch. Both must end with the
// same document, also when one of them is killed and its log comes back shorter.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include "doc_test_util.h"
#include "kivo/doc/persist.h"

namespace kivo::doc::persist {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<ObjId> object_at(const Document& doc, const ObjId& obj, const std::string& key, ObjType type) {
  auto value = doc.get(obj, key);
  if (!value || !*value) return std::nullopt;
  const auto* ref = std::get_if<ObjectRef>(&**value);
  if (ref == nullptr || ref->type != type) return std::nullopt;
  return ref->id;
}

ObjId ensure(Document& doc, const ObjId& obj, const std::string& key, ObjType type) {
  if (auto found = object_at(doc, obj, key, type)) return *found;
  return doc.put_object(obj, key, type).value();
}

void follow(PersistedDocument& pd, int timeout_ms) {
  pollfd p{pd.watch_fd(), POLLIN, 0};
  ::poll(&p, 1, timeout_ms);
  pd.refresh();
}

// Edits shared profiles, then waits for the other side's last change. Returns the final dump,
// or what went wrong.
std::string run_peer(const Location& location, const std::string& me, const std::string& other, std::uint32_t seed) {
  auto opened = open(location);
  if (!opened) return "open failed: " + opened.error().message;
  PersistedDocument& pd = *opened;
  std::mt19937 rng(seed);
  static const char* const names[] = {"Build server", "Build server 2", "Office NAS", "Caf\xc3\xa9 kiosk", "\xe2\x82\xac-box"};
  for (int i = 0; i < 40; ++i) {
    Document& doc = pd.document();
    const ObjId connections = ensure(doc, kRoot, "connections", ObjType::Map);
    const ObjId profile = ensure(doc, connections, "p" + std::to_string(rng() % 4), ObjType::Map);
    const ObjId name = ensure(doc, profile, "name", ObjType::Text);
    if (!splice_text_diffed(doc, name, names[rng() % std::size(names)])) return "splice failed";
    if (!doc.put(profile, "host", Value{me + "-" + std::to_string(i)})) return "put failed";
    if (rng() % 5 == 0 && !doc.delete_key(connections, "p" + std::to_string(rng() % 4))) return "delete failed";
    pd.commit();
    if (auto saved = pd.save(); !saved) return "save failed: " + saved.error().message;
    // A short wait for the other side's news keeps the two writers interleaved.
    follow(pd, 1);
  }
  if (!pd.document().put(kRoot, "done-" + me, Value{true}) || !pd.commit() || !pd.save()) return "final save failed";
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (pd.document().get(kRoot, "done-" + other).value() != std::optional<Value>(Value{true})) {
    if (Clock::now() > deadline) return "timed out waiting for " + other;
    follow(pd, 200);
  }
  return doc::testing::dump(pd.document());
}

TEST(TwoProcesses, ConvergeThroughTheirLogsInOneFolder) {
  struct Case {
    const char* name;
    const char* parent_device;
    const char* child_device;
  };
  // Two devices; and two processes of one device, which must not share a log.
  const Case cases[] = {{"two devices", "device-a", "device-b"}, {"one device", "device-a", "device-a"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    doc::testing::TempDir tmp;
    const Location parent_location{tmp.path() / "shared", tmp.path() / c.parent_device};
    const Location child_location{tmp.path() / "shared", tmp.path() / c.child_device};
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(out[0]);
      const std::string result = run_peer(child_location, "child", "parent", 2);
      std::size_t done = 0;
      while (done < result.size()) {
        const ssize_t n = ::write(out[1], result.data() + done, result.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::_exit(0);
    }
    ::close(out[1]);
    const std::string mine = run_peer(parent_location, "parent", "child", 1);

    std::string theirs;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (char buf[4096];;) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) == 1) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        theirs.append(buf, static_cast<std::size_t>(n));
      }
      if (Clock::now() > deadline) {
        ::kill(child, SIGKILL);
        break;
      }
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_NE(mine.find("heads:"), std::string::npos) << mine;
    EXPECT_EQ(theirs, mine);
    EXPECT_NE(mine.find("done-child"), std::string::npos);
    // Each process wrote its own log.
    std::size_t logs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path() / "shared")) {
      logs += entry.path().extension() == ".changes";
    }
    EXPECT_EQ(logs, 2u);
  }
}

// A device in a process of its own, driven one line at a time, so that the test can kill it
// at any point as a crash or a power cut would.
//   put KEY   commit and save KEY=true, then "ok" (the edit is acknowledged)
//   has KEY   follow the folder until KEY shows (at most 10 s): "ok" or "timeout"
//   dump      the document, newlines as '|'
//   log       the path of its own log
class Peer {
 public:
  explicit Peer(const Location& location) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      serve(location, to_child[0], from_child[1]);
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    out_ = to_child[1];
    in_ = from_child[0];
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() { kill(); }

  std::string ask(const std::string& command) {
    const std::string line = command + "\n";
    if (::write(out_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "<write failed>";
    std::string reply;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (char ch = 0; Clock::now() < deadline;) {
      pollfd p{in_, POLLIN, 0};
      if (::poll(&p, 1, 200) != 1) continue;
      if (::read(in_, &ch, 1) != 1) return reply + "<peer gone>";
      if (ch == '\n') return reply;
      reply += ch;
    }
    return reply + "<no reply>";
  }

  // SIGKILL: nothing the process has not written survives.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
    ::close(in_);
    pid_ = -1;
  }

 private:
  static void serve(const Location& location, int in, int out) {
    auto reply = [out](std::string text) {
      text += '\n';
      [[maybe_unused]] auto n = ::write(out, text.data(), text.size());
    };
    auto opened = open(location);
    if (!opened) {
      reply("open failed: " + opened.error().message);
      return;
    }
    PersistedDocument& pd = *opened;
    FILE* commands = ::fdopen(in, "r");
    for (char buf[512]; std::fgets(buf, sizeof buf, commands) != nullptr;) {
      std::string command(buf);
      if (!command.empty() && command.back() == '\n') command.pop_back();
      const std::string key = command.size() > 4 ? command.substr(4) : "";
      if (command.starts_with("put ")) {
        const bool ok = pd.document().put(kRoot, key, Value{true}).has_value() && pd.commit() && pd.save();
        reply(ok ? "ok" : "put failed");
      } else if (command.starts_with("has ")) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!pd.document().get(kRoot, key).value().has_value() && Clock::now() < deadline) follow(pd, 100);
        reply(pd.document().get(kRoot, key).value().has_value() ? "ok" : "timeout");
      } else if (command == "dump") {
        pd.refresh();
        std::string text = doc::testing::dump(pd.document());
        std::replace(text.begin(), text.end(), '\n', '|');
        reply(text);
      } else if (command == "log") {
        reply(pd.log_path().string());
      } else {
        reply("unknown command");
      }
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
};

TEST(TwoProcesses, AgreeAndKeepEveryEditAfterALogCameBackShorter) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& log, const std::string& older)> lose;
  };
  namespace fs = std::filesystem;
  const Case cases[] = {
      {"torn tail", [](const fs::path& log, auto&) { fs::resize_file(log, fs::file_size(log) - 5); }},
      {"last record missing",
       [](const fs::path& log, const std::string& older) {
         // k2 was the last record and the only one after the older copy's end.
         fs::resize_file(log, older.size());
       }},
      {"whole log missing", [](const fs::path& log, auto&) { fs::remove(log); }},
      {"older copy restored",
       [](const fs::path& log, const std::string& older) { std::ofstream(log, std::ios::binary | std::ios::trunc) << older; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    doc::testing::TempDir tmp;
    const Location a_location{tmp.path() / "shared", tmp.path() / "device-a"};
    const Location b_location{tmp.path() / "shared", tmp.path() / "device-b"};
    auto b = std::make_unique<Peer>(b_location);
    auto a = std::make_unique<Peer>(a_location);
    ASSERT_EQ(a->ask("put k1"), "ok");
    const fs::path a_log = a->ask("log");
    std::string older;
    {
      std::ifstream in(a_log, std::ios::binary);
      older.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_EQ(a->ask("put k2"), "ok");
    ASSERT_EQ(b->ask("has k2"), "ok");  // b merged k2 and goes on running
    a->kill();
    c.lose(a_log, older);

    a = std::make_unique<Peer>(a_location);
    EXPECT_NE(a->ask("log"), a_log.string()) << "a continues an actor whose numbers b has seen";
    ASSERT_EQ(a->ask("put a3"), "ok");
    ASSERT_EQ(b->ask("put b3"), "ok");
    EXPECT_EQ(b->ask("has a3"), "ok");
    EXPECT_EQ(a->ask("has b3"), "ok");
    EXPECT_EQ(a->ask("has k2"), "ok") << "b's copy of k2 was not used";
    const std::string both = a->ask("dump");
    EXPECT_EQ(b->ask("dump"), both);

    // Both crash and start again: the same list, with every acknowledged edit.
    a->kill();
    b->kill();
    a = std::make_unique<Peer>(a_location);
    b = std::make_unique<Peer>(b_location);
    EXPECT_EQ(a->ask("dump"), both);
    EXPECT_EQ(b->ask("dump"), both);
    for (const char* key : {"k1", "k2", "a3", "b3"}) EXPECT_NE(both.find(std::string(key) + " = true"), std::string::npos) << key;
  }
}

}  // namespace
}  // namespace kivo::doc::persist
