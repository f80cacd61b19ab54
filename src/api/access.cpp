/*
 * Keeps the operator password and the script tokens as hashes in one JSON file and decides for
 * each request whether it may act as the operator. ReadOperator and UpdateOperator handle the
 * file, while Access keeps the last record in memory and compares a stat stamp to learn when to
 * read again. SignIn checks the password and stores a random session, which Decide later finds by
 * the hash of the cookie. The private helpers refresh, adopt and update need mu_ held by their
 * caller; mu_ is not recursive, so they must not lock it themselves.
 */
#include "api/access.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/file_lock.hpp"
#include "common/hex.hpp"
#include "common/json.hpp"
#include "common/strings.hpp"
#include "common/timefmt.hpp"

namespace corvane::api {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kScryptR = 8;
constexpr int kScryptP = 1;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
constexpr size_t kSecretBytes = 32;  // sessions and tokens: 256 random bits
constexpr size_t kMostFailureAddrs = 4096;
constexpr size_t kMostSessions = 1024;

std::string randomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), int(b.size())) != 1) throw std::runtime_error("no random bytes");
  return hexBytes(b.data(), b.size());
}

std::string sha256Hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return hexBytes(d, sizeof d);
}

std::string base64(const unsigned char* p, size_t n) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock adds:
  // 16 salt bytes need 4 * 6 + 1 = 25, and the returned length keeps 24.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, int(n));
  out.resize(size_t(len));
  return out;
}

std::optional<std::vector<unsigned char>> unbase64(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(s.size() / 4 * 3);
  int len =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
  if (len < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes of output: 24 characters decode to 18 bytes, and
  // a final == brings that down to the 16 of the salt.
  size_t pad = s.ends_with("==") ? 2 : s.ends_with('=') ? 1 : 0;
  out.resize(size_t(len) - pad);
  return out;
}

bool scrypt(std::string_view password, const std::vector<unsigned char>& salt, int logN, int r,
            int p, unsigned char* out, size_t outLen) {
  // CheckPassword passes on the numbers it finds in a stored hash, so they are bounded here; the
  // bounds also keep the shift and the products below within 64 bits.
  if (logN < 1 || logN > 22 || r < 1 || r > 32 || p < 1 || p > 16) return false;
  const uint64_t n = uint64_t{1} << logN;
  // scrypt needs 128 * r * N bytes; OpenSSL refuses more than maxmem.
  const uint64_t maxmem = 128 * uint64_t(r) * n * uint64_t(p) + (16u << 20);
  return EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), n, uint64_t(r),
                        uint64_t(p), maxmem, out, outLen) == 1;
}

nlohmann::json toJSON(const OperatorRecord& rec) {
  nlohmann::json toks = nlohmann::json::array();
  for (const auto& t : rec.tokens)
    toks.push_back({{"id", t.id},
                    {"name", t.name},
                    {"sha256", t.hash},
                    {"created", formatRFC3339(t.created)},
                    {"last_used", formatRFC3339(t.lastUsed)}});
  return {{"password", rec.password}, {"tokens", toks}};
}

Result<OperatorRecord> fromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return fail(Error("not a JSON object"));
  OperatorRecord rec;
  if (auto it = j.find("password"); it != j.end() && it->is_string())
    rec.password = it->get<std::string>();
  if (auto it = j.find("tokens"); it != j.end() && it->is_array()) {
    for (const auto& t : *it) {
      if (!t.is_object()) continue;
      TokenRecord tr;
      tr.id = t.value("id", "");
      tr.name = t.value("name", "");
      tr.hash = t.value("sha256", "");
      if (auto c = parseRFC3339(t.value("created", ""))) tr.created = *c;
      if (auto u = parseRFC3339(t.value("last_used", ""))) tr.lastUsed = *u;
      // Decide compares 64 bytes of each stored hash, so a record with a hash of another length
      // must not get into the list. Entries skipped here are gone from the file after the next
      // update.
      if (!tr.id.empty() && tr.hash.size() == 64) rec.tokens.push_back(std::move(tr));
    }
  }
  return rec;
}

std::string filePath(const std::string& dir) {
  return (fs::path(dir) / kOperatorFile).string();
}

Result<> writeFile(const std::string& dir, const OperatorRecord& rec) {
  const std::string path = filePath(dir);
  // The temporary file sits in the same directory, so the rename below stays on one file system
  // and replaces the old file in a single step: readers meet the old text or the new.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail(Error(fmt::format("write {}: {}", path, std::strerror(errno))));
  const std::string text = toJSON(rec).dump(2) + "\n";
  bool ok = ::fchmod(fd, 0600) == 0;
  // The service reads the file as the data directory's owner (the account corvane); root
  // running `corvane passwd` hands the file to that owner.
  struct stat dst {};
  if (ok && ::geteuid() == 0 && ::stat(dir.c_str(), &dst) == 0 && dst.st_uid != 0)
    ok = ::fchown(fd, dst.st_uid, dst.st_gid) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0)
      ok = false;
    else
      done += size_t(n);
  }
  if (ok) ok = ::fsync(fd) == 0;
  // close may change errno, so the cause is kept first. Below, err belongs to the steps before
  // close and errno to the rename.
  const int err = errno;
  ::close(fd);
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = ok ? errno : err;
    ::unlink(tmp.c_str());
    return fail(Error(fmt::format("write {}: {}", path, std::strerror(e))));
  }
  return {};
}

}  // namespace

Result<OperatorRecord> ReadOperator(const std::string& dataDir) {
  const std::string path = filePath(dataDir);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    // No file is the normal state before the first password or token. Other failures stay errors,
    // or UpdateOperator would take them for an empty record and write over the file.
    if (errno == ENOENT) return OperatorRecord{};
    return fail(Error(fmt::format("read {}: {}", path, std::strerror(errno))));
  }
  std::string text;
  std::array<char, 4096> buf;
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) text.append(buf.data(), n);
  std::fclose(f);
  auto doc = decodeJSON(text);
  if (!doc) return fail(wrap(doc.error(), "read {}", path));
  auto rec = fromJSON(*doc);
  if (!rec) return fail(wrap(rec.error(), "read {}", path));
  return rec;
}

Result<OperatorRecord> UpdateOperator(const std::string& dataDir,
                                      const std::function<Result<>(OperatorRecord&)>& change) {
  const std::string lockPath = (fs::path(dataDir) / "operator.lock").string();
  Result<FileLock> lock = fail(ErrLockHeld);
  // The other writer (the manager or `corvane passwd`) holds it for a few milliseconds.
  for (int i = 0; i < 100; ++i) {
    lock = FileLock::Take(lockPath);
    // Only a held lock is worth another try. 100 tries with 20 ms after each give up after about
    // two seconds.
    if (lock || !is(lock.error(), ErrLockHeld)) break;
    std::this_thread::sleep_for(20ms);
  }
  if (!lock) return fail(wrap(lock.error(), "lock {}", lockPath));
  auto rec = ReadOperator(dataDir);
  if (!rec) return rec;
  // A failing change returns before the write and leaves the file as it was; RevokeToken relies on
  // this for an unknown id.
  if (auto r = change(*rec); !r) return fail(r.error());
  if (auto w = writeFile(dataDir, *rec); !w) return fail(w.error());
  return rec;
}

std::string HashPassword(std::string_view password, int logN) {
  std::vector<unsigned char> salt(kSaltBytes);
  if (RAND_bytes(salt.data(), int(salt.size())) != 1) throw std::runtime_error("no random bytes");
  std::array<unsigned char, kHashBytes> out{};
  if (!scrypt(password, salt, logN, kScryptR, kScryptP, out.data(), out.size()))
    throw std::runtime_error("scrypt failed");
  // Neither the numbers nor base64 contain a $, so CheckPassword can split the text into exactly
  // six parts. The cost travels with the hash, so hashes made with different costs work side by
  // side.
  return fmt::format("scrypt${}${}${}${}${}", logN, kScryptR, kScryptP,
                     base64(salt.data(), salt.size()), base64(out.data(), out.size()));
}

bool CheckPassword(std::string_view stored, std::string_view password) {
  auto parts = split(stored, '$');
  if (parts.size() != 6 || parts[0] != "scrypt") return false;
  int logN = 0, r = 0, p = 0;
  try {
    logN = std::stoi(parts[1]);
    r = std::stoi(parts[2]);
    p = std::stoi(parts[3]);
  } catch (const std::exception&) {
    return false;
  }
  auto salt = unbase64(parts[4]);
  auto want = unbase64(parts[5]);
  // The stored hash's length decides how many bytes are derived. An empty one is refused because
  // comparing zero bytes would match any password.
  if (!salt || !want || want->empty() || want->size() > 64) return false;
  std::vector<unsigned char> got(want->size());
  if (!scrypt(password, *salt, logN, r, p, got.data(), got.size())) return false;
  return CRYPTO_memcmp(got.data(), want->data(), got.size()) == 0;
}

bool loopbackPeer(std::string_view addr) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(addr), ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a.is_loopback();
}

Access::Access(Options opts, const Clock& clock, Logger log)
    : opts_(std::move(opts)), clock_(clock), log_(std::move(log)) {}

void Access::Configure(Options opts) {
  std::lock_guard lock(mu_);
  opts_ = std::move(opts);
  loaded_ = false;
  sessions_.clear();
  tokenUse_.clear();
  rec_ = {};
}

void Access::refresh() {
  if (opts_.dataDir.empty()) return;
  // Keeps its default, exists false, when there is no file; a missing file thus has a stamp of its
  // own and is not looked for again by ReadOperator each time.
  FileStamp now;
  struct stat st {};
  if (::stat(filePath(opts_.dataDir).c_str(), &st) == 0) {
    now = {uint64_t(st.st_ino), uint64_t(st.st_size),
           int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, true};
  }
  if (loaded_ && now == stamp_) return;
  auto rec = ReadOperator(opts_.dataDir);
  if (!rec) {
    // A file that cannot be read grants nothing: no password, no tokens.
    log_.error("operator credentials", {{"err", rec.error()}});
    rec = OperatorRecord{};
  }
  // The stamp was taken before the read. If the file is replaced in between, the older stamp makes
  // the next refresh read again; one taken afterwards could hide the change. It is kept after a
  // failed read too, so the error is logged once for each state of the file.
  stamp_ = now;
  loaded_ = true;
  adopt(std::move(*rec));
}

void Access::adopt(OperatorRecord rec) {
  // Compares the stored hashes, and each has a fresh salt, so setting the same password again ends
  // the sessions too. A change to the tokens alone keeps them.
  if (rec.password != rec_.password) sessions_.clear();
  rec_ = std::move(rec);
}

// Needs mu_ held. change runs under both mu_ and the file lock, so it must not call a public
// method of Access that locks.
Result<> Access::update(const std::function<Result<>(OperatorRecord&)>& change) {
  if (opts_.dataDir.empty()) return fail(Error("this manager keeps no operator credentials"));
  auto rec = UpdateOperator(opts_.dataDir, [&](OperatorRecord& r) -> Result<> {
    // Last uses noted in memory go into the file with this write.
    for (auto& t : r.tokens)
      if (auto it = tokenUse_.find(t.id); it != tokenUse_.end() && it->second > t.lastUsed)
        t.lastUsed = it->second;
    return change(r);
  });
  if (!rec) return fail(rec.error());
  tokenUse_.clear();
  adopt(std::move(*rec));
  loaded_ = false;  // the next refresh takes the new file's stamp
  refresh();
  return {};
}

// Tries the token, then the session cookie, then the local rule, and the first match names the
// actor. A trusted loopback request with a valid token is therefore named after the token, with
// local set as well.
Caller Access::Decide(const HttpRequest& r) {
  Caller c;
  const bool inProcess = r.peer.empty();
  const std::string peer = inProcess ? "this process" : r.peer;
  const Time now = clock_.now();
  std::lock_guard lock(mu_);
  if (auto auth = r.header("Authorization"); auth && startsWith(*auth, "Bearer ")) {
    refresh();
    const std::string h = sha256Hex(trim(std::string_view(*auth).substr(7)));
    for (const auto& t : rec_.tokens) {
      if (CRYPTO_memcmp(t.hash.data(), h.data(), h.size()) == 0 && t.hash.size() == h.size()) {
        // Noted in memory only, which saves a file write per request; update stores it along with
        // its next change.
        tokenUse_[t.id] = now;
        c.operatorRights = true;
        c.actor = "token " + t.name;
        break;
      }
    }
  }
  if (!c.operatorRights) {
    if (auto cookie = r.cookie(kSessionCookie); cookie && !cookie->empty()) {
      refresh();
      if (auto it = sessions_.find(sha256Hex(*cookie)); it != sessions_.end()) {
        // Each accepted request moves lastUsed, so only idle time counts. With twelve hours, a
        // session last used at 08:00 is still good at 20:00 exactly and ends after that.
        if (now - it->second.lastUsed > opts_.sessionIdle) {
          sessions_.erase(it);
        } else {
          it->second.lastUsed = now;
          c.operatorRights = true;
          c.actor = "operator from " + peer;
        }
      }
    }
  }
  c.local = opts_.trustLocal && (inProcess || loopbackPeer(r.peer));
  if (c.local && !c.operatorRights) {
    c.operatorRights = true;
    c.actor = "local";
  }
  return c;
}

// Runs in two locked parts with the hash between them. Other threads may change the maps and the
// record meanwhile, so the second part looks everything up again.
Access::SignInResult Access::SignIn(const std::string& peer, std::string_view password) {
  SignInResult res;
  const Time now = clock_.now();
  std::string stored;
  {
    std::lock_guard lock(mu_);
    refresh();
    if (rec_.password.empty()) {
      res.outcome = SignInOutcome::kNoPassword;
      return res;
    }
    auto& f = failures_[peer];
    while (!f.recent.empty() && now - f.recent.front() >= 1min) f.recent.pop_front();
    if (int(f.recent.size()) >= opts_.failuresPerMinute) {
      res.outcome = SignInOutcome::kLimited;
      // The wait lasts until the oldest failure leaves the window. With five allowed and failures
      // at 0, 10, 20, 30 and 40 s, an attempt at 45 s is told 15 s.
      auto wait = std::chrono::ceil<std::chrono::seconds>(f.recent.front() + 1min - now);
      res.retryAfter = std::max(wait, std::chrono::seconds(1));
      return res;
    }
    stored = rec_.password;
  }
  // The slow hash runs without the lock, so other requests are decided meanwhile.
  const bool right = CheckPassword(stored, password);
  std::lock_guard lock(mu_);
  // If the password changed during the hash, adopt has already ended the sessions. A match with
  // the old one must not open a new session, so it ends as kWrong.
  if (right && rec_.password == stored) {
    if (sessions_.size() >= kMostSessions) {
      // The least recently used session goes first.
      auto oldest = sessions_.begin();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
        if (it->second.lastUsed < oldest->second.lastUsed) oldest = it;
      sessions_.erase(oldest);
    }
    res.session = randomHex(kSecretBytes);
    sessions_[sha256Hex(res.session)] = Session{peer, now};
    res.outcome = SignInOutcome::kOk;
    return res;
  }
  res.outcome = SignInOutcome::kWrong;
  if (failures_.size() > kMostFailureAddrs) {
    std::erase_if(failures_, [&](const auto& kv) {
      return kv.second.recent.empty() || now - kv.second.recent.back() >= 1min;
    });
  }
  auto& f = failures_[peer];
  f.recent.push_back(now);
  ++f.unreported;
  // The first failure is reported at once and later ones are counted until a minute has passed:
  // failures at 0, 10, 20 and 65 s give a note for 1 and then one for 3.
  if (isZero(f.reported) || now - f.reported >= 1min) {
    res.failureNote = fmt::format("{} failed sign-in{} from {}", f.unreported,
                                  f.unreported == 1 ? "" : "s", peer);
    log_.warn("sign-in failed", {{"addr", peer}, {"failures", f.unreported}});
    f.reported = now;
    f.unreported = 0;
  }
  return res;
}

bool Access::SignOut(const HttpRequest& r) {
  auto cookie = r.cookie(kSessionCookie);
  if (!cookie) return false;
  std::lock_guard lock(mu_);
  return sessions_.erase(sha256Hex(*cookie)) > 0;
}

bool Access::PasswordSet() {
  std::lock_guard lock(mu_);
  refresh();
  return !rec_.password.empty();
}

Result<> Access::SetPassword(std::string_view password) {
  if (password.empty()) return fail(Error("the password is empty"));
  // Hashed before mu_ is taken, so the scrypt run does not hold up Decide.
  std::string hashed = HashPassword(password, opts_.logN);
  std::lock_guard lock(mu_);
  return update([&](OperatorRecord& r) -> Result<> {
    r.password = hashed;
    return {};
  });
}

Result<> Access::RemovePassword() {
  std::lock_guard lock(mu_);
  return update([](OperatorRecord& r) -> Result<> {
    r.password.clear();
    return {};
  });
}

Result<Access::NewToken> Access::CreateToken(std::string name) {
  NewToken nt;
  // Four characters and 64 hex digits, 68 in all. Decide hashes everything after "Bearer ", so the
  // stored hash has to cover the prefix too.
  nt.token = "cvt_" + randomHex(kSecretBytes);
  nt.record = TokenRecord{.id = randomHex(4),
                          .name = std::move(name),
                          .hash = sha256Hex(nt.token),
                          .created = clock_.now(),
                          .lastUsed = {}};
  std::lock_guard lock(mu_);
  auto r = update([&](OperatorRecord& rec) -> Result<> {
    rec.tokens.push_back(nt.record);
    return {};
  });
  if (!r) return fail(r.error());
  return nt;
}

Result<std::vector<TokenRecord>> Access::Tokens() {
  std::lock_guard lock(mu_);
  refresh();
  // Works on a copy: the listing shows the newer times, while tokenUse_ keeps them for the next
  // write.
  auto out = rec_.tokens;
  for (auto& t : out)
    if (auto it = tokenUse_.find(t.id); it != tokenUse_.end() && it->second > t.lastUsed)
      t.lastUsed = it->second;
  return out;
}

Result<TokenRecord> Access::RevokeToken(std::string_view id) {
  std::lock_guard lock(mu_);
  std::optional<TokenRecord> gone;
  // Searches the list just read under the file lock and not rec_, so a token that another process
  // has added can be revoked as well.
  auto r = update([&](OperatorRecord& rec) -> Result<> {
    auto it = std::find_if(rec.tokens.begin(), rec.tokens.end(),
                           [&](const TokenRecord& t) { return t.id == id; });
    if (it == rec.tokens.end()) return fail(ErrNoSuchToken);
    // Copied before erase invalidates the iterator. update succeeds only if this line ran, so gone
    // holds a value at the return.
    gone = *it;
    rec.tokens.erase(it);
    return {};
  });
  if (!r) return fail(r.error());
  return *gone;
}

}  // namespace corvane::api
