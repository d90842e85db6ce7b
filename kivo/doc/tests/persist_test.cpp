/*
 * Exercises the persisted document on real folders inside a temporary tree. Each Location pairs a
 * shared folder, where every device keeps a .changes log, with a per-device folder that holds its
 * actor file. Between opens, the tests cut, corrupt, replace, delete or restore logs and device
 * folders, then check what the next open or refresh shows. Warnings are checked by capturing
 * stderr and counting "WARN", so each scenario states how many it expects. The last test sets the
 * environment variables that choose the default location and puts them back at the end.
 */
#include "kivo/doc/persist.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>

#include "doc_test_util.h"
#include "kivo/doc/change_log.h"

namespace kivo::doc::persist {
namespace {

namespace fs = std::filesystem;
using doc::testing::Bytes;
using doc::testing::read_file;
using doc::testing::write_file;
using doc::testing::dump;

// Counts each occurrence of "WARN" by restarting the search one character past the last hit: "WARN
// a WARN" gives 2.
int count_warnings(const std::string& log) {
  int n = 0;
  for (std::size_t at = log.find("WARN"); at != std::string::npos; at = log.find("WARN", at + 1)) ++n;
  return n;
}

// Waits (at most two seconds) for the folder watch to report something.
bool wait_for_change(const PersistedDocument& pd) {
  // poll on the single watch descriptor returns 1 once it is readable; a timeout (0) or an error
  // (-1) both count as no change.
  pollfd p{pd.watch_fd(), POLLIN, 0};
  return ::poll(&p, 1, 2000) == 1;
}

// Dereferences the key listing unchecked; tests call this only on documents whose root listing
// succeeds.
std::vector<std::string> root_keys(const PersistedDocument& pd) { return *pd.document().keys(kRoot); }

// One put, one commit, one save, so each call adds exactly one record to the device's log. The
// ASSERTs here return from this helper only.
void put_and_commit(PersistedDocument& pd, const std::string& key, const std::string& value = "v") {
  ASSERT_TRUE(pd.document().put(kRoot, key, Value{value}).has_value());
  EXPECT_TRUE(pd.commit());
  auto saved = pd.save();
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
}

class Persist : public ::testing::Test {
 protected:
  // Devices given the same folder name share one log folder; device_dir is tmp/<name>, and by
  // default every device writes into tmp/shared.
  Location device(const std::string& name, const std::string& folder = "shared") {
    return Location{tmp_.path() / folder, tmp_.path() / name};
  }
  fs::path shared() const { return tmp_.path() / "shared"; }

  // A failed open aborts the whole test binary, because there is no document to return by value.
  PersistedDocument open_ok(const Location& location, Options options = {}) {
    auto pd = open(location, options);
    if (!pd) {
      ADD_FAILURE() << pd.error().message;
      std::abort();
    }
    return std::move(*pd);
  }

  // Closes `pd` before opening its device again, as a restarted program would.
  void reopen(PersistedDocument& pd, const Location& location) {
    { PersistedDocument closing = std::move(pd); }
    // `closing` is destroyed at the end of the block above, so the old instance releases its hold
    // on the device before this open. Otherwise the open would behave as a second process of the
    // same device and get its own log.
    pd = open_ok(location);
  }

  // One temporary tree per test; every Location and copy the tests make lives inside it.
  doc::testing::TempDir tmp_;
};

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Keeps only the permission bits. If stat fails, st stays zeroed and the result is 0.
  return st.st_mode & 0777;
}

TEST_F(Persist, ReopeningRestoresTheDocumentUnderTheSameActor) {
  // The same scenario runs with and without flushing, each on its own device and folder.
  for (bool flush : {false, true}) {
    SCOPED_TRACE(flush ? "fdatasync" : "write only");
    const std::string name = flush ? "synced" : "plain";
    const Location location = device(name, name + "-folder");
    std::string saved;
    fs::path log;
    {
      PersistedDocument pd = open_ok(location, Options{flush});
      Document& doc = pd.document();
      const ObjId profile = *doc.put_object(kRoot, "profile", ObjType::Map);
      const ObjId name = *doc.put_object(profile, "name", ObjType::Text);
      ASSERT_TRUE(splice_text_diffed(doc, name, "Build server").has_value());
      ASSERT_TRUE(doc.put(profile, "port", Value{std::int64_t{22}}).has_value());
      EXPECT_TRUE(pd.commit());
      // A commit with nothing new returns false and adds no change.
      EXPECT_FALSE(pd.commit()) << "a commit without edits made a change";
      ASSERT_TRUE(splice_text_diffed(doc, name, "Build server 2").has_value());
      EXPECT_TRUE(pd.commit());
      // Commit only records the change in memory; until save, the log holds just its header.
      EXPECT_EQ(fs::file_size(pd.log_path()), kLogHeaderBytes) << "a commit wrote before the save";
      EXPECT_TRUE(pd.has_unsaved());
      // save returns how many changes it wrote: the two commits above, then 0 once nothing is
      // pending.
      EXPECT_EQ(pd.save().value(), 2u);
      EXPECT_FALSE(pd.has_unsaved());
      EXPECT_EQ(pd.save().value(), 0u);
      saved = dump(doc);
      log = pd.log_path();
    }
    PersistedDocument again = open_ok(location, Options{flush});
    EXPECT_EQ(dump(again.document()), saved);
    EXPECT_EQ(again.log_path(), log);
    // Log file 0600 and both folders 0700: only the owner can read the data.
    EXPECT_EQ(mode_of(log), 0600u);
    EXPECT_EQ(mode_of(location.device_dir), 0700u);
    EXPECT_EQ(mode_of(location.folder), 0700u);
    EXPECT_TRUE(fs::exists(location.device_dir / "actor"));
    EXPECT_FALSE(fs::exists(location.folder / "actor")) << "the device identity leaked into the shared folder";
  }
}

// Offsets of every record in a log file.
std::vector<std::size_t> record_starts(const Bytes& file) {
  std::vector<std::size_t> starts;
  // Each record begins with a kLogRecordHeaderBytes header whose first four bytes are the payload
  // length, least significant first. Bytes 10 01 00 00 give 16 + 256 = 272, so the next record
  // starts 272 plus the header size further on. A record whose header is whole but whose payload
  // is cut still gets its start listed.
  for (std::size_t at = kLogHeaderBytes; at + kLogRecordHeaderBytes <= file.size();) {
    starts.push_back(at);
    // The top byte is widened to size_t before the 24-bit shift; the other bytes are shifted after
    // promotion to int.
    const std::size_t length = file[at] | file[at + 1] << 8 | file[at + 2] << 16 | std::size_t{file[at + 3]} << 24;
    at += kLogRecordHeaderBytes + length;
  }
  return starts;
}

TEST_F(Persist, DamagedTailIsCutOffWithOneWarningAndTheLogStaysAppendable) {
  struct Case {
    const char* name;
    std::function<void(Bytes& file, std::size_t last)> damage;
    std::vector<std::string> kept;
    // A record the device wrote may already be on other devices, so when one is lost the
    // device continues as a new actor in a new log; bytes it never wrote are only cut off.
    bool new_actor;
  };
  // Every damage is aimed at the k3 record except two cases. A flip inside the first record loses
  // all three keys, since nothing after a damaged record is kept. Appended garbage loses nothing
  // the device wrote, so the same log is kept.
  const std::vector<Case> cases = {
      {"cut inside the last record", [](Bytes& f, std::size_t last) { f.resize(last + 20); }, {"k1", "k2"}, true},
      {"cut inside the last record header", [](Bytes& f, std::size_t last) { f.resize(last + 5); }, {"k1", "k2"}, true},
      {"bit flip in the last payload", [](Bytes& f, std::size_t) { f.back() ^= 0x40; }, {"k1", "k2"}, true},
      {"length grown past the file", [](Bytes& f, std::size_t last) { f[last + 1] ^= 0x01; }, {"k1", "k2"}, true},
      {"length over the limit", [](Bytes& f, std::size_t last) { f[last + 3] = 0xff; }, {"k1", "k2"}, true},
      {"bit flip in the first record", [](Bytes& f, std::size_t) { f[kLogHeaderBytes + 20] ^= 0x04; }, {}, true},
      {"garbage appended", [](Bytes& f, std::size_t) { f.insert(f.end(), {'g', 'a', 'r', 'b', 'a', 'g', 'e', '!'}); },
       {"k1", "k2", "k3"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index, so each case gets its own device and folder.
    const std::string n = std::to_string(&c - cases.data());
    const Location location = device("device-" + n, "folder-" + n);
    fs::path log;
    {
      PersistedDocument pd = open_ok(location);
      for (const char* key : {"k1", "k2", "k3"}) put_and_commit(pd, key);
      log = pd.log_path();
    }
    Bytes file = read_file(log);
    // Damage is placed relative to the start of the last record, found by walking the record
    // lengths.
    c.damage(file, record_starts(file).back());
    write_file(log, file);

    ::testing::internal::CaptureStderr();
    fs::path continued;
    {
      PersistedDocument pd = open_ok(location);
      const std::string warnings = ::testing::internal::GetCapturedStderr();
      // Exactly one warning for the cut, however many bytes were dropped.
      EXPECT_EQ(count_warnings(warnings), 1) << warnings;
      EXPECT_EQ(root_keys(pd), c.kept);
      // Compares the log in use against the damaged one: they must differ exactly when the case
      // expects a new actor.
      EXPECT_EQ(pd.log_path() != log, c.new_actor);
      continued = pd.log_path();
      // Writing must still work after recovery, whichever log the device ended up in.
      put_and_commit(pd, "later");
    }
    ::testing::internal::CaptureStderr();
    PersistedDocument pd = open_ok(location);
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    // A second start over the repaired state warns about nothing.
    EXPECT_EQ(count_warnings(warnings), 0) << warnings;
    // The next start takes up the log the device continued in, never the old actor again.
    EXPECT_EQ(pd.log_path(), continued);
    std::vector<std::string> expected = c.kept;
    expected.push_back("later");
    EXPECT_EQ(root_keys(pd), expected);
  }
}

TEST_F(Persist, OwnLogThatIsNotALogIsLeftAloneForANewOne) {
  fs::path log;
  {
    PersistedDocument pd = open_ok(device("a"));
    put_and_commit(pd, "k");
    log = pd.log_path();
  }
  // Bytes with no log header, written over the device's own log.
  const Bytes garbage = {'n', 'o', 't', ' ', 'a', ' ', 'l', 'o', 'g', '\n'};
  write_file(log, garbage);
  ::testing::internal::CaptureStderr();
  PersistedDocument pd = open_ok(device("a"));
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(count_warnings(warnings), 1) << warnings;
  // The device does not overwrite the unreadable file; it starts another log.
  EXPECT_NE(pd.log_path(), log);
  put_and_commit(pd, "new");
  // The unreadable file is still there byte for byte after the device writes elsewhere.
  EXPECT_EQ(read_file(log), garbage);
}

TEST_F(Persist, ForeignFilesInTheFolderAreIgnored) {
  {
    PersistedDocument other = open_ok(device("other"));
    for (const char* key : {"o1", "o2", "o3"}) put_and_commit(other, key);
    // A second copy of its log with its last record cut short, as if still being written.
    Bytes file = read_file(other.log_path());
    // Cut 15 bytes into the last record, so this copy holds o1 and o2 whole.
    file.resize(record_starts(file).back() + 15);
    // Each foreign file has a distinct 32-letter name, which lets the warnings be matched to files
    // below.
    write_file(shared() / (std::string(32, 'b') + ".changes"), file);
    // A third with its second record damaged in the middle.
    file = read_file(other.log_path());
    // Flips a bit inside the second record, so this copy holds only o1 readable.
    file[record_starts(file)[1] + 14] ^= 0x10;
    write_file(shared() / (std::string(32, 'c') + ".changes"), file);
    // The real log goes, so the document can only come from the copies.
    fs::remove(other.log_path());
  }
  write_file(shared() / (std::string(32, 'a') + ".changes"), Bytes{'{', '}', '\n'});
  write_file(shared() / "notes.txt", Bytes{'h', 'i'});
  // A FIFO and a folder carrying the log extension. Opening a FIFO for reading blocks until a
  // writer appears, so the open must get past both without hanging or warning.
  ASSERT_EQ(::mkfifo((shared() / (std::string(32, 'd') + ".changes")).c_str(), 0600), 0);
  fs::create_directory(shared() / (std::string(32, 'e') + ".changes"));

  ::testing::internal::CaptureStderr();
  PersistedDocument pd = open_ok(device("me"));
  std::string warnings = ::testing::internal::GetCapturedStderr();
  // One for the file that is not a log, one for the damaged record; none for the rest.
  EXPECT_EQ(count_warnings(warnings), 2) << warnings;
  EXPECT_NE(warnings.find(std::string(32, 'a')), std::string::npos) << warnings;
  EXPECT_NE(warnings.find(std::string(32, 'c')), std::string::npos) << warnings;
  // o3 survives in no readable copy: it is cut in the first copy and follows the damaged record in
  // the second.
  EXPECT_EQ(root_keys(pd), (std::vector<std::string>{"o1", "o2"}));

  ::testing::internal::CaptureStderr();
  // Nothing new since the open, and problems already reported are not reported again.
  EXPECT_FALSE(pd.refresh());
  warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_warnings(warnings), 0) << warnings;
}

TEST_F(Persist, RefreshMergesWhatAnotherDeviceAppends) {
  PersistedDocument a = open_ok(device("a"));
  PersistedDocument b = open_ok(device("b"));
  ASSERT_NE(a.log_path(), b.log_path());

  put_and_commit(a, "from-a");
  // Waits for the folder watch before refreshing, so the refresh sees a's append.
  ASSERT_TRUE(wait_for_change(b));
  EXPECT_TRUE(b.refresh());
  // A second refresh with nothing new returns false.
  EXPECT_FALSE(b.refresh());
  EXPECT_EQ(root_keys(b), std::vector<std::string>{"from-a"});

  // Edits left uncommitted are written by refresh before it merges.
  ASSERT_TRUE(b.document().put(kRoot, "from-b", Value{true}).has_value());
  // false because nothing came in from other devices, even though b's pending edit was just
  // written to its log.
  EXPECT_FALSE(b.refresh());
  ASSERT_TRUE(wait_for_change(a));
  EXPECT_TRUE(a.refresh());
  EXPECT_EQ(dump(a.document()), dump(b.document()));

  // A third device's record arriving in two pieces: nothing, then the change, and no warning.
  Document third(doc::testing::actor_of(7));
  ASSERT_TRUE(third.apply_changes(std::vector<Change>{}).has_value());
  ASSERT_TRUE(third.put(kRoot, "from-c", Value{true}).has_value());
  const Change change = *third.commit();
  Bytes file = log_file_header();
  const Bytes record = log_record(change);
  const fs::path third_log = shared() / (third.actor().to_string() + ".changes");
  // Only the header and the first 16 bytes of the record, so the reader finds an incomplete tail.
  file.insert(file.end(), record.begin(), record.begin() + 16);
  ::testing::internal::CaptureStderr();
  write_file(third_log, file);
  // An incomplete tail is neither merged nor warned about; the reader waits for the rest.
  EXPECT_FALSE(a.refresh());
  // Appends the rest of the record, completing the same file.
  write_file(third_log, Bytes(record.begin() + 16, record.end()), std::ios::app);
  EXPECT_TRUE(a.refresh());
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_warnings(warnings), 0) << warnings;
  EXPECT_EQ(*a.document().get(kRoot, "from-c"), Value{true});

  // A log replaced wholesale (as sync tools do) is read again from its start.
  // Its records come in another order here, so the old read offset is no record boundary.
  const fs::path replacement = shared() / "incoming.tmp";
  ASSERT_TRUE(third.put(kRoot, "from-c-2", Value{true}).has_value());
  const Bytes second = log_record(*third.commit());
  Bytes whole = log_file_header();
  whole.insert(whole.end(), second.begin(), second.end());
  whole.insert(whole.end(), record.begin(), record.end());
  write_file(replacement, whole);
  // The rename puts a different file at the same path. The reader must start again from the header
  // instead of resuming at its old offset.
  fs::rename(replacement, third_log);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(a.refresh());
  const std::string replaced_warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_warnings(replaced_warnings), 0) << replaced_warnings;
  EXPECT_EQ(*a.document().get(kRoot, "from-c-2"), Value{true});
}

TEST_F(Persist, SecondProcessOfOneDeviceWritesItsOwnLog) {
  PersistedDocument first = open_ok(device("a"));
  PersistedDocument second = open_ok(device("a"));
  // While the first process holds the device, a second open of it gets a different actor and log.
  EXPECT_NE(first.log_path(), second.log_path());
  EXPECT_NE(first.document().actor(), second.document().actor());
  put_and_commit(first, "first");
  put_and_commit(second, "second");
  // Each refresh merges the other's change from the shared folder.
  EXPECT_TRUE(first.refresh());
  EXPECT_TRUE(second.refresh());
  EXPECT_EQ(dump(first.document()), dump(second.document()));
  const fs::path device_log = first.log_path();
  first = open_ok(device("b"));  // closes the device's log
  // Reassigning closes the second process's log as well.
  second = open_ok(device("b"));
  // With no process of device a still open, a fresh open takes up the first log again.
  EXPECT_EQ(open_ok(device("a")).log_path(), device_log);
}

TEST_F(Persist, OwnLogHoldsEverythingItsChangesBuildOn) {
  fs::path a_log;
  {
    PersistedDocument a = open_ok(device("a"));
    PersistedDocument b = open_ok(device("b"));
    put_and_commit(b, "from-b");
    ASSERT_TRUE(a.refresh());
    put_and_commit(a, "from-a");  // builds on b's change: a's log takes a copy first
    put_and_commit(a, "from-a-2");  // nothing new to copy
    a_log = a.log_path();
    fs::remove(b.log_path());
  }
  // b's log is gone (never synced, or lost): a's own log still reads whole on its own.
  const Bytes file = read_file(a_log);
  // Three changes: the copy of b's change, then a's two.
  EXPECT_EQ(scan_log(file, true).changes.size(), 3u);
  ::testing::internal::CaptureStderr();
  PersistedDocument a = open_ok(device("a"));
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_warnings(warnings), 0) << warnings;
  EXPECT_EQ(a.log_path(), a_log);
  EXPECT_EQ(root_keys(a), (std::vector<std::string>{"from-a", "from-a-2", "from-b"}));
  // Nothing waits for a change that is missing.
  EXPECT_EQ(a.document().held_changes(), 0u);
}

// A change log as builds before this one wrote it: only the actor's own changes, whatever
// they build on.
void write_bare_log(const fs::path& path, const std::vector<Change>& changes) {
  // Header, then the records back to back, with no copies of the changes they build on.
  Bytes file = log_file_header();
  for (const Change& c : changes) {
    const Bytes record = log_record(c);
    file.insert(file.end(), record.begin(), record.end());
  }
  write_file(path, file);
}

TEST_F(Persist, OwnChangesBuiltOnALostChangeAreMadeAgain) {
  // Device b's log holds b's edits, which build on a change of a that no log holds any more.
  Document a(doc::testing::actor_of(0xa0));
  ASSERT_TRUE(a.put(kRoot, "from-a", Value{std::string("a")}).has_value());
  const ObjId made_by_a = *a.put_object(kRoot, "group", ObjType::Map);
  // This change is never written to any log.
  const Change lost = *a.commit();
  Document b(doc::testing::actor_of(0xb0));
  // b applies the lost change, so b1 and b2 depend on it.
  ASSERT_TRUE(b.apply_changes({{lost}}).has_value());
  ASSERT_TRUE(b.put(kRoot, "from-b", Value{std::string("b")}).has_value());
  const ObjId name = *b.put_object(kRoot, "name", ObjType::Text);
  ASSERT_TRUE(splice_text_diffed(b, name, "Office NAS").has_value());
  const Change b1 = *b.commit();
  ASSERT_TRUE(splice_text_diffed(b, name, "Office NAS 2").has_value());
  ASSERT_TRUE(b.put(made_by_a, "member", Value{true}).has_value());  // its map is lost: no place
  const Change b2 = *b.commit();
  const Location location = device("b");
  fs::create_directories(location.device_dir);
  fs::create_directories(location.folder);
  // Writes b's actor plus a newline into the device folder, so the open starts as actor b and
  // reads b_log as its own.
  write_file(location.device_dir / "actor", [&] {
    const std::string text = b.actor().to_string() + "\n";
    return Bytes(text.begin(), text.end());
  }());
  const fs::path b_log = location.folder / (b.actor().to_string() + ".changes");
  // b_log holds only b1 and b2, both depending on the lost change.
  write_bare_log(b_log, {b1, b2});

  ::testing::internal::CaptureStderr();
  fs::path continued;
  {
    PersistedDocument pd = open_ok(location);
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_warnings(warnings), 2) << warnings;  // the actor moves on; the edits are made again
    EXPECT_NE(warnings.find("2 change(s) of this device"), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("1 edit(s) had no place left"), std::string::npos) << warnings;
    EXPECT_NE(pd.log_path(), b_log);
    continued = pd.log_path();
    // The remade edits show the final values: the key from b1 and the text as b2 left it.
    EXPECT_EQ(*pd.document().get(kRoot, "from-b"), Value{std::string("b")});
    auto shown = pd.document().get(kRoot, "name");
    ASSERT_TRUE(shown && *shown);
    EXPECT_EQ(*pd.document().text(std::get<ObjectRef>(**shown).id), "Office NAS 2");
  }
  // The bare log keeps its records; it is not cut back to the header.
  EXPECT_EQ(read_file(b_log).size() > log_file_header().size(), true) << "the original log was emptied";

  // The next start finds the edits in the new log and says nothing more.
  ::testing::internal::CaptureStderr();
  PersistedDocument pd = open_ok(location);
  std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_warnings(warnings), 0) << warnings;
  // The next start continues in the log chosen at the first start.
  EXPECT_EQ(pd.log_path(), continued);
  EXPECT_EQ(*pd.document().get(kRoot, "from-b"), Value{std::string("b")});

  // What they built on comes back after all: the originals apply too, and nothing doubles.
  write_bare_log(location.folder / (a.actor().to_string() + ".changes"), {lost});
  EXPECT_TRUE(pd.refresh());
  // With the lost change present, b1 and b2 apply too, and nothing is left waiting.
  EXPECT_EQ(pd.document().held_changes(), 0u);
  EXPECT_EQ(*pd.document().get(kRoot, "from-b"), Value{std::string("b")});
  auto shown = pd.document().get(kRoot, "name");
  ASSERT_TRUE(shown && *shown);
  // The text is still exactly "Office NAS 2": the originals and their remade copies did not double
  // it.
  EXPECT_EQ(*pd.document().text(std::get<ObjectRef>(**shown).id), "Office NAS 2");
}

TEST_F(Persist, LogThatCameBackShorterIsNeverContinued) {
  struct Case {
    const char* name;
    // Before a's log is damaged, b edits too (so b's log carries a's last change).
    bool b_builds_on_it;
    std::function<void(const fs::path& log, const Bytes& older, const fs::path& device_dir, const fs::path& older_device)>
        lose;
  };
  // Cuts a log in place to `size` bytes.
  auto truncate_to = [](const fs::path& log, std::size_t size) { fs::resize_file(log, size); };
  const std::vector<Case> cases = {
      {"torn tail", false, [&](const fs::path& log, auto&, auto&, auto&) { truncate_to(log, fs::file_size(log) - 5); }},
      {"last record missing", false,
       [&](const fs::path& log, auto&, auto&, auto&) { truncate_to(log, record_starts(read_file(log)).back()); }},
      {"whole log missing", false, [](const fs::path& log, auto&, auto&, auto&) { fs::remove(log); }},
      {"older copy restored", false, [](const fs::path& log, const Bytes& older, auto&, auto&) { write_file(log, older); }},
      {"log and device folder restored together", true,
       [](const fs::path& log, const Bytes& older, const fs::path& device_dir, const fs::path& older_device) {
         write_file(log, older);
         fs::remove_all(device_dir);
         fs::copy(older_device, device_dir);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(&c - cases.data());
    const Location a_location = device("a-" + n, "folder-" + n);
    const Location b_location = device("b-" + n, "folder-" + n);
    const fs::path older_device = tmp_.path() / ("a-" + n + "-copy");
    // b stays open for the whole case and sees a's changes through the shared folder.
    PersistedDocument b = open_ok(b_location);
    Bytes older;
    fs::path a_log;
    {
      PersistedDocument a = open_ok(a_location);
      put_and_commit(a, "k1");
      // A copy of a's log and device folder taken after k1 only, used by the restore cases.
      older = read_file(a.log_path());
      fs::copy(a_location.device_dir, older_device);
      put_and_commit(a, "k2");
      a_log = a.log_path();
    }
    ASSERT_TRUE(b.refresh());  // b has seen k2
    // b1 builds on k2, so b's log carries a's last change after a loses it.
    if (c.b_builds_on_it) put_and_commit(b, "b1");
    c.lose(a_log, older, a_location.device_dir, older_device);

    ::testing::internal::CaptureStderr();
    PersistedDocument a = open_ok(a_location);
    EXPECT_NE(a.log_path(), a_log) << "a reuses an actor whose numbers b has seen";
    put_and_commit(a, "a3");
    put_and_commit(b, "b3");
    // Each refresh brings in the other's new change, so both return true.
    EXPECT_TRUE(b.refresh());
    EXPECT_TRUE(a.refresh());
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings.find("refused"), std::string::npos) << warnings;
    EXPECT_EQ(dump(a.document()), dump(b.document()));
    // The sum is zero only if neither replica has a change waiting.
    EXPECT_EQ(a.document().held_changes() + b.document().held_changes(), 0u);

    // Both start again: the same list, with every edit that any log holds.
    const std::string before = dump(a.document());
    reopen(a, a_location);
    reopen(b, b_location);
    // After both restart, each shows the same dump as before closing.
    EXPECT_EQ(dump(a.document()), before);
    EXPECT_EQ(dump(b.document()), before);
    for (const char* key : {"k1", "k2", "a3", "b3"}) {
      EXPECT_TRUE(a.document().get(kRoot, key).value().has_value()) << key;
    }
  }
}

TEST_F(Persist, DeviceFolderRestoredAfterTheDeviceLeftItsLogDoesNotRevive) {
  const fs::path older_device = tmp_.path() / "a-copy";
  fs::path first_log;
  {
    PersistedDocument a = open_ok(device("a"));
    put_and_commit(a, "k1");
    first_log = a.log_path();
  }
  fs::copy(device("a").device_dir, older_device);
  // Tearing the record makes the next open move to a new actor and log.
  fs::resize_file(first_log, fs::file_size(first_log) - 3);  // a crash tears the last record
  fs::path second_log;
  {
    PersistedDocument a = open_ok(device("a"));
    EXPECT_NE(a.log_path(), first_log);
    second_log = a.log_path();
  }
  // The device folder comes back from a backup made before the move: it names the old actor.
  fs::remove_all(device("a").device_dir);
  // The restored folder names the first actor, whose log the device has already left.
  fs::copy(older_device, device("a").device_dir);
  ::testing::internal::CaptureStderr();
  PersistedDocument a = open_ok(device("a"));
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(warnings.find("closed for good"), std::string::npos) << warnings;
  // Despite the restored actor file, the device does not write into the first log again.
  EXPECT_NE(a.log_path(), first_log);
}

TEST_F(Persist, FailedAppendIsWrittenByTheNextSave) {
  PersistedDocument pd = open_ok(device("a"));
  put_and_commit(pd, "small");
  const auto size_before = fs::file_size(pd.log_path());

  // Let the log grow by only a few bytes, so the next record is written in part.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit tight = old;
  // The cap allows only 10 more bytes, too few for a record carrying 1000 bytes of text.
  tight.rlim_cur = size_before + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  ASSERT_TRUE(pd.document().put(kRoot, "big", Value{std::string(1000, 'x')}).has_value());
  EXPECT_TRUE(pd.commit());
  auto failed = pd.save();
  // The size is read while the cap is still in place, before the limit is lifted.
  const auto size_after_failure = fs::file_size(pd.log_path());
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, SIG_DFL);

  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message.find("could not append to the change log"), std::string::npos) << failed.error().message;
  EXPECT_EQ(size_after_failure, size_before) << "a partial record was left behind";
  // The failed change stays pending rather than being dropped.
  EXPECT_TRUE(pd.has_unsaved());
  // With the limit lifted, the next save writes the one pending change.
  EXPECT_EQ(pd.save().value(), 1u);

  // A second device reading the shared folder sees both records whole.
  PersistedDocument reader = open_ok(device("b"));
  EXPECT_EQ(root_keys(reader), (std::vector<std::string>{"big", "small"}));
}

TEST(PersistLocation, FollowsTheEnvironment) {
  struct Case {
    const char *xdg, *home, *sync, *app;
    std::string device, folder, error;
  };
  // The device folder is XDG_DATA_HOME (or HOME/.local/share when that is unset or relative) plus
  // kivo/<app>. A set, non-empty KIVO_SYNC_DIR replaces only the shared folder: in row four the
  // device stays /x/data/kivo/remote and the folder becomes /sync/kivo.
  const std::vector<Case> cases = {
      {"/x/data", "/h", nullptr, "remote", "/x/data/kivo/remote", "/x/data/kivo/remote", ""},
      {nullptr, "/h", nullptr, "remote", "/h/.local/share/kivo/remote", "/h/.local/share/kivo/remote", ""},
      {"relative", "/h", nullptr, "remote", "/h/.local/share/kivo/remote", "/h/.local/share/kivo/remote", ""},
      {"/x/data", "/h", "/sync/kivo", "remote", "/x/data/kivo/remote", "/sync/kivo", ""},
      {"/x/data", "/h", "", "remote", "/x/data/kivo/remote", "/x/data/kivo/remote", ""},
      {nullptr, nullptr, nullptr, "remote", "", "", "cannot find the data folder: neither XDG_DATA_HOME nor HOME is set"},
      {"/x/data", "/h", nullptr, "", "", "", "application id must be a plain folder name"},
      {"/x/data", "/h", nullptr, "..", "", "", "application id must be a plain folder name"},
      {"/x/data", "/h", nullptr, "a/b", "", "", "application id must be a plain folder name"},
  };
  const char* names[] = {"XDG_DATA_HOME", "HOME", "KIVO_SYNC_DIR"};
  // The current values of the three variables, kept so they can be put back at the end.
  std::vector<std::optional<std::string>> saved;
  for (const char* name : names) {
    const char* v = std::getenv(name);
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
  }
  auto set = [](const char* name, const char* value) {
    // Overwrites an existing value; a null value removes the variable instead.
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  };
  for (const Case& c : cases) {
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    set("KIVO_SYNC_DIR", c.sync);
    auto location = default_location(c.app);
    if (c.error.empty()) {
      ASSERT_TRUE(location.has_value()) << location.error().message;
      EXPECT_EQ(location->device_dir, c.device);
      EXPECT_EQ(location->folder, c.folder);
    } else {
      ASSERT_FALSE(location.has_value()) << c.app;
      EXPECT_EQ(location.error().message, c.error);
    }
  }
  // And open by application id lands there.
  doc::testing::TempDir tmp;
  set("XDG_DATA_HOME", tmp.path().c_str());
  set("KIVO_SYNC_DIR", nullptr);
  {
    auto pd = open("remote");
    ASSERT_TRUE(pd.has_value()) << pd.error().message;
    // With KIVO_SYNC_DIR unset, the shared folder equals the device folder, so the log lands in
    // tmp/kivo/remote.
    EXPECT_EQ(pd->log_path().parent_path(), tmp.path() / "kivo" / "remote");
  }
  // Puts each variable back to its saved value, or removes it if it was unset.
  for (std::size_t i = 0; i < std::size(names); ++i) set(names[i], saved[i] ? saved[i]->c_str() : nullptr);
}

}  // namespace
}  // namespace kivo::doc::persist
