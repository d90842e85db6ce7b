/*
 * Keeps this device's Ed25519 identity as a 32-byte seed, stored in a private file as lower-case
 * hex after a format line, and derives the key pair from that seed. load_or_create_device_identity
 * reads the file. When the file is missing, it prepares a private folder and places a fresh random
 * seed by writing a temporary file and hard-linking it, so processes racing to create it settle on
 * one key. Seeds and secret keys are wiped with sodium_memzero after use, and when an identity is
 * moved or destroyed. A signature covers a context string followed by the message, so verification
 * needs the same context.
 */
#include "kivo/p2p/device_identity.h"

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "kivo/base/file.h"
#include "kivo/base/log.h"
#include "kivo/base/random.h"
#include "kivo/base/unique_fd.h"
#include "sodium_init.h"

namespace kivo::p2p {
namespace fs = std::filesystem;
namespace {

// The whole file: a header line naming the format, then the 32-byte seed in lower-case hex.
constexpr std::string_view kHeader = "kivo-device-key 1\n";
// The header, 64 hex digits for the 32 seed bytes, and the final newline. parse_file accepts only
// this exact size.
constexpr std::size_t kFileBytes = kHeader.size() + 64 + 1;

// Writes each byte as two digits, high nibble first: 0xa5 becomes "a5".
std::string file_text(const std::array<std::uint8_t, 32>& seed) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(kHeader);
  for (std::uint8_t b : seed) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  text += '\n';
  return text;
}

// Upper-case digits give -1, so a key written with capitals is reported as damaged rather than
// read.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::expected<std::array<std::uint8_t, 32>, std::string> parse_file(std::string_view text) {
  // The exact-size check also keeps the 64-character slice taken below in range.
  if (text.size() != kFileBytes || !text.starts_with(kHeader) || text.back() != '\n') {
    return std::unexpected(std::string("it is not a device key"));
  }
  std::array<std::uint8_t, 32> seed{};
  const std::string_view hex = text.substr(kHeader.size(), 64);
  for (std::size_t i = 0; i < seed.size(); ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(std::string("its key is not lower-case hex"));
    // Joins the two nibbles: hi 10 and lo 5 give 0xa5.
    seed[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return seed;
}

// Used whenever the file exists but cannot be taken as a key. The file is left untouched, so
// replacing the identity is the user's decision.
std::string damaged(const fs::path& path, std::string_view why) {
  return "The device key " + path.string() + " is damaged (" + std::string(why) +
         "); it was left as it is: move it away to make a new identity, which every device that "
         "reaches this one must then be given again";
}

enum class ReadOutcome { Missing, Read };

// Missing means the file does not exist, which callers may answer by creating one. In that case
// the returned seed carries nothing and must not be used.
std::expected<std::pair<ReadOutcome, std::array<std::uint8_t, 32>>, std::string> read_key_file(const fs::path& path) {
  // O_NOFOLLOW makes open fail with ELOOP on a symbolic link, which is reported below as damage
  // rather than followed.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::pair{ReadOutcome::Missing, std::array<std::uint8_t, 32>{}};
    if (errno == ELOOP) return std::unexpected(damaged(path, "it is a symbolic link"));
    return std::unexpected("Cannot read the device key " + path.string() + ": " + errno_text(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected("Cannot read the device key " + path.string() + ": " + errno_text(errno));
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(damaged(path, "it is not a regular file"));
  // A key readable or writable by group or others is refused rather than tightened. The folder, by
  // contrast, is fixed in make_private_folder.
  if ((info.st_mode & 077) != 0) {
    return std::unexpected("The device key " + path.string() +
                           " can be read by other users; make it private (chmod 600) or move it away");
  }
  // Passes the expected file size as the bound. parse_file then rejects any text whose length is
  // not exactly kFileBytes.
  auto text = read_bounded(fd.get(), kFileBytes, static_cast<std::size_t>(info.st_size));
  if (!text) return std::unexpected("Cannot read the device key " + path.string() + ": " + errno_text(text.error()));
  auto seed = parse_file(*text);
  if (!seed) return std::unexpected(damaged(path, seed.error()));
  return std::pair{ReadOutcome::Read, *seed};
}

// Continues after short writes and EINTR. Any other error returns false and leaves errno for the
// caller to capture.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes a new key next to `path` and links it into place, so a reader never sees half a key
// and two processes starting at once agree on one: EEXIST when another placed one first.
std::expected<void, int> place_new_key(const fs::path& path, const std::array<std::uint8_t, 32>& seed) {
  std::array<std::uint8_t, 8> tag{};
  fill_random(tag);
  std::string name = ".device-key-";
  // Each of the 8 random bytes becomes one letter a–z; for example, 27 gives 'b'.
  for (std::uint8_t b : tag) name += static_cast<char>('a' + (b % 26));
  const fs::path temporary = path.parent_path() / (name + ".tmp");
  // O_EXCL fails instead of reusing a file that already has this name. Mode 0600 keeps the seed
  // private from the moment the file exists.
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return std::unexpected(errno);
  std::string text = file_text(seed);
  // The data is synced before the link, so the final name never points at contents that are not
  // yet on disk.
  const bool written = write_all(fd.get(), text) && ::fsync(fd.get()) == 0;
  // errno is saved before the wipe and close can change it. It is only reported when `written` is
  // false.
  const int write_error = errno;
  sodium_memzero(text.data(), text.size());
  const int close_error = fd.close_checked();
  if (!written || close_error != 0) {
    ::unlink(temporary.c_str());
    // A write or sync failure is reported in preference to a close failure.
    return std::unexpected(written ? close_error : write_error);
  }
  // link, unlike rename, fails with EEXIST when the path already exists. That is how a key placed
  // by a concurrent process is detected and kept.
  const int placed = ::link(temporary.c_str(), path.c_str());
  const int place_error = errno;
  ::unlink(temporary.c_str());
  if (placed != 0) return std::unexpected(place_error);
  // Makes the new name durable.
  if (UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.valid()) {
    (void)::fsync(dir.get());
  }
  return {};
}

// Creates the parent folders with default modes, then the key folder itself with 0700. A folder
// that already exists is accepted here and checked below.
std::expected<void, std::string> make_private_folder(const fs::path& folder) {
  std::error_code error;
  // The error is ignored on purpose: if the parents are still missing, mkdir below fails and
  // reports it.
  fs::create_directories(folder.parent_path(), error);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("Cannot create " + folder.string() + ": " + errno_text(errno));
  }
  struct stat info {};
  // lstat does not follow links, so a symbolic link in place of the folder is refused as not a
  // folder.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return std::unexpected("Cannot use " + folder.string() + " for the device key: it is not a folder");
  }
  // Loosened permissions are only tightened on a folder this user owns. A folder owned by another
  // user passes unchanged.
  if (info.st_uid == ::getuid() && (info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected("Cannot make " + folder.string() + " private: " + errno_text(errno));
  }
  return {};
}

}  // namespace

// Derives the public endpoint and the secret key from the seed. Failure is treated as impossible
// and ends the process.
DeviceIdentity DeviceIdentity::from_seed(const std::array<std::uint8_t, 32>& seed) {
  detail::ensure_sodium();
  DeviceIdentity identity;
  if (crypto_sign_seed_keypair(identity.endpoint_.bytes.data(), identity.secret_.data(), seed.data()) != 0) {
    fatal("Ed25519 key derivation from a seed never fails");
  }
  return identity;
}

DeviceIdentity DeviceIdentity::generate() {
  std::array<std::uint8_t, 32> seed{};
  fill_random(seed);
  DeviceIdentity identity = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return identity;
}

// The moved-from identity keeps its endpoint but has its secret zeroed, so only one object holds
// the secret afterwards.
DeviceIdentity::DeviceIdentity(DeviceIdentity&& other) noexcept : endpoint_(other.endpoint_), secret_(other.secret_) {
  sodium_memzero(other.secret_.data(), other.secret_.size());
}

DeviceIdentity& DeviceIdentity::operator=(DeviceIdentity&& other) noexcept {
  if (this != &other) {
    endpoint_ = other.endpoint_;
    secret_ = other.secret_;
    sodium_memzero(other.secret_.data(), other.secret_.size());
  }
  return *this;
}

DeviceIdentity::~DeviceIdentity() { sodium_memzero(secret_.data(), secret_.size()); }

// Signs the context bytes directly followed by the message bytes, with no separator.
// verify_signature rebuilds the same concatenation.
Signature DeviceIdentity::sign(std::string_view context, std::span<const std::uint8_t> message) const {
  std::vector<std::uint8_t> signed_bytes(context.begin(), context.end());
  signed_bytes.insert(signed_bytes.end(), message.begin(), message.end());
  Signature signature{};
  crypto_sign_detached(signature.data(), nullptr, signed_bytes.data(), signed_bytes.size(), secret_.data());
  return signature;
}

bool verify_signature(const EndpointId& signer, std::string_view context, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) {
  // A signature of the wrong length is refused before libsodium is touched.
  if (signature.size() != kSignatureBytes) return false;
  detail::ensure_sodium();
  std::vector<std::uint8_t> signed_bytes(context.begin(), context.end());
  signed_bytes.insert(signed_bytes.end(), message.begin(), message.end());
  return crypto_sign_verify_detached(signature.data(), signed_bytes.data(), signed_bytes.size(), signer.bytes.data()) ==
         0;
}

// Tries an absolute XDG_STATE_HOME, then an absolute HOME, then the password database; relative
// values are skipped. For example, HOME=/home/u gives /home/u/.local/state/kivo/device-key.
std::expected<fs::path, std::string> default_device_key_path() {
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
    return fs::path(xdg) / "kivo" / "device-key";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return fs::path(home) / ".local" / "state" / "kivo" / "device-key";
  }
  struct passwd entry {};
  struct passwd* found = nullptr;
  // If the passwd entry does not fit in this buffer, getpwuid_r fails and the function falls
  // through to the error.
  std::string buffer(16384, '\0');
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir) / ".local" / "state" / "kivo" / "device-key";
  }
  return std::unexpected(std::string("No place for the device key: neither XDG_STATE_HOME nor a home folder is set"));
}

// Only reads the key; a missing file is an error here, never a reason to create one.
std::expected<std::shared_ptr<const DeviceIdentity>, std::string> load_device_identity(const fs::path& path) {
  auto read = read_key_file(path);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->first == ReadOutcome::Missing) {
    return std::unexpected("This device has no key yet: " + path.string() + " does not exist");
  }
  auto identity = std::make_shared<const DeviceIdentity>(DeviceIdentity::from_seed(read->second));
  sodium_memzero(read->second.data(), read->second.size());
  return identity;
}

std::expected<std::shared_ptr<const DeviceIdentity>, std::string> load_or_create_device_identity(const fs::path& path) {
  // Two passes: if placing loses a race with EEXIST, the second pass reads the winner's key. A key
  // that vanishes again ends the loop with "keeps changing".
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto read = read_key_file(path);
    if (!read) return std::unexpected(std::move(read.error()));
    if (read->first == ReadOutcome::Read) {
      auto identity = std::make_shared<const DeviceIdentity>(DeviceIdentity::from_seed(read->second));
      sodium_memzero(read->second.data(), read->second.size());
      return identity;
    }
    // The folder is only prepared when a key has to be created, so reading an existing key never
    // changes folder permissions.
    if (auto folder = make_private_folder(path.parent_path()); !folder) return std::unexpected(folder.error());
    std::array<std::uint8_t, 32> seed{};
    fill_random(seed);
    auto placed = place_new_key(path, seed);
    if (placed) {
      auto identity = std::make_shared<const DeviceIdentity>(DeviceIdentity::from_seed(seed));
      sodium_memzero(seed.data(), seed.size());
      log_info("kivo::p2p", "made a new device key at " + path.string());
      return identity;
    }
    sodium_memzero(seed.data(), seed.size());
    // Another process made the key first: read theirs.
    if (placed.error() != EEXIST) {
      return std::unexpected("Cannot write the device key " + path.string() + ": " + errno_text(placed.error()));
    }
  }
  return std::unexpected("Cannot read the device key " + path.string() + ": it keeps changing");
}

// Goes through load_or_create_device_identity, so the first call on a device may create the key
// file.
std::expected<EndpointId, std::string> this_device_id() {
  auto path = default_device_key_path();
  if (!path) return std::unexpected(path.error());
  auto identity = load_or_create_device_identity(*path);
  if (!identity) return std::unexpected(identity.error());
  return (*identity)->endpoint();
}

}  // namespace kivo::p2p
