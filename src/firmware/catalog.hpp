// The firmware catalogue: over-the-air images, one per build family and version, in a
// folder of the data directory, each kept with its size and SHA-256 and verified against
// them again before it is sent to a device.
//
// Images come in two ways: a file the user imports, or the newest release the maker's feed
// announces for a build family (fetched over HTTPS from the feed's own host). Nothing but
// a genuine over-the-air image of the right board is kept: filesystem images, merged
// full-flash images (larger than one application slot) and another board's image are
// refused, and nothing is ever written or read outside the catalogue's folder.
//
// Layout: <dir>/<fw_base>/<version>/<file> and image.json beside it. A store writes a
// temporary file of its own and renames it into place; stores of one family and version
// are serialised, so image.json always describes the file beside it.
//
// Thread-safety: every method may be called from any thread. CheckFeed and FetchRelease
// block on the network (at most 120 s per request): never call them on an I/O thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace corvane::firmware {

// A failure of the disk (a folder, a write, a rename), as opposed to a refused file.
inline const Error ErrStorage = Error::sentinel("the firmware catalogue could not be written");
// An import of a family and version that a feed download is storing right now: the import
// answers at once instead of waiting for the download.
inline const Error ErrStoring = Error::sentinel("that version is being stored");
// No connection to the feed's server could be made (it refused, or did not answer within the
// connect time-out): asking it about another family now would fail the same way.
inline const Error ErrFeedUnreachable = Error::sentinel("the firmware feed cannot be reached");

// One application slot of the current partition layout: an over-the-air image is never
// larger. A merged full-flash image always is.
inline constexpr int64_t kSlotBytes = 1638400;
// The most of a feed document that is read.
inline constexpr size_t kMaxFeedDocument = 1 << 20;

struct Image {
  std::string FWBase;
  std::string Version;
  std::string File;
  int64_t Size = 0;
  std::string SHA256;  // 64 lower-case hex digits
  std::string Notes;
  Time Imported;
  std::string Source;  // "import" or "feed"

  friend bool operator==(const Image&, const Image&) = default;
};

// What the feed announces as the newest release of a build family. sha256 and size are
// optional: when the feed gives them, a download must match them.
struct Release {
  std::string Version;
  std::string Notes;
  std::string URL;
  std::string SHA256;
  std::optional<int64_t> Size;
};

// Where the maker's feed is and how it is reached.
struct FeedOptions {
  std::string base;    // https://host[:port][/prefix], no trailing "/"
  std::string caFile;  // an extra PEM bundle to trust besides the system's, or empty
  std::chrono::seconds timeout{120};
  std::chrono::seconds connectTimeout{10};
};

class Catalog {
 public:
  // Makes dir (and its parents) when missing.
  static Result<std::unique_ptr<Catalog>> Open(std::string dir, FeedOptions feed,
                                               const Clock& clock);

  // Every image, by family byte-wise, newest version first within one; a damaged
  // image.json is skipped.
  [[nodiscard]] Result<std::vector<Image>> List() const;
  [[nodiscard]] std::optional<Image> Get(const std::string& fwBase,
                                         const std::string& version) const;

  // Stores content under the family and version its file name gives. name keeps only its
  // base name (split on "/" and "\"). Refuses names that give no family and version, a
  // filesystem image, an empty file and one larger than an application slot; and fails
  // with ErrStoring, without waiting, while that version is being stored.
  Result<Image> Import(std::string_view name, std::string_view content);

  // The feed's newest release of a family. ctx ends the request early (the server
  // stopping).
  Result<Release> CheckFeed(const Context& ctx, const std::string& fwBase);
  // CheckFeed of each family in turn, one answer per family. Once the server cannot be
  // reached, the families left get that error without another try: a feed that drops
  // packets costs one connect time-out per check, not one per family.
  std::vector<Result<Release>> CheckFeeds(const Context& ctx,
                                          const std::vector<std::string>& families);
  // The release's image from the catalogue, downloaded first when it is not there.
  Result<Image> FetchRelease(const Context& ctx, const std::string& fwBase, const Release& r);

  // Hashes the stored file again and compares.
  [[nodiscard]] Result<> Verify(const Image& img) const;

  // The stored file of img.
  [[nodiscard]] std::string PathOf(const Image& img) const;
  [[nodiscard]] const std::string& dir() const { return dir_; }
  // Where the maker's server is, as this catalogue reaches it.
  [[nodiscard]] const FeedOptions& feed() const { return feed_; }

 private:
  Catalog(std::string dir, FeedOptions feed, const Clock& clock)
      : dir_(std::move(dir)), feed_(std::move(feed)), clock_(clock) {}

  // Writes one image: produce hands its bytes to the sink it is given (a false answer
  // from the sink stops it); kept under <family>/<version>/<fileName>, image.json last.
  class Sink;
  using Producer = std::function<Result<>(Sink&)>;
  Result<Image> store(const std::string& fwBase, const std::string& version,
                      const std::string& fileName, const std::string& source,
                      const std::string& notes, const Producer& produce, const Release* expect,
                      bool wait);
  std::shared_ptr<std::mutex> lockFor(const std::string& fwBase, const std::string& version);

  const std::string dir_;
  const FeedOptions feed_;
  const Clock& clock_;
  std::mutex locksMu_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;  // by "family/version"
};

// The build family and version a file name gives (<family>_fw_v<a.b.c>.bin, the last
// "_fw_v" when there are two), from its base name.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> ParseFilename(
    std::string_view name);
[[nodiscard]] bool isFilesystemImage(std::string_view name);
// -1, 0 or 1 as a is lower than, equal to or higher than b ("v" prefix dropped; a part
// that is not a number counts as 0).
[[nodiscard]] int CompareVersions(std::string_view a, std::string_view b);
// A name may be a folder of the catalogue: lower-case letters, digits and "_".
[[nodiscard]] bool validFamily(std::string_view s);
// Three dot-separated decimal numbers.
[[nodiscard]] bool validVersion(std::string_view s);
// The base name of a path that may use either separator.
[[nodiscard]] std::string baseName(std::string_view name);

// The image as the API shows it (image.json's keys and order).
[[nodiscard]] nlohmann::ordered_json imageJSON(const Image& img);
// image.json's text, and back.
[[nodiscard]] std::string encodeImage(const Image& img);
[[nodiscard]] Result<Image> decodeImage(std::string_view text);

}  // namespace corvane::firmware
