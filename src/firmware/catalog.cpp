/*
 * Keeps a folder tree of firmware images and fills it from imported files and from a release feed.
 * Import and FetchRelease both check the name first and then hand store a producer, which pushes
 * bytes into a Sink that writes, counts and hashes them in one pass. Store checks the result
 * before it renames the image into place and writes image.json last. List and Get take no lock:
 * they find an image through its image.json, so a version shows up only once that rename is done.
 * CheckFeed supplies the Release that FetchRelease downloads, and Verify hashes a stored file
 * again.
 */
#include "firmware/catalog.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "common/hex.hpp"
#include "common/json.hpp"
#include "common/strings.hpp"
#include "common/timefmt.hpp"
#include "firmware/feed.hpp"

namespace corvane::firmware {

namespace fs = std::filesystem;

namespace {

std::string errnoText(int e) {
  return std::strerror(e);
}

// A SHA-256 fed piece by piece.
class Hasher {
 public:
  // The context belongs to this object alone, which is why copying is deleted: two copies would
  // free the same context twice.
  Hasher() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void add(std::string_view b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  // Finalises the context, so it is called once, after the last add; OpenSSL allows no further
  // update or final without a new init.
  std::string hexDigest() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    return hexBytes(d, n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Builds disk errors from ErrStorage, which keeps them apart from refusals of a file; those go
// through plain fail.
template <typename... Args>
std::unexpected<Error> storageFail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(ErrStorage.retold(fmt::format(f, std::forward<Args>(args)...)));
}

// Twelve of the 64 digits are enough to compare two hashes by eye in an error message.
std::string shortHash(const std::string& h) {
  return h.size() > 12 ? h.substr(0, 12) : h;
}

// A file name the catalogue may create: its base name, nothing that climbs or hides.
bool validFileName(std::string_view n) {
  // A leading dot rules out "." and ".." as well as hidden files, and image.json is reserved for
  // the record kept beside the image. The limit of 200 leaves room for the 12 characters of
  // ".part-XXXXXX" that store appends, within the usual 255-byte limit on a file name.
  if (n.empty() || n.size() > 200 || n.front() == '.' || n == "image.json") return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    // The cast matters: isalnum on a negative char is undefined. Neither path separator is in the
    // accepted set.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
}

// The leading whole decimal number of a version part, or 0.
int64_t versionPart(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Longer than 64 bits: a bigger number than any that fits, with its sign.
    return !s.empty() && s.front() == '-' ? std::numeric_limits<int64_t>::min()
                                          : std::numeric_limits<int64_t>::max();
  }
  // Trailing text voids the whole part: "15" gives 15, but "15rc" gives 0, and so does an empty
  // part.
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return v;
}

// Missing parts stay 0, so "v2.5" becomes {2, 5, 0}.
std::array<int64_t, 3> parseVersion(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::array<int64_t, 3> out{0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    auto dot = i < 2 ? v.find('.') : std::string_view::npos;
    out[i] = versionPart(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

// Cuts after the last separator of either kind: "a/b\c.bin" gives "c.bin", and a name that ends in
// a separator gives an empty string.
std::string baseName(std::string_view name) {
  auto cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

// The ranges are spelled out so that the locale has no say. With no dot or separator accepted, a
// valid family is one plain path component, which Get and store rely on when they join it to the
// folder, and CheckFeed when it builds a URL.
bool validFamily(std::string_view s) {
  return !s.empty() && s.size() <= 100 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Nine digits at most per part, so a version that passes fits versionPart's 64-bit integer without
// clamping.
bool validVersion(std::string_view s) {
  static const std::regex re(R"(^\d{1,9}\.\d{1,9}\.\d{1,9}$)");
  return std::regex_match(s.begin(), s.end(), re);
}

std::optional<std::pair<std::string, std::string>> ParseFilename(std::string_view name) {
  // The first group is greedy, so it runs up to the last "_fw_v". The version's digits are not
  // limited in length here; store applies validVersion afterwards.
  static const std::regex re(R"(^(.+)_fw_v(\d+\.\d+\.\d+)\.bin$)");
  // Must be a named string: the match results point into it until both groups are copied out.
  const std::string base = baseName(name);
  std::smatch m;
  if (!std::regex_match(base, m, re)) return std::nullopt;
  return std::pair{m[1].str(), m[2].str()};
}

bool isFilesystemImage(std::string_view name) {
  const std::string b = toLower(baseName(name));
  return b.find("littlefs") != std::string::npos || b.find("spiffs") != std::string::npos ||
         b.find("_fs") != std::string::npos;
}

// Compares number by number, not as text: "2.10.0" is higher than "2.9.5", because 10 > 9 decides
// at the second part.
int CompareVersions(std::string_view a, std::string_view b) {
  auto x = parseVersion(a), y = parseVersion(b);
  for (int i = 0; i < 3; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

// The ordered JSON type keeps the keys in the order they are assigned, so moving a line here
// changes the output. Notes are left out when empty, and decodeImage reads a missing key back as
// empty.
nlohmann::ordered_json imageJSON(const Image& img) {
  nlohmann::ordered_json j;
  j["fw_base"] = img.FWBase;
  j["version"] = img.Version;
  j["file"] = img.File;
  j["size"] = img.Size;
  j["sha256"] = img.SHA256;
  if (!img.Notes.empty()) j["notes"] = img.Notes;
  j["imported"] = formatRFC3339(img.Imported);
  j["source"] = img.Source;
  return j;
}

std::string encodeImage(const Image& img) {
  // The replace handler swaps invalid UTF-8, which notes could hold, for the replacement
  // character; the default handler would throw.
  return imageJSON(img).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
         "\n";
}

Result<Image> decodeImage(std::string_view text) {
  auto j = decodeJSON(text);
  if (!j) return fail(j.error());
  // A missing required key, a wrong type or a document that is not an object all throw from the
  // JSON library; the catch below turns them into an error result, so List and Get can skip a
  // damaged record.
  try {
    Image img;
    img.FWBase = j->at("fw_base").get<std::string>();
    img.Version = j->at("version").get<std::string>();
    img.File = j->at("file").get<std::string>();
    img.Size = j->at("size").get<int64_t>();
    img.SHA256 = j->at("sha256").get<std::string>();
    img.Notes = j->value("notes", "");
    img.Source = j->value("source", "");
    // A record without an import time gets the first instant of year 1.
    auto t = parseRFC3339(j->value("imported", "0001-01-01T00:00:00Z"));
    if (!t) return fail(t.error());
    img.Imported = *t;
    return img;
  } catch (const nlohmann::json::exception& e) {
    return fail("{}", e.what());
  }
}

// Where store's bytes go: the temporary file and the hash, counted; it refuses to take
// more than one application slot.
class Catalog::Sink {
 public:
  Sink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  // False when the bytes could not be written or would make the image larger than a slot;
  // error() says which.
  bool write(std::string_view b) {
    // Checked before anything is written, so the file never grows past the slot. With 1638000
    // bytes held, a chunk of 500 would make 1638500 and is refused; a total of exactly 1638400
    // passes.
    if (size_ + int64_t(b.size()) > kSlotBytes) {
      // The refused chunk is still counted, so that the size in store's message is above the
      // limit.
      size_ += int64_t(b.size());
      tooLarge_ = true;
      return false;
    }
    hash_.add(b);
    size_ += int64_t(b.size());
    // write may take only part of the buffer, so the loop goes on with the rest; a call
    // interrupted by a signal is simply repeated.
    while (!b.empty()) {
      ssize_t n = ::write(fd_, b.data(), b.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        err_ = Error(fmt::format("write {}: {}", name_, errnoText(errno)));
        return false;
      }
      b.remove_prefix(size_t(n));
    }
    return true;
  }
  // The size when the producer knows it before sending (a known length, checked first).
  void announce(int64_t total) { announced_ = total; }
  [[nodiscard]] bool tooLarge() const { return tooLarge_; }
  // The larger of the two counts. If the sink stops a download at about 1.6 million bytes but the
  // server announced 8388608, the refusal names 8388608.
  [[nodiscard]] int64_t size() const { return announced_ > size_ ? announced_ : size_; }
  [[nodiscard]] const std::optional<Error>& error() const { return err_; }
  std::string digest() { return hash_.hexDigest(); }

 private:
  int fd_;
  std::string name_;
  Hasher hash_;
  int64_t size_ = 0;
  int64_t announced_ = 0;
  bool tooLarge_ = false;
  std::optional<Error> err_;
};

Result<std::unique_ptr<Catalog>> Catalog::Open(std::string dir, FeedOptions feed,
                                               const Clock& clock) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("make firmware folder {}: {}", dir, ec.message());
  // The constructor is private, so make_unique cannot reach it. The catalogue keeps a reference to
  // clock, which must outlive it.
  return std::unique_ptr<Catalog>(new Catalog(std::move(dir), std::move(feed), clock));
}

Result<std::vector<Image>> Catalog::List() const {
  std::vector<Image> out;
  std::error_code ec;
  // Two levels exactly: <family>/<version>/image.json.
  for (fs::directory_iterator fam(dir_, ec), end; !ec && fam != end; fam.increment(ec)) {
    if (!fam->is_directory()) continue;
    std::error_code ec2;
    for (fs::directory_iterator ver(fam->path(), ec2); !ec2 && ver != end; ver.increment(ec2)) {
      std::ifstream in(ver->path() / "image.json", std::ios::binary);
      // A stray file or a version folder without its image.json yet, such as one whose download is
      // still running, is passed over.
      if (!in) continue;
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto img = decodeImage(text);
      if (!img) continue;
      out.push_back(std::move(*img));
    }
  }
  std::sort(out.begin(), out.end(), [](const Image& a, const Image& b) {
    if (a.FWBase != b.FWBase) return a.FWBase < b.FWBase;
    // Greater than 0 puts the higher version first: 2.10.0 comes before 2.9.5.
    return CompareVersions(a.Version, b.Version) > 0;
  });
  return out;
}

std::optional<Image> Catalog::Get(const std::string& fwBase, const std::string& version) const {
  // Both parts become path components on the next line, so they are checked before the disk is
  // touched.
  if (!validFamily(fwBase) || !validVersion(version)) return std::nullopt;
  std::ifstream in(fs::path(dir_) / fwBase / version / "image.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto img = decodeImage(text);
  // The record must name the same family and version as the folder it lies in; a copied or renamed
  // folder is treated as not there.
  if (!img || img->FWBase != fwBase || img->Version != version) return std::nullopt;
  return *img;
}

std::string Catalog::PathOf(const Image& img) const {
  // File may have been read from image.json, so only its base name is used.
  return (fs::path(dir_) / img.FWBase / img.Version / baseName(img.File)).string();
}

// Returns the one mutex shared by all current stores of this family and version. The map holds
// weak pointers, so a mutex lives only as long as some caller keeps the returned pointer, and
// entries whose mutex is gone are swept out on each call.
std::shared_ptr<std::mutex> Catalog::lockFor(const std::string& fwBase,
                                             const std::string& version) {
  std::lock_guard lock(locksMu_);
  std::erase_if(locks_, [](const auto& e) { return e.second.expired(); });
  auto& w = locks_[fwBase + "/" + version];
  auto m = w.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    w = m;
  }
  return m;
}

// Checks the three names, takes the version's lock, fills a temporary file through produce, and
// only then decides whether to keep it. expect is the feed's announcement, or null for an import.
// With wait false, a busy version fails with ErrStoring at once.
Result<Image> Catalog::store(const std::string& fwBase, const std::string& version,
                             const std::string& fileName, const std::string& source,
                             const std::string& notes, const Producer& produce,
                             const Release* expect, bool wait) {
  if (!validFamily(fwBase))
    return fail("{} is not a build family (lower-case letters, digits and _ only)",
                quoteGo(fwBase));
  if (!validVersion(version))
    return fail("{} is not a version (three numbers, like 2.23.15)", quoteGo(version));
  if (!validFileName(fileName))
    return fail("{} is not a file name the catalogue can keep", quoteGo(fileName));

  // Declared before the lock so that it is destroyed after it: the mutex must still exist when the
  // lock lets go.
  auto mu = lockFor(fwBase, version);
  // A download may hold the version for as long as the feed takes; an import runs on the
  // API's small blocking pool and must not sit behind it.
  std::unique_lock lock(*mu, std::defer_lock);
  if (wait)
    lock.lock();
  else if (!lock.try_lock())
    return fail(ErrStoring);
  const fs::path famDir = fs::path(dir_) / fwBase;
  const fs::path folder = famDir / version;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return storageFail("make {}: {}", folder.string(), ec.message());
  ::chmod(famDir.c_str(), 0755);
  ::chmod(folder.c_str(), 0755);
  // Nothing left behind on a refusal: the temporary file, and the folders when empty.
  auto tidy = [&](const std::string& tmp) {
    if (!tmp.empty()) ::unlink(tmp.c_str());
    std::error_code ignored;
    // Innermost folder first, since the family folder can only be empty once the version folder is
    // gone. is_empty answers false on an error, so a folder that cannot be read is left alone.
    if (fs::is_empty(folder, ignored)) fs::remove(folder, ignored);
    if (fs::is_empty(famDir, ignored)) fs::remove(famDir, ignored);
  };

  // In the same folder as the final file, so the later rename stays within one filesystem and
  // replaces the name in one step.
  std::string tmpl = (folder / (fileName + ".part-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    // Saved before tidy, whose own system calls may overwrite errno.
    int e = errno;
    tidy("");
    return storageFail("create {}: {}", tmpl, errnoText(e));
  }
  // mkstemp creates the file readable by its owner only. The mask can be read only by setting it,
  // so it is put back at once; with a mask of 022 the file ends up as 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  Sink sink(fd, fileName);
  Result<> produced = produce(sink);
  int closeErr = 0;
  // The data is flushed before the rename gives it its final name. The first of the two errors is
  // the one reported.
  if (::fsync(fd) != 0) closeErr = errno;
  if (::close(fd) != 0 && closeErr == 0) closeErr = errno;
  // The sink's own refusals are looked at before produced, because a producer that the sink
  // stopped may still return success: Import ignores write's answer, and FetchRelease returns
  // normally when stopped.
  if (sink.tooLarge()) {
    tidy(tmpl);
    return fail(
        "{} is {} bytes, larger than one application slot ({}): this looks like a merged "
        "full-flash image, not an over-the-air one",
        fileName, sink.size(), kSlotBytes);
  }
  if (sink.error()) {
    tidy(tmpl);
    return std::unexpected(ErrStorage.retold(sink.error()->message()));
  }
  if (!produced) {
    tidy(tmpl);
    return fail(produced.error());
  }
  if (closeErr != 0) {
    tidy(tmpl);
    return storageFail("write {}: {}", fileName, errnoText(closeErr));
  }
  Image img;
  img.FWBase = fwBase;
  img.Version = version;
  img.File = fileName;
  img.Size = sink.size();
  img.SHA256 = sink.digest();
  img.Notes = notes;
  img.Imported = clock_.now();
  img.Source = source;
  if (img.Size == 0) {
    tidy(tmpl);
    return fail("{} is empty", fileName);
  }
  if (expect != nullptr) {
    // A size or hash the feed left out is not checked. If the feed says 1200000 and 1199000 bytes
    // were counted, the file is dropped before it gets its final name.
    if (expect->Size && *expect->Size != img.Size) {
      tidy(tmpl);
      return fail(
          "{} is {} bytes, but the feed says {}: the download is incomplete or not the "
          "announced file",
          fileName, img.Size, *expect->Size);
    }
    // Our digest is in lower case, so the feed's is lowered first and its letter case does not
    // matter.
    if (!expect->SHA256.empty() && toLower(expect->SHA256) != img.SHA256) {
      tidy(tmpl);
      return fail("{} has hash {}, but the feed says {}: the download is not the announced file",
                  fileName, shortHash(img.SHA256), shortHash(toLower(expect->SHA256)));
    }
  }
  if (::rename(tmpl.c_str(), (folder / fileName).c_str()) != 0) {
    int e = errno;
    tidy(tmpl);
    return storageFail("rename {}: {}", fileName, errnoText(e));
  }
  // image.json the same way: a reader never sees half of one.
  std::string metaTmp = (folder / "image.json.tmp-XXXXXX").string();
  int mfd = ::mkstemp(metaTmp.data());
  if (mfd < 0) return storageFail("write image.json: {}", errnoText(errno));
  ::fchmod(mfd, 0644);
  const std::string text = encodeImage(img);
  // A short write counts as a failure here; there is no loop as in the sink.
  bool ok = ::write(mfd, text.data(), text.size()) == ssize_t(text.size());
  // The call stands before "&& ok" on purpose: the file is synced and closed even when an earlier
  // step failed, so the descriptor does not leak.
  ok = ::fsync(mfd) == 0 && ok;
  ok = ::close(mfd) == 0 && ok;
  if (!ok || ::rename(metaTmp.c_str(), (folder / "image.json").c_str()) != 0) {
    int e = errno;
    ::unlink(metaTmp.c_str());
    return storageFail("write image.json: {}", errnoText(e));
  }
  return img;
}

Result<Image> Catalog::Import(std::string_view name, std::string_view content) {
  const std::string base = baseName(name);
  auto parsed = ParseFilename(base);
  if (!parsed)
    return fail(
        "cannot tell which build {} is for; expected a name like "
        "brisel_pixwell_octa_fw_v2.23.15.bin",
        quoteGo(base));
  // Needed besides the name pattern, because a name with "littlefs" in it can still end in a
  // proper "_fw_v1.0.0.bin".
  if (isFilesystemImage(base)) return fail("{} is a filesystem image, not firmware", quoteGo(base));
  return store(
      parsed->first, parsed->second, base, "import", "",
      [&](Sink& s) -> Result<> {
        // The answer of write is not needed: store asks the sink itself whether the bytes were too
        // many or failed to reach the disk.
        s.announce(int64_t(content.size()));
        s.write(content);
        return {};
      },
      nullptr, false);
}

// Reads 64 KiB at a time, so memory use does not depend on the image's size.
Result<> Catalog::Verify(const Image& img) const {
  std::ifstream in(PathOf(img), std::ios::binary);
  if (!in) return fail("open {}: {}", img.File, errnoText(errno));
  Hasher h;
  std::vector<char> buf(64 << 10);
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    // The last read usually comes up short and sets the stream's fail state, yet its bytes count.
    // 100000 bytes arrive as 65536 and then 34464, so gcount decides, not the stream.
    if (in.gcount() > 0) h.add(std::string_view(buf.data(), size_t(in.gcount())));
  }
  // Reaching the end also fails the stream; only bad() marks a real read error.
  if (in.bad()) return fail("read {}: {}", img.File, errnoText(errno));
  const std::string got = h.hexDigest();
  if (got != img.SHA256)
    return fail("{} is corrupt: hash {}, expected {}", img.File, shortHash(got),
                shortHash(img.SHA256));
  return {};
}

Result<Release> Catalog::CheckFeed(const Context& ctx, const std::string& fwBase) {
  if (!validFamily(fwBase)) return fail("{} is not a build family", quoteGo(fwBase));
  if (feed_.base.empty()) return fail("no firmware feed is set (firmware_feed)");
  const std::string url = feed_.base + "/firmware/" + fwBase + "-update.json";
  auto got = fetchText(ctx, feed_, url, kMaxFeedDocument);
  if (!got) return fail(got.error());
  if (got->status != 200) return fail("feed for {}: {}", fwBase, got->statusText);
  auto j = decodeJSON(got->body);
  if (!j) return fail(wrap(j.error(), "feed for {}", fwBase));
  if (!j->is_object()) return fail("feed for {}: not a JSON object", fwBase);
  Release r;
  // A key that is missing or not a string reads as empty, so a wrong type in an optional key does
  // not fail the check, while version and url are caught below.
  auto str = [&](const char* key) {
    auto it = j->find(key);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  r.Version = str("version");
  r.Notes = str("notes");
  r.URL = str("url");
  r.SHA256 = str("sha256");
  if (auto it = j->find("size"); it != j->end() && it->is_number_integer())
    r.Size = it->get<int64_t>();
  if (r.Version.empty() || r.URL.empty())
    return fail("feed for {} is missing a version or url", fwBase);
  if (!validVersion(r.Version))
    return fail("feed for {} announces version {}, which is not three numbers", fwBase,
                quoteGo(r.Version));
  return r;
}

std::vector<Result<Release>> Catalog::CheckFeeds(const Context& ctx,
                                                 const std::vector<std::string>& families) {
  std::vector<Result<Release>> out;
  std::optional<Error> unreachable;
  for (const auto& fam : families) {
    if (unreachable) {
      out.push_back(std::unexpected(*unreachable));
      continue;
    }
    out.push_back(CheckFeed(ctx, fam));
    // Only an unreachable server ends the asking. Another failure, such as an error status for one
    // family, stays in that family's slot and the next is still tried. The answers keep the order
    // of families, so a caller can pair them by index.
    if (!out.back() && is(out.back().error(), ErrFeedUnreachable)) unreachable = out.back().error();
  }
  return out;
}

// An image already in the catalogue is returned without any network use. Otherwise the file name
// is checked before the download, so a wrong image costs no transfer. The version kept is the one
// the feed announced, not one read from the file name.
Result<Image> Catalog::FetchRelease(const Context& ctx, const std::string& fwBase,
                                    const Release& r) {
  if (!validFamily(fwBase)) return fail("{} is not a build family", quoteGo(fwBase));
  if (!validVersion(r.Version))
    return fail("feed for {} announces version {}, which is not three numbers", fwBase,
                quoteGo(r.Version));
  if (auto have = Get(fwBase, r.Version)) return *have;
  auto where = checkDownloadURL(feed_, r.URL);
  if (!where) return fail("feed for {}: {}", fwBase, where.error().message());
  const std::string& name = *where;
  if (isFilesystemImage(name))
    return fail("feed for {} points at {}, which is a filesystem image, not firmware", fwBase,
                quoteGo(name));
  if (name.find("_fw") == std::string::npos)
    return fail(
        "feed for {} points at {}; an over-the-air image is named {}_fw.bin — a merged image "
        "cannot be flashed over the network",
        fwBase, quoteGo(name), fwBase);
  // The "_fw" right after the family tells apart boards whose names begin alike: for
  // brisel_pixwell, the file brisel_pixwell_octa_fw.bin is refused.
  if (!name.starts_with(fwBase + "_fw"))
    return fail(
        "feed for {} points at {}, which is the image for another board; flashing it would "
        "leave this device unreachable",
        fwBase, quoteGo(name));
  return store(
      fwBase, r.Version, name, "feed", r.Notes,
      [&](Sink& s) -> Result<> {
        auto got =
            fetchInto(ctx, feed_, r.URL, [&](std::string_view chunk) { return s.write(chunk); });
        if (!got) return fail(got.error());
        // Announced before the early return below, so that store can name the full size of an
        // image it stopped as too large.
        if (got->contentLength > 0) s.announce(got->contentLength);
        if (got->stopped) return {};  // store says why
        if (got->status != 200) return fail("download {}: {}", r.URL, got->statusText);
        return {};
      },
      &r, true);
}

}  // namespace corvane::firmware
