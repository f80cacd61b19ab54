// Who may change the rig.
//
// Every client may read (the fleet, the stream, the patch, the log); changing anything needs
// the operator. A request acts as the operator when it carries a live session cookie
// (corvane_session, from signing in with the operator password), a script's token
// (Authorization: Bearer ...), or comes from this machine (a loopback peer) while the
// setting trust_local is on. Everything else is a reader.
//
// The credentials live in <data>/operator.json, mode 0600: the password only as an scrypt
// hash, the tokens only as SHA-256 hashes (a token is 256 random bits, so a fast hash is
// enough). `corvane passwd` writes the same file; a running manager notices a changed file
// at the next request that carries credentials or signs in, and a changed password ends
// every session. Sessions live in memory only: a restart signs everyone out.
//
// Thread-safety: every member of Access takes its one mutex; Decide runs on the HTTP
// server's I/O thread (a stat of the file, a map lookup), SignIn on the blocking pool (the
// scrypt hash takes about 0.1 s and 32 MiB by design).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/http.hpp"
#include "common/log.hpp"

namespace corvane::api {

inline constexpr const char* kSessionCookie = "corvane_session";
inline constexpr const char* kOperatorFile = "operator.json";

struct TokenRecord {
  std::string id;    // 8 hex digits, for listing and revoking
  std::string name;  // the operator's label, "ci", "show-control"
  std::string hash;  // SHA-256 of the token, hex
  Time created;
  Time lastUsed;  // never used: the zero time
};

struct OperatorRecord {
  // "scrypt$<log2 N>$<r>$<p>$<salt base64>$<hash base64>"; empty: no password is set.
  std::string password;
  std::vector<TokenRecord> tokens;
};

// The operator file of a data directory: a missing file is an empty record.
[[nodiscard]] Result<OperatorRecord> ReadOperator(const std::string& dataDir);
// Reads the file, lets change edit it and writes it back (through a temporary file renamed
// into place, mode 0600, owned by the data directory's owner when run as root), all under
// a lock on "operator.lock" so the manager and `corvane passwd` never overwrite each other.
[[nodiscard]] Result<OperatorRecord> UpdateOperator(
    const std::string& dataDir, const std::function<Result<>(OperatorRecord&)>& change);

// An scrypt hash of password in the stored form, with a fresh random salt. logN 15 (32 MiB,
// about 0.1 s) unless a test asks for less.
[[nodiscard]] std::string HashPassword(std::string_view password, int logN = 15);
// Whether password matches a stored hash; false for anything malformed.
[[nodiscard]] bool CheckPassword(std::string_view stored, std::string_view password);

// What a request may do and who it is, for the event log.
struct Caller {
  bool operatorRights = false;
  bool local = false;  // from this machine and trusted as such
  // "local", "operator from <address>", "token <name>"; empty for a reader.
  std::string actor;
};

// Whether addr (as the HTTP server reports a peer) is a loopback address.
[[nodiscard]] bool loopbackPeer(std::string_view addr);

class Access {
 public:
  struct Options {
    std::string dataDir;  // empty: no password and no tokens, ever
    bool trustLocal = true;
    std::chrono::seconds sessionIdle = std::chrono::hours(12);
    int failuresPerMinute = 5;
    int logN = 15;  // scrypt cost of passwords set through the API
  };
  Access(Options opts, const Clock& clock, Logger log);
  // Takes new options (the daemon's data directory and trust_local); sessions end.
  void Configure(Options opts);

  // Who the request is. A request without a peer comes from inside this process (tests,
  // the manager's own calls) and counts as local.
  [[nodiscard]] Caller Decide(const HttpRequest& r);

  enum class SignInOutcome { kOk, kWrong, kNoPassword, kLimited };
  struct SignInResult {
    SignInOutcome outcome = SignInOutcome::kWrong;
    std::string session;                 // kOk: the cookie's value
    std::chrono::seconds retryAfter{0};  // kLimited
    // A line for the event log summarising failed sign-ins from one address, at most one
    // a minute per address; empty when there is nothing to record now.
    std::string failureNote;
  };
  [[nodiscard]] SignInResult SignIn(const std::string& peer, std::string_view password);
  // Ends the session the request carries, if any; true when there was one.
  bool SignOut(const HttpRequest& r);

  [[nodiscard]] bool PasswordSet();
  // Sets or removes the password; either ends every session.
  [[nodiscard]] Result<> SetPassword(std::string_view password);
  [[nodiscard]] Result<> RemovePassword();

  struct NewToken {
    TokenRecord record;
    std::string token;  // shown once, never stored
  };
  [[nodiscard]] Result<NewToken> CreateToken(std::string name);
  [[nodiscard]] Result<std::vector<TokenRecord>> Tokens();
  // The revoked token's record; ErrNoSuchToken when none has that id.
  [[nodiscard]] Result<TokenRecord> RevokeToken(std::string_view id);

  [[nodiscard]] bool trustLocal() const { return opts_.trustLocal; }

 private:
  struct Session {
    std::string peer;
    Time lastUsed;
  };
  struct Failures {
    std::deque<Time> recent;  // within the last minute
    Time reported;            // when a note was last made
    int unreported = 0;
  };
  struct FileStamp {
    uint64_t ino = 0, size = 0;
    int64_t mtimeNs = 0;
    bool exists = false;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };

  // Reads the file again when it changed; a changed password ends every session. Holds mu_.
  void refresh();
  void adopt(OperatorRecord rec);  // holds mu_
  [[nodiscard]] Result<> update(const std::function<Result<>(OperatorRecord&)>& change);

  Options opts_;
  const Clock& clock_;
  Logger log_;
  std::mutex mu_;
  FileStamp stamp_;
  bool loaded_ = false;
  OperatorRecord rec_;
  std::map<std::string, Time> tokenUse_;      // by token id: last use not yet stored
  std::map<std::string, Session> sessions_;   // by the SHA-256 of the cookie
  std::map<std::string, Failures> failures_;  // by peer address
};

inline const Error ErrNoSuchToken = Error::sentinel("no such token");

}  // namespace corvane::api
