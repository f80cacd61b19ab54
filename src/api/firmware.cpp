/*
 * Reports the stored firmware images beside the versions the fleet runs, checks the feed for
 * releases and imports uploaded images. The catalogue is optional, and without it each handler
 * answers 501. A feed check runs as a job on feed_ while the requests wait in coroutines; requests
 * that overlap share one job through running_, which mu_ guards. The job belongs to no single
 * request, so it goes on when a client leaves, and Stop waits for it.
 */
#include "api/firmware.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <map>
#include <set>

#include "api/multipart.hpp"
#include "common/asio_wait.hpp"
#include "common/timefmt.hpp"
#include "device/registry.hpp"
#include "firmware/catalog.hpp"

namespace corvane::api {

using json = nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

constexpr const char* kNoCatalog = "firmware catalogue not configured";

// A file mapped read-only for as long as it lives: the form is read in place.
class Mapped {
 public:
  explicit Mapped(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    // mmap refuses a length of zero, so an empty file stays unmapped and view() gives an empty
    // text.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      // The mapping stays valid after the descriptor is closed, so only the destructor has
      // anything to release.
      void* p = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        data_ = p;
        size_ = size_t(st.st_size);
      }
    }
    ok_ = st.st_size == 0 || data_ != nullptr;
    ::close(fd);
  }
  ~Mapped() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  // A copy would unmap the same range a second time.
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] std::string_view view() const {
    return data_ == nullptr ? std::string_view()
                            : std::string_view(static_cast<char*>(data_), size_);
  }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
  bool ok_ = false;
};

}  // namespace

struct FirmwareAPI::Check {
  Context done;  // ended once result is set
  json result;
};

FirmwareAPI::~FirmwareAPI() {
  Stop();
}

// Joining matters because a posted job uses this object; the destructor calls this first, while
// the members the job needs are still alive.
void FirmwareAPI::Stop() {
  feed_.join();
}

void FirmwareAPI::Routes(Router& r) {
  r.blocking("GET", "/api/firmware", this, &FirmwareAPI::getFirmware);
  r.async("POST", "/api/firmware/check", this, &FirmwareAPI::checkFeed);
  r.upload("POST", "/api/firmware/import", this, &FirmwareAPI::importFirmware, kImportBody);
}

OJson buildStatus(const std::vector<firmware::Image>& images,
                  const std::vector<device::Device>& devices) {
  std::map<std::string, std::string> latest;
  for (const auto& i : images) {
    auto& l = latest[i.FWBase];
    // The lookup above creates an empty entry for a new family, so its first image is taken
    // without comparing against an empty version.
    if (l.empty() || firmware::CompareVersions(i.Version, l) > 0) l = i.Version;
  }
  struct Entry {
    int devices = 0;
    std::vector<std::string> versions;
    int outdated = 0;
  };
  std::map<std::string, Entry> byFamily;  // ordered by fw_base, byte-wise
  int unknown = 0;
  for (const auto& d : devices) {
    if (d.FWBase.empty()) {
      ++unknown;
      continue;
    }
    Entry& e = byFamily[d.FWBase];
    ++e.devices;
    if (std::find(e.versions.begin(), e.versions.end(), d.FW) == e.versions.end())
      e.versions.push_back(d.FW);
    if (auto it = latest.find(d.FWBase);
        it != latest.end() && firmware::CompareVersions(d.FW, it->second) < 0)
      ++e.outdated;
  }
  OJson out = OJson::array();
  for (auto& [fam, e] : byFamily) {
    std::stable_sort(e.versions.begin(), e.versions.end(), [](const auto& a, const auto& b) {
      return firmware::CompareVersions(a, b) > 0;
    });
    OJson j;
    j["fw_base"] = fam;
    j["devices"] = e.devices;
    j["versions"] = e.versions;
    if (auto it = latest.find(fam); it != latest.end()) j["latest"] = it->second;
    j["outdated"] = e.outdated;
    out.push_back(std::move(j));
  }
  // Devices without an FWBase belong to no entry, so their number rides on the first one; with no
  // families at all the list stays empty.
  if (unknown > 0 && !out.empty()) out[0]["unknown"] = unknown;
  return out;
}

HttpResponse FirmwareAPI::getFirmware(const HttpRequest&, const Params&) {
  if (cat_ == nullptr) return errorJSON(501, kNoCatalog);
  auto images = cat_->List();
  if (!images) return errorJSON(500, images.error().message());
  OJson view;
  // Set explicitly so that an empty catalogue gives [] and not null.
  view["images"] = OJson::array();
  for (const auto& i : *images) view["images"].push_back(firmware::imageJSON(i));
  view["builds"] = buildStatus(*images, env_.reg.List());
  return writeJSON(200, view);
}

// Results are matched to families by position, so CheckFeeds must return one per family in the
// order given. A failure is noted in that family's entry and the loop goes on to the next.
json FirmwareAPI::checkAll(const std::vector<std::string>& families) {
  json out = json::array();
  auto releases = cat_->CheckFeeds(env_.ctx, families);
  for (size_t k = 0; k < families.size(); ++k) {
    const std::string& fam = families[k];
    json e{{"fw_base", fam}, {"fetched", false}};
    const auto& rel = releases[k];
    if (!rel) {
      e["error"] = rel.error().message();
    } else {
      e["version"] = rel->Version;
      // A release already in the catalogue is not downloaded again: "fetched" stays false and no
      // "error" is set. When a download fails, the entry carries both "version" and "error".
      if (!cat_->Get(fam, rel->Version)) {
        auto img = cat_->FetchRelease(env_.ctx, fam, *rel);
        if (img)
          e["fetched"] = true;
        else
          e["error"] = img.error().message();
      }
    }
    if (e.contains("error"))
      env_.log.warn("firmware feed", {{"fw_base", fam}, {"err", e["error"].get<std::string>()}});
    out.push_back(std::move(e));
  }
  return out;
}

Task<HttpResponse> FirmwareAPI::checkFeed(const HttpRequest& r, const Params&) {
  if (cat_ == nullptr) co_return errorJSON(501, kNoCatalog);
  std::set<std::string> families;
  for (const auto& d : env_.reg.List())
    if (!d.FWBase.empty()) families.insert(d.FWBase);
  // Nothing to ask the feed about: an empty list, not an unreachable feed.
  if (families.empty()) co_return writeJSON(200, json::array());

  std::shared_ptr<Check> check;
  bool start = false;
  {
    // Held only to join or create the check, never while waiting. A request that joins gets the
    // result for the families the starter listed, even if the fleet has changed since.
    std::lock_guard lock(mu_);
    if (!running_) {
      running_ = std::make_shared<Check>();
      start = true;
    }
    check = running_;
  }
  if (start) {
    boost::asio::post(feed_, [this, check, list = std::vector(families.begin(), families.end())] {
      json result;
      try {
        result = checkAll(list);
      } catch (const std::exception& e) {
        env_.log.error("firmware feed check failed", {{"err", e.what()}});
        // Null marks a check that threw, since checkAll itself returns an array. Catching here
        // also lets the steps below run, without which running_ would stay set and the waiters
        // would not be woken.
        result = nullptr;
      }
      {
        std::lock_guard lock(mu_);
        // Cleared before the waiters are woken, so a request arriving from here on starts a new
        // check and does not join a finished one.
        if (running_ == check) running_.reset();
      }
      // The result must be in place before done ends: waiters read it without the lock as soon as
      // they see done.
      check->result = std::move(result);
      check->done.cancel();
    });
  }
  // Wait for the check or the client leaving, whichever comes first.
  Context either = r.ctx.child();
  // The child context ends with the request, and this registration ends it with the check too, so
  // one sleep serves both. The hour is no limit, as the loop sleeps again until either has ended.
  auto reg = check->done.onCancel([either] { either.cancel(); });
  while (!check->done.done() && !r.ctx.done()) co_await sleepFor(either, std::chrono::hours(1));
  // Tests the check and not the request, so a result that arrives just as the request ends is
  // still returned.
  if (!check->done.done()) co_return errorJSON(503, "the feed check did not finish");
  if (check->result.is_null()) co_return errorJSON(500, "internal error");
  co_return writeJSON(200, check->result);
}

HttpResponse FirmwareAPI::importFirmware(const HttpRequest& r, const Params&) {
  if (cat_ == nullptr) return errorJSON(501, kNoCatalog);
  if (r.bodyTooLarge) return errorJSON(400, "malformed body: http: request body too large");
  // Declared out here because body may point into the mapping, which has to last until the import
  // is done.
  std::optional<Mapped> mapped;
  std::string_view body = r.body;
  if (r.bodyFile) {
    mapped.emplace(*r.bodyFile);
    if (!mapped->ok()) return errorJSON(500, "could not read the uploaded file");
    body = mapped->view();
  }
  if (body.size() > kImportBody)
    return errorJSON(400, "malformed body: http: request body too large");
  auto boundary = formBoundary(r.header("Content-Type").value_or(""));
  if (!boundary) return errorJSON(400, boundary.error().message());
  auto parts = parseForm(body, *boundary);
  if (!parts) return errorJSON(400, parts.error().message());
  const FormPart* file = nullptr;
  // The first part called "file" that has a filename is taken; a plain text field of that name is
  // passed over.
  for (const auto& p : *parts)
    if (p.name == "file" && !p.filename.empty()) {
      file = &p;
      break;
    }
  if (file == nullptr) return errorJSON(400, "no file supplied");
  auto img = cat_->Import(file->filename, file->content);
  // Storage trouble is the server's (500) and ErrStoring a conflict (409); other errors are put
  // down to the upload (400).
  if (!img)
    return errorJSON(is(img.error(), firmware::ErrStorage)   ? 500
                     : is(img.error(), firmware::ErrStoring) ? 409
                                                             : 400,
                     img.error().message());
  env_.appendEvent(r.actor, device::kInfo, "", "firmware.imported",
                   fmt::format("{} {} imported ({} bytes)", img->FWBase, img->Version, img->Size));
  return writeJSON(200, firmware::imageJSON(*img));
}

}  // namespace corvane::api
