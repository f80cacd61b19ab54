/*
 * Answers the requests that sign the operator in and out, set or remove the operator password, and
 * list, create and revoke tokens. Handlers check the request's shape and turn Access's results
 * into HTTP answers, while sessions, the password and tokens live in Access, shared by reference.
 * Changes are put in the event log only after Access reports success; a failed sign-in is logged
 * when Access supplies a note for it. The session value travels only in a cookie, a new token only
 * in the answer that creates it.
 */
#include "api/session.hpp"

#include <nlohmann/json.hpp>

#include "common/strings.hpp"
#include "common/timefmt.hpp"
#include "device/device.hpp"

namespace corvane::api {

using nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

// Both limits count bytes, as std::string::size() does, so non-ASCII text reaches them in fewer
// characters: a password of 1024 bytes passes, one of 1025 is refused.
constexpr size_t kMostPassword = 1024;
constexpr size_t kMostTokenName = 64;

// Clearing works by sending the same name and Path with Max-Age=0, which makes the browser drop
// its copy; a different Path would leave the old cookie in place. Without Max-Age the cookie lasts
// for the browser session. HttpOnly hides it from page scripts.
std::string sessionCookie(const std::string& value, bool clear) {
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict{}", kSessionCookie, value,
                     clear ? "; Max-Age=0" : "");
}

// The password of a body {"password": "..."}, or the answer to send instead.
std::expected<std::string, HttpResponse> passwordOf(const HttpRequest& r) {
  auto body = decodeBody(r, kSmallBody);
  if (!body) return std::unexpected(body.error());
  // The type is tested before get<std::string>(), which throws on a number or null.
  if (!body->is_object() || !body->contains("password") || !(*body)["password"].is_string())
    return std::unexpected(errorJSON(400, "malformed body: expected {\"password\": \"...\"}"));
  auto pw = (*body)["password"].get<std::string>();
  if (pw.empty()) return std::unexpected(errorJSON(400, "the password is empty"));
  if (pw.size() > kMostPassword) return std::unexpected(errorJSON(400, "the password is too long"));
  return pw;
}

// An empty peer counts as local; signIn and signOut name such a caller "this process".
bool fromThisMachine(const HttpRequest& r) {
  return r.peer.empty() || loopbackPeer(r.peer);
}

// Carries no token value, so a listing cannot reveal one.
OJson tokenJSON(const TokenRecord& t) {
  return OJson{{"id", t.id},
               {"name", t.name},
               {"created", formatRFC3339(t.created)},
               {"last_used", formatRFC3339(t.lastUsed)}};
}

}  // namespace

// needs() qualifies the route added just before it, so each call must stay directly below its
// route. Signing out is open to anyone, so a browser whose session has already ended can still
// have its cookie cleared.
void SessionAPI::Routes(Router& r) {
  r.blocking("POST", "/api/session", this, &SessionAPI::signIn, kSmallBody);
  r.needs(Needs::kAnyone);
  r.blocking("GET", "/api/session", this, &SessionAPI::getSession);
  r.blocking("DELETE", "/api/session", this, &SessionAPI::signOut);
  r.needs(Needs::kAnyone);
  r.blocking("PUT", "/api/session/password", this, &SessionAPI::setPassword, kSmallBody);
  r.blocking("DELETE", "/api/session/password", this, &SessionAPI::removePassword);
  r.blocking("GET", "/api/tokens", this, &SessionAPI::listTokens);
  r.needs(Needs::kOperator);
  r.blocking("POST", "/api/tokens", this, &SessionAPI::createToken, kSmallBody);
  r.blocking("DELETE", "/api/tokens/{id}", this, &SessionAPI::revokeToken);
}

HttpResponse SessionAPI::signIn(const HttpRequest& r, const Params&) {
  auto pw = passwordOf(r);
  if (!pw) return pw.error();
  const std::string peer = r.peer.empty() ? "this process" : r.peer;
  auto res = access_.SignIn(peer, *pw);
  // Logged before the switch, because every outcome but kOk returns from inside it.
  if (!res.failureNote.empty())
    env_.appendEvent("", device::kWarn, "", "session.failed", res.failureNote);
  switch (res.outcome) {
    case Access::SignInOutcome::kNoPassword:
      return errorJSON(409, "no operator password is set on this manager");
    case Access::SignInOutcome::kLimited: {
      HttpResponse out = errorJSON(429, "too many failed sign-ins: try again in a minute");
      // A bare number in Retry-After is read as seconds, so retryAfter must count seconds.
      out.set("Retry-After", std::to_string(res.retryAfter.count()));
      return out;
    }
    case Access::SignInOutcome::kWrong:
      return errorJSON(401, "wrong password");
    case Access::SignInOutcome::kOk:
      break;
  }
  const std::string who = "operator from " + peer;
  env_.appendEvent(who, device::kInfo, "", "session.signed_in",
                   fmt::format("the operator signed in from {}", peer));
  HttpResponse out = writeJSON(200, OJson{{"operator", true}});
  out.set("Set-Cookie", sessionCookie(res.session, false));
  return out;
}

// Reports rights instead of demanding them: a caller without them gets 200 with "operator" false.
HttpResponse SessionAPI::getSession(const HttpRequest& r, const Params&) {
  Caller c = access_.Decide(r);
  return writeJSON(200, OJson{{"operator", c.operatorRights},
                              {"local", c.local},
                              {"password_set", access_.PasswordSet()}});
}

HttpResponse SessionAPI::signOut(const HttpRequest& r, const Params&) {
  // Only a sign-out that Access confirms is logged, but the cookie is cleared either way, so
  // repeating the request still answers 200.
  if (access_.SignOut(r)) {
    const std::string peer = r.peer.empty() ? "this process" : r.peer;
    env_.appendEvent("operator from " + peer, device::kInfo, "", "session.signed_out",
                     fmt::format("the operator signed out from {}", peer));
  }
  HttpResponse out = writeJSON(200, OJson{{"operator", false}});
  out.set("Set-Cookie", sessionCookie("", true));
  return out;
}

HttpResponse SessionAPI::setPassword(const HttpRequest& r, const Params&) {
  // This comes on top of the route's own access check: an operator signed in from another machine
  // still gets 403, before the body is parsed.
  if (!fromThisMachine(r))
    return errorJSON(403, "the operator password is set on the manager's own machine");
  auto pw = passwordOf(r);
  if (!pw) return pw.error();
  if (auto res = access_.SetPassword(*pw); !res) return errorJSON(500, res.error().message());
  env_.appendEvent(r.actor, device::kInfo, "", "operator.password_set",
                   "the operator password was set; every session ended");
  return writeJSON(200, OJson{{"password_set", true}});
}

HttpResponse SessionAPI::removePassword(const HttpRequest& r, const Params&) {
  if (!fromThisMachine(r))
    return errorJSON(403, "the operator password is set on the manager's own machine");
  if (auto res = access_.RemovePassword(); !res) return errorJSON(500, res.error().message());
  env_.appendEvent(r.actor, device::kWarn, "", "operator.password_removed",
                   "the operator password was removed; every session ended");
  return writeJSON(200, OJson{{"password_set", false}});
}

HttpResponse SessionAPI::listTokens(const HttpRequest&, const Params&) {
  auto tokens = access_.Tokens();
  if (!tokens) return errorJSON(500, tokens.error().message());
  // Starts as an array so that no tokens gives []; a default OJson would be written as null.
  OJson out = OJson::array();
  for (const auto& t : *tokens) out.push_back(tokenJSON(t));
  return writeJSON(200, out);
}

HttpResponse SessionAPI::createToken(const HttpRequest& r, const Params&) {
  auto body = decodeBody(r, kSmallBody);
  if (!body) return body.error();
  if (!body->is_object() || !body->contains("name") || !(*body)["name"].is_string())
    return errorJSON(400, "malformed body: expected {\"name\": \"...\"}");
  std::string name((*body)["name"].get<std::string>());
  if (name.empty()) return errorJSON(400, "a token needs a name");
  if (name.size() > kMostTokenName) return errorJSON(400, "the token's name is too long");
  // unsigned char matters: the first byte of "é" in UTF-8, 0xC3, is 195 and passes, but as a
  // signed char it would be -61, below 0x20, and the name would be refused.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return errorJSON(400, "the token's name holds a control character");
  auto made = access_.CreateToken(name);
  if (!made) return errorJSON(500, made.error().message());
  // The event names the token and its id, never its value.
  env_.appendEvent(r.actor, device::kInfo, "", "token.created",
                   fmt::format("token {} ({}) created", quoteGo(name), made->record.id));
  return writeJSON(200, OJson{{"id", made->record.id}, {"name", name}, {"token", made->token}});
}

HttpResponse SessionAPI::revokeToken(const HttpRequest& r, const Params& p) {
  // Success yields the revoked token's record, which lets the event give its name after it is
  // gone. An unknown id is told apart from other failures, 404 against 500.
  auto gone = access_.RevokeToken(p.id);
  if (!gone) {
    if (is(gone.error(), ErrNoSuchToken)) return errorJSON(404, "no such token");
    return errorJSON(500, gone.error().message());
  }
  env_.appendEvent(r.actor, device::kWarn, "", "token.revoked",
                   fmt::format("token {} ({}) revoked", quoteGo(gone->name), gone->id));
  return writeJSON(200, OJson{{"ok", true}});
}

}  // namespace corvane::api
