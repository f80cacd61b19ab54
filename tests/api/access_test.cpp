// Who may change the rig: readers, the operator signed in with a password, scripts with
// tokens, and this machine; the routes and their answers, over a real database and data
// directory, without sockets.
#include "api/access.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "api/server.hpp"
#include "common/json.hpp"
#include "device/registry.hpp"
#include "store/db.hpp"
#include "store/temp_dir.hpp"

namespace corvane::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The default peer of call(), so a test acts from another machine unless it passes a loopback
// address.
constexpr const char* kRemote = "10.9.0.2";
constexpr const char* kMAC = "E8:31:CD:00:00:01";
constexpr int kCheapHash = 4;  // scrypt's cost in tests: the rules, not the hash, are tested

class AccessTest : public ::testing::Test {
 protected:
  // The registry is built on the database and the clock, and the server on all three. One
  // discovery reply then gives the registry a device without a name, which the rename requests
  // need as their target.
  void SetUp() override {
    db_ = store::DB::Open(dir_.file("corvane.db")).value();
    reg_ = device::NewRegistry(*db_, clock_, Logger(LogLevel::Error)).value();
    srv_ = std::make_unique<Server>(*reg_, *db_, std::vector<discovery::Interface>{}, ":8420",
                                    Logger(LogLevel::Error), clock_);
    configure(true);
    discovery::Reply r;
    r.MAC = kMAC;
    r.ID = "SXK01";
    r.IP = "127.0.0.2";
    r.From = parseIPv4(r.IP).value();
    r.Fixture = "Kardel";
    r.ReceivedAt = clock_.now();
    reg_->Observe(r);
  }
  // Can be called again in the middle of a test: the trustLocal test uses it to switch the rule on
  // a running server.
  void configure(bool trustLocal) {
    srv_->access().Configure(
        Access::Options{.dataDir = dir_.path(), .trustLocal = trustLocal, .logN = kCheapHash});
  }

  // Hands the request straight to the server. The peer is plain text set by the test, so any
  // address can be played without a network.
  HttpResponse call(std::string method, std::string target, std::string body = "",
                    std::string peer = kRemote,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest r;
    r.method = std::move(method);
    EXPECT_TRUE(setTarget(r, target));
    r.body = std::move(body);
    r.peer = std::move(peer);
    r.headers = std::move(headers);
    return srv_->Handle(r);
  }
  static Json json(const HttpResponse& r) { return decodeJSON(r.content()).value(); }
  static std::string message(const HttpResponse& r) { return json(r)["error"]["message"]; }

  // The session cookie's value from a sign-in answer.
  static std::string sessionOf(const HttpResponse& r) {
    // From "corvane_session=abc; Path=/" this takes abc. With no semicolon after the value, find
    // gives npos and substr takes the rest of the header.
    auto set = r.header("Set-Cookie").value_or("");
    auto start = set.find("corvane_session=");
    if (start == std::string::npos) return "";
    start += std::string("corvane_session=").size();
    return set.substr(start, set.find(';', start) - start);
  }
  // The change most tests try: its status tells whether the caller counted as the operator. The
  // name goes into the JSON unescaped, so it must hold no quote or backslash.
  HttpResponse rename(const std::string& name,
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::string peer = kRemote) {
    return call("PATCH", fmt::format("/api/devices/{}", kMAC),
                fmt::format(R"({{"name":"{}"}})", name), std::move(peer), std::move(headers));
  }
  // Writes to the data directory behind the server's back instead of using a route, so the tests
  // that call it also show that a running server notices the change.
  void setPassword(const std::string& pw) {
    auto r = UpdateOperator(dir_.path(), [&](OperatorRecord& rec) -> Result<> {
      rec.password = HashPassword(pw, kCheapHash);
      return {};
    });
    ASSERT_TRUE(r) << r.error().message();
  }
  // The newest event of a kind, as GET /api/events shows it.
  Json lastEvent(const std::string& kind) {
    // Takes the first match, which relies on the route listing the newest event first. It asks as
    // another machine without credentials, since events are open to readers.
    for (const auto& e : json(call("GET", "/api/events?n=500")))
      if (e["kind"] == kind) return e;
    return Json();
  }

  // Members are destroyed from the last to the first: the server goes before the registry and
  // database it uses, and the directory goes after the database file in it is closed.
  corvane::testing::TempDir dir_;
  // Moves only through advance(), so hours of session life pass at once and a slow test run cannot
  // expire anything.
  ManualClock clock_{fromUnix(1'800'000'000)};
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<device::Registry> reg_;
  std::unique_ptr<Server> srv_;
};

TEST_F(AccessTest, AnotherMachineOnlyReads) {
  EXPECT_EQ(call("GET", "/api/devices").status, 200);
  EXPECT_EQ(call("HEAD", "/api/system").status, 200);
  EXPECT_EQ(call("GET", "/api/events").status, 200);
  const std::string dev = fmt::format("/api/devices/{}", kMAC);
  // Requests that change something, and two kinds of GET that show more than a reader may see: a
  // device backup and the token list.
  struct Case {
    const char* method;
    std::string target;
    const char* body;
  } cases[] = {
      {"PATCH", dev, R"({"name":"x"})"},
      {"DELETE", dev + "?force=1", ""},
      {"POST", "/api/ota", R"({"fw_base":"a","version":"1","macs":[]})"},
      {"POST", "/api/project/new", R"({"name":"x"})"},
      {"POST", "/api/system/pause", R"({"paused":true})"},
      {"POST", dev + "/proxy", ""},
      {"GET", dev + "/backup", ""},  // holds the device's secrets in clear
      {"POST", "/api/tokens", R"({"name":"x"})"},
      {"GET", "/api/tokens", ""},
  };
  for (const auto& c : cases) {
    auto res = call(c.method, c.target, c.body);
    // The OTA case names no devices and the proxy case has no body, yet both get the same 401 as
    // the rest: the answer comes from the access rule, not from a complaint about the request.
    EXPECT_EQ(res.status, 401) << c.method << " " << c.target;
    EXPECT_EQ(message(res), "sign in as the operator to change the rig") << c.target;
  }
  // Nothing changed.
  EXPECT_EQ(reg_->Get(kMAC)->Name, "");
  // The DELETE with force=1 was among the cases, so the device must still be there.
  EXPECT_TRUE(reg_->Get(kMAC).has_value());
  EXPECT_FALSE(srv_->systemInfo().value("paused", false));
}

TEST_F(AccessTest, ThisMachineIsTheOperatorUnlessTrustLocalIsOff) {
  auto res = rename("Truss left", {}, "127.0.0.1");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(lastEvent("device.renamed")["actor"], "local");
  // The IPv6 loopback address, and below it the IPv4 one in the mapped form that a dual-stack
  // socket reports; both must count as this machine.
  EXPECT_EQ(rename("Truss right", {}, "::1").status, 200);
  EXPECT_EQ(rename("Truss mid", {}, "::ffff:127.0.0.1").status, 200);

  configure(false);
  EXPECT_EQ(rename("Truss 4", {}, "127.0.0.1").status, 401);
  auto session = json(call("GET", "/api/session", "", "127.0.0.1"));
  EXPECT_EQ(session, Json::parse(R"({"operator":false,"local":false,"password_set":false})"));
}

TEST_F(AccessTest, SignInWithThePassword) {
  // No password yet: nobody from another machine can become the operator.
  auto none = call("POST", "/api/session", R"({"password":"x"})");
  // 409 and not 401, because no password could succeed while none is set.
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(message(none), "no operator password is set on this manager");

  setPassword("gaffer tape");  // as `corvane passwd` would, while the manager runs
  auto wrong = call("POST", "/api/session", R"({"password":"duct tape"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(message(wrong), "wrong password");
  EXPECT_FALSE(wrong.header("Set-Cookie"));

  auto ok = call("POST", "/api/session", R"({"password":"gaffer tape"})");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(json(ok), Json::parse(R"({"operator":true})"));
  const auto cookie = ok.header("Set-Cookie").value_or("");
  EXPECT_THAT(cookie, HasSubstr("HttpOnly"));
  EXPECT_THAT(cookie, HasSubstr("SameSite=Strict"));
  EXPECT_THAT(cookie, HasSubstr("Path=/"));
  const std::string session = sessionOf(ok);
  EXPECT_EQ(session.size(), 64u);  // 256 random bits
  const std::pair<std::string, std::string> withCookie{"Cookie", "corvane_session=" + session};

  // The cookie alone makes this caller the operator; its address is the one refused in the first
  // test.
  EXPECT_EQ(rename("Truss left", {withCookie}).status, 200);
  EXPECT_EQ(reg_->Get(kMAC)->Name, "Truss left");
  auto ev = lastEvent("device.renamed");
  EXPECT_EQ(ev["actor"], fmt::format("operator from {}", kRemote));
  EXPECT_EQ(lastEvent("session.signed_in")["actor"], fmt::format("operator from {}", kRemote));
  EXPECT_EQ(json(call("GET", "/api/session", "", kRemote, {withCookie})),
            Json::parse(R"({"operator":true,"local":false,"password_set":true})"));

  // Twelve hours without use end the session; use keeps it alive.
  clock_.advance(11h);
  EXPECT_EQ(rename("a", {withCookie}).status, 200);
  clock_.advance(11h);
  // This is 22 hours after the sign-in, beyond twelve in all. It passes only because the rename at
  // 11 hours started the count again.
  EXPECT_EQ(rename("b", {withCookie}).status, 200);
  clock_.advance(12h + 1s);
  // Twelve hours and one second after the last use, just past the limit.
  EXPECT_EQ(rename("c", {withCookie}).status, 401);

  // Signing out ends it at once.
  auto again = sessionOf(call("POST", "/api/session", R"({"password":"gaffer tape"})"));
  const std::pair<std::string, std::string> second{"Cookie", "corvane_session=" + again};
  EXPECT_EQ(call("DELETE", "/api/session", "", kRemote, {second}).status, 200);
  // The client still sends the cookie, so the session must have ended on the server and not merely
  // in the browser.
  EXPECT_EQ(rename("d", {second}).status, 401);
}

TEST_F(AccessTest, ChangingOrRemovingThePasswordEndsEverySession) {
  setPassword("one");
  auto s = sessionOf(call("POST", "/api/session", R"({"password":"one"})"));
  const std::pair<std::string, std::string> c{"Cookie", "corvane_session=" + s};
  EXPECT_EQ(rename("a", {c}).status, 200);
  // Set again from this machine's page: the old sessions end.
  auto set = call("PUT", "/api/session/password", R"({"password":"two"})", "127.0.0.1");
  EXPECT_EQ(set.status, 200);
  // The cookie was valid two requests earlier and its twelve hours have not run out; only the new
  // password can have ended it.
  EXPECT_EQ(rename("b", {c}).status, 401);
  // Only this machine sets it, even signed in.
  auto s2 = sessionOf(call("POST", "/api/session", R"({"password":"two"})"));
  const std::pair<std::string, std::string> c2{"Cookie", "corvane_session=" + s2};
  // 403 and not 401: the caller is known to be the operator, but this route is closed to other
  // machines.
  EXPECT_EQ(call("PUT", "/api/session/password", R"({"password":"x"})", kRemote, {c2}).status, 403);
  // Removed by `corvane passwd -remove` while the manager runs.
  ASSERT_TRUE(UpdateOperator(dir_.path(), [](OperatorRecord& r) -> Result<> {
    // An empty hash is the state of having no password, which is why the sign-in below gets 409
    // again instead of 401.
    r.password.clear();
    return {};
  }));
  EXPECT_EQ(rename("c", {c2}).status, 401);
  EXPECT_EQ(call("POST", "/api/session", R"({"password":"two"})").status, 409);
}

TEST_F(AccessTest, FailedSignInsAreLimitedPerAddressAndSummarised) {
  setPassword("right");
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(call("POST", "/api/session", R"({"password":"wrong"})").status, 401) << i;
  // The sixth try has the right password and is still refused: after five failures the limit holds
  // whatever is sent.
  auto limited = call("POST", "/api/session", R"({"password":"right"})");
  EXPECT_EQ(limited.status, 429);
  // A missing header reads as 0 and fails the lower bound below, where std::stoi would throw on an
  // empty string.
  auto retry = std::stoi(limited.header("Retry-After").value_or("0"));
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 60);
  // Another address is not held back by this one.
  EXPECT_EQ(call("POST", "/api/session", R"({"password":"right"})", "10.9.0.3").status, 200);
  // One summary so far for the first address, not one line per try.
  int notes = 0;
  for (const auto& e : json(call("GET", "/api/events?n=500")))
    if (e["kind"] == "session.failed") ++notes;
  EXPECT_EQ(notes, 1);
  // One second more than the longest wait that Retry-After was allowed to name, so the address
  // must be free again.
  clock_.advance(61s);
  EXPECT_EQ(call("POST", "/api/session", R"({"password":"right"})").status, 200);
}

TEST_F(AccessTest, TokensActAsTheOperatorUntilRevoked) {
  auto made = call("POST", "/api/tokens", R"({"name":"show-control"})", "127.0.0.1");
  ASSERT_EQ(made.status, 200);
  const std::string token = json(made)["token"];
  const std::string id = json(made)["id"];
  const std::pair<std::string, std::string> bearer{"Authorization", "Bearer " + token};
  EXPECT_EQ(lastEvent("token.created")["actor"], "local");

  EXPECT_EQ(rename("From the desk", {bearer}).status, 200);
  // Events carry the token's name, so changes made by different scripts can be told apart.
  EXPECT_EQ(lastEvent("device.renamed")["actor"], "token show-control");
  // Listed without the token itself, with its last use.
  auto list = json(call("GET", "/api/tokens", "", kRemote, {bearer}));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["name"], "show-control");
  // The secret appears only in the answer that created it; afterwards the id is what identifies
  // the token, as in the DELETE below.
  EXPECT_FALSE(list[0].contains("token"));
  // The rename above used the token, so the year 1 date must be gone.
  EXPECT_NE(list[0]["last_used"], "0001-01-01T00:00:00Z");

  EXPECT_EQ(rename("x", {{"Authorization", "Bearer cvt_not-a-token"}}).status, 401);
  EXPECT_EQ(call("DELETE", "/api/tokens/" + id, "", "127.0.0.1").status, 200);
  EXPECT_EQ(rename("y", {bearer}).status, 401);
  // A revoked token's id is unknown from then on, so a second revocation finds nothing.
  EXPECT_EQ(call("DELETE", "/api/tokens/" + id, "", "127.0.0.1").status, 404);
}

TEST_F(AccessTest, TheFileHoldsNoSecretInClearAndOnlyItsOwnerReadsIt) {
  setPassword("gaffer tape");
  // Puts a second kind of secret into the file, so that both the password and a token are looked
  // for below.
  auto made = call("POST", "/api/tokens", R"({"name":"ci"})", "127.0.0.1");
  const std::string token = json(made)["token"];
  const std::string path = dir_.path() + "/operator.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also holds the file type, so it is masked down to the permission bits; 0600 lets the
  // owner read and write and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), Not(HasSubstr("gaffer")));
  EXPECT_THAT(text.str(), Not(HasSubstr(token)));
  // Shows that the password's record really is in the file: the two checks above would also pass
  // on an empty one.
  EXPECT_THAT(text.str(), HasSubstr("scrypt$"));
}

TEST(Passwords, HashAndCheck) {
  const auto h = HashPassword("stage left", kCheapHash);
  EXPECT_TRUE(CheckPassword(h, "stage left"));
  EXPECT_FALSE(CheckPassword(h, "stage right"));
  // The same password gives a different text each time, so stored hashes cannot be compared as
  // strings; CheckPassword has to work from the salt kept in the hash.
  EXPECT_NE(HashPassword("stage left", kCheapHash), h);  // salted
  // Stored texts that are empty, cut short, without the marker, with unreadable fields or with a
  // cost of 99 where kCheapHash puts 4. Each must count as a wrong password.
  for (const char* bad : {"", "scrypt$", "plain", "scrypt$4$8$1$!!$!!", "scrypt$99$8$1$AAAA$AAAA"})
    EXPECT_FALSE(CheckPassword(bad, "stage left")) << bad;
}

}  // namespace
}  // namespace corvane::api
