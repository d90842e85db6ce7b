#pragma once
// A document persisted as change logs in one folder, and kept in step with other devices that
// write to the same folder (any folder the user already syncs, or a shared network folder).
//
// Each replica appends only to its own log, "<actor>.changes", so no two writers ever share a
// file and a file-sync tool never has to merge one. At open every log in the folder is read
// and merged; refresh() reads what the others appended since.
//
// Every log is whole on its own: before a replica's change, its log holds every change that
// change builds on (foreign ones are copied in the first time they become a dependency). Any
// prefix of any log can therefore be applied without the others, so a change that survives in
// some log never waits for one that was lost with another log's end.
//
// Durability: commit() only queues a change; save() writes what is queued and flushes it to
// the disk (fdatasync). Callers save before they tell anyone that an edit is kept, once for a
// whole burst of edits.
//
// Device identity: the device's actor id is kept in `<device folder>/actor`, which is never the
// shared folder unless the device folder is the shared folder too. A second process of the same
// device that opens the folder while the first holds its log (flock) continues as a fresh actor
// with a log of its own, so two writers never append to one log. Beside the actor id the device
// keeps `log-mark`: how many bytes it has written to its log, flushed before those bytes are.
// A log that comes back shorter than that (cut by a crash, lost, or restored from an older
// copy) may have lost changes other devices already read, so the device continues under a new
// actor and never numbers two different changes alike.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kivo/base/unique_fd.h"
#include "kivo/doc/document.h"

namespace kivo::doc::persist {

struct Location {
  // Where the change logs live (shared between devices when synced).
  std::filesystem::path folder;
  // This device's own folder, for its actor id. May equal `folder`.
  std::filesystem::path device_dir;
};

struct Options {
  // save() flushes to the disk. Off only where losing the last edits to a power cut does not
  // matter (tests that measure the rest of a save).
  bool flush = true;
};

// The device folder is $XDG_DATA_HOME/kivo/<app-id> (default ~/.local/share/kivo/<app-id>);
// the logs live there too unless KIVO_SYNC_DIR names another folder.
[[nodiscard]] std::expected<Location, Error> default_location(std::string_view app_id);

class PersistedDocument;

[[nodiscard]] std::expected<PersistedDocument, Error> open(std::string_view app_id, Options options = {});
[[nodiscard]] std::expected<PersistedDocument, Error> open(const Location& location, Options options = {});

class PersistedDocument {
 public:
  PersistedDocument(PersistedDocument&&) noexcept;
  PersistedDocument& operator=(PersistedDocument&&) noexcept;
  ~PersistedDocument();

  Document& document() { return doc_; }
  const Document& document() const { return doc_; }

  // Groups the pending edits into a change and queues it, with the foreign changes it builds
  // on that this log does not hold yet, for the next save(). True when there was something to
  // commit. No I/O.
  bool commit();

  // Writes every queued record to this replica's log and flushes it to the disk; returns how
  // many records were written. On failure what was not written stays queued, in order, for the
  // next save(). Cheap when nothing is queued.
  [[nodiscard]] std::expected<std::size_t, Error> save();
  // Records queued or written but not yet flushed.
  bool has_unsaved() const { return !unwritten_.empty() || unflushed_; }

  // Readable (poll for POLLIN) when something in the folder changed; then call refresh().
  // Non-blocking. -1 when the folder cannot be watched: call refresh() on a timer instead.
  int watch_fd() const { return watch_fd_.get(); }

  // Commits and saves pending edits first, then reads what other logs gained since the last
  // look (new files, grown files) and merges it. True when the document changed. Problems with
  // other logs are warnings, never failures.
  bool refresh();

  const std::filesystem::path& folder() const { return location_.folder; }
  const std::filesystem::path& log_path() const { return log_path_; }

 private:
  struct FileState {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t offset = 0;  // where the next read starts: a record boundary
    off_t seen_size = -1;
    timespec seen_mtime{};
    off_t warned_at = -1;  // damage already reported at this offset
  };

  PersistedDocument(Location location, Options options);
  friend std::expected<PersistedDocument, Error> open(const Location&, Options);

  // Opens, repairs and reads this replica's log. `lost` says why it may hold less than the
  // device wrote to it (empty when nothing suggests so).
  std::expected<void, Error> open_own_log(std::vector<Change>& own_changes, std::string& lost);
  // Continues under `actor` in a new, empty log.
  std::expected<void, Error> use_actor(const ActorId& actor);
  // Makes the actor file name `next` when it still names `leaving`, so the next start follows.
  void adopt_device_actor(const ActorId& leaving, const ActorId& next);
  void queue_unlogged();
  void read_other_logs(std::vector<Change>& out);
  void read_log(const std::string& name, FileState& state, std::vector<Change>& out);

  Location location_;
  Options options_;
  Document doc_;
  UniqueFd log_fd_;
  std::filesystem::path log_path_;
  std::string log_name_;
  off_t log_size_ = 0;
  UniqueFd watch_fd_;
  std::map<std::string, FileState> files_;
  std::vector<std::vector<std::uint8_t>> unwritten_;
  bool unflushed_ = false;    // written, but the flush failed
  bool log_damaged_ = false;  // a partial record could not be taken back
  // Changes this replica's log holds (or has queued), and how much of the document's history
  // is known to be among them.
  std::unordered_set<ChangeHash> in_log_;
  std::size_t logged_history_ = 0;
  // The device's log-mark; written only while the log is the device's own (not a second
  // process's), and only ahead of the records it counts.
  UniqueFd mark_fd_;
  bool writes_mark_ = false;
  off_t marked_size_ = 0;
};

}  // namespace kivo::doc::persist
