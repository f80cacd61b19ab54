// Starts the real lumisim and talks to it over loopback like the manager does: discovery
// probes to 4210 with replies on 4211, the device HTTP API on port 80 of each device, and
// the Art-Net source on 6454. Binds privileged and fixed ports, so it runs only inside the
// private network namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Closes a descriptor when it goes out of scope.
struct Fd {
  // -1 stands for no descriptor, which the destructor leaves alone.
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  // The source is set to -1, so the descriptor has one owner and is closed once.
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  // Swapping hands the old descriptor to the source object, which closes it when it is destroyed.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Takes a dotted IPv4 address, not a host name; the port is given in host byte order and converted
// here.
sockaddr_in endpoint(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// Reads what is available on fd until the deadline or end of file.
std::string readUntil(int fd, Clock::time_point deadline, const std::string& stopAt = "") {
  std::string out;
  char buf[4096];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The deadline can pass between the loop test and the subtraction. The clamp to 0 matters
    // because poll takes a negative timeout as waiting forever.
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The whole text is searched, not just the last chunk, so a marker split over two reads is
    // still found. Text after the marker may be returned with it.
    if (!stopAt.empty() && out.find(stopAt) != std::string::npos) break;
  }
  return out;
}

// The emulator as a child process, stopped with SIGTERM at the end of the test.
class Lumisim {
 public:
  // Starts the program with its standard output and standard error on two pipes. The arguments are
  // taken by value because execv wants writable char pointers, which point into these strings. If
  // the program cannot be started the child ends with status 127, which stop() then returns.
  explicit Lumisim(std::vector<std::string> args) {
    int out[2], err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char*> argv{const_cast<char*>(LUMISIM_BIN)};
      for (auto& a : args) argv.push_back(a.data());
      // execv finds the end of the list by this null pointer.
      argv.push_back(nullptr);
      ::execv(LUMISIM_BIN, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent has closed its write ends by now. Otherwise reading would not reach end of file
    // when the child exits, and stop() would sit out its full time limit.
    out_ = Fd(out[0]);
    err_ = Fd(err[0]);
    ::fcntl(err_.fd, F_SETFL, O_NONBLOCK);
  }

  // Does nothing after stop(), since a process that has been waited for no longer owns its pid.
  // Waiting here frees the fixed ports before the next test starts its own emulator.
  ~Lumisim() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Waits for the banner's last line, after which every device is listening.
  std::string waitReady() {
    // On a timeout the incomplete banner is returned, so a test that depends on it should look at
    // the text.
    banner_ = readUntil(out_.fd, Clock::now() + 20s, "Ctrl-C to stop.\n");
    return banner_;
  }

  // Stops the program; returns its exit status and the rest of its standard output.
  std::pair<int, std::string> stop(int sig = SIGTERM) {
    // With 0 no signal is sent, for a program that is expected to end on its own.
    if (sig != 0) ::kill(pid_, sig);
    // Reading to end of file comes before waitpid, so a child with much left to print cannot block
    // on a full pipe while the parent waits for it.
    std::string rest = readUntil(out_.fd, Clock::now() + 20s);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    // -1 means the program was ended by a signal instead of exiting.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, rest};
  }

  // Takes the text out of the pipe, so a second call returns only what was written since. While
  // the program runs this lasts the full 200ms; after its exit it stops at end of file.
  std::string stderrText() { return readUntil(err_.fd, Clock::now() + 200ms); }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  Fd out_, err_;
  std::string banner_;
};

// doc is null when the datagram was not valid JSON.
struct Reply {
  std::string from;  // source address and port
  Json doc;
};

// Sends the probe from 127.0.0.1:4211, the manager's reply port, and collects the replies
// that arrive within the window.
std::vector<Reply> probe(const std::string& to, std::chrono::milliseconds window = 700ms,
                         const std::string& payload = "S_DISCOVER") {
  Fd s(::socket(AF_INET, SOCK_DGRAM, 0));
  // Sending to a broadcast address is refused by the system unless SO_BROADCAST is set on the
  // socket.
  int on = 1;
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(s.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  auto local = endpoint("127.0.0.1", 4211);
  EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << errno;
  auto dst = endpoint(to, 4210);
  EXPECT_EQ(::sendto(s.fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&dst),
                     sizeof dst),
            static_cast<ssize_t>(payload.size()))
      << errno;
  std::vector<Reply> replies;
  // The window is always used up, even after a reply, so that a reply too many is noticed as well.
  // A check for exactly one reply therefore also shows that the other devices kept silent.
  auto deadline = Clock::now() + window;
  char buf[2048];
  while (Clock::now() < deadline) {
    pollfd p{s.fd, POLLIN, 0};
    // Waiting in steps of 50ms lets the loop look at the deadline again; it can overrun by about
    // one step.
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_in src{};
    socklen_t len = sizeof src;
    ssize_t n = ::recvfrom(s.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
    if (n <= 0) continue;
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &src.sin_addr, ip, sizeof ip);
    // A datagram has no terminating zero, so the length has to come from recvfrom.
    auto doc = decodeJSON(std::string_view(buf, static_cast<size_t>(n)));
    EXPECT_TRUE(doc) << std::string(buf, static_cast<size_t>(n));
    replies.push_back(
        {std::string(ip) + ":" + std::to_string(ntohs(src.sin_port)), doc ? *doc : Json()});
  }
  return replies;
}

struct HttpAnswer {
  int status = 0;  // 0: no connection
  std::string headers;
  std::string body;
};

// Sends one request on a connection of its own and reads until the device closes it. Status 0 also
// comes back for an answer that breaks off before the end of its headers.
HttpAnswer http(const std::string& ip, const std::string& method, const std::string& path,
                const std::string& body = "", const std::string& contentType = "") {
  Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  auto dst = endpoint(ip, 80);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return {};
  // "Connection: close" makes the end of the answer visible as end of file, so the read below need
  // not wait out its five seconds.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + ip + "\r\nConnection: close\r\n";
  if (!contentType.empty()) req += "Content-Type: " + contentType + "\r\n";
  // A POST without a body still states a length of 0, so the device knows that nothing follows.
  if (method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  // MSG_NOSIGNAL turns a write to a closed connection into an error; the default SIGPIPE would end
  // the whole test program.
  EXPECT_EQ(::send(s.fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string raw = readUntil(s.fd, Clock::now() + 5s);
  HttpAnswer a;
  auto split = raw.find("\r\n\r\n");
  // "HTTP/1.1 " takes nine characters and the status three more, so anything under 12 bytes has no
  // status to read.
  if (raw.size() < 12 || split == std::string::npos) return a;
  a.status = std::stoi(raw.substr(9, 3));
  a.headers = raw.substr(0, split);
  a.body = raw.substr(split + 4);
  return a;
}

// For routes that answer with a JSON object: the body has to end in a closing brace and a line
// feed. A body that does not decode fails the test and comes back as null.
Json getJSON(const std::string& ip, const std::string& path) {
  auto a = http(ip, "GET", path);
  EXPECT_EQ(a.status, 200) << ip << path;
  EXPECT_NE(a.headers.find("Content-Type: application/json"), std::string::npos) << a.headers;
  EXPECT_TRUE(a.body.ends_with("}\n")) << a.body;
  auto doc = decodeJSON(a.body);
  EXPECT_TRUE(doc) << a.body;
  return doc ? *doc : Json();
}

TEST(LumisimNet, UnicastProbeReachesOneDeviceAndBroadcastAll) {
  Lumisim sim({});
  std::string banner = sim.waitReady();
  EXPECT_NE(banner.find("emulating 6 device(s):\n  127.0.0.2 Kardel  SXK01    PXB v2.2\n"),
            std::string::npos)
      << banner;

  auto one = probe("127.0.0.4");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].from, "127.0.0.4:4210");
  EXPECT_EQ(one[0].doc["id"], "SXH01");
  EXPECT_EQ(one[0].doc["ip"], "127.0.0.4");
  EXPECT_EQ(one[0].doc["fw"], "2.23.15");

  for (const char* broadcast : {"127.255.255.255", "127.0.0.1"}) {
    auto all = probe(broadcast);
    std::map<std::string, std::string> idByAddr;
    for (const auto& r : all) idByAddr[r.from] = r.doc["id"];
    // The map would hide a device that answers twice, so the number of replies is checked as well.
    EXPECT_EQ(all.size(), 6u) << broadcast;
    EXPECT_EQ(idByAddr, (std::map<std::string, std::string>{{"127.0.0.2:4210", "SXK01"},
                                                            {"127.0.0.3:4210", "SXB01"},
                                                            {"127.0.0.4:4210", "SXH01"},
                                                            {"127.0.0.5:4210", "SXK02"},
                                                            {"127.0.0.6:4210", "SXB02"},
                                                            {"127.0.0.7:4210", "SXH02"}}))
        << broadcast;
  }
  // The probe text has to match as a whole, while blanks and line ends around it are ignored.
  EXPECT_TRUE(probe("127.0.0.2", 300ms, "S_DISCOVERY").empty());
  EXPECT_EQ(probe("127.0.0.2", 300ms, " S_DISCOVER\n").size(), 1u);

  auto [status, rest] = sim.stop();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(rest, "\nstopped\n");
}

TEST(LumisimNet, HttpApiConfigAndFirmwareUpload) {
  Lumisim sim({"-n", "3"});
  sim.waitReady();
  Json status = getJSON("127.0.0.3", "/api/status");
  EXPECT_EQ(status["id"], "SXB01");
  EXPECT_EQ(status["board"], "Pixwell Dig-Octa");
  EXPECT_EQ(getJSON("127.0.0.3", "/dmxmap")["map"]["7"], Json::parse("[[1,180]]"));

  auto saved = http("127.0.0.3", "POST", "/api/config", R"({"board":"x","dmx":{"universe":3}})",
                    "application/json");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, "{\"ok\":true,\"restart_needed\":false,\"restart_reason\":\"\"}\n");
  Json cfg = getJSON("127.0.0.3", "/api/config");
  EXPECT_EQ(cfg["dmx"]["universe"], 3);
  EXPECT_EQ(cfg["board"], "Pixwell Dig-Octa");
  // The map follows the stored fixture section.
  EXPECT_EQ(http("127.0.0.3", "POST", "/api/config",
                 R"({"fixture":{"outputs":[{"count":10,"univ":4,"ch":1,"order":"GRBW"}]}})",
                 "application/json")
                .status,
            200);
  // Ten pixels with the four channels of GRBW take 10 x 4 = 40 channels, beginning at channel 1 of
  // universe 4.
  EXPECT_EQ(getJSON("127.0.0.3", "/dmxmap"), Json::parse(R"({"map":{"4":[[1,40]]}})"));
  // Other devices keep their own configuration.
  EXPECT_EQ(getJSON("127.0.0.2", "/api/config")["dmx"]["universe"], 0);
  EXPECT_EQ(http("127.0.0.3", "POST", "/api/config", "{", "application/json").status, 400);

  // Let uptime grow so its restart shows.
  auto deadline = Clock::now() + 5s;
  while (getJSON("127.0.0.3", "/api/status")["uptime_sec"] < 2 && Clock::now() < deadline)
    std::this_thread::sleep_for(200ms);
  // Large enough that the body cannot arrive in one piece, so the device has to go on reading up
  // to the stated length.
  std::string image(200'000, '\x5A');
  std::string body =
      "--bnd\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"brisel_pixwell_octa_fw_v2.24.0.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      image + "\r\n--bnd--\r\n";
  auto uploaded =
      http("127.0.0.3", "POST", "/api/ota/upload", body, "multipart/form-data; boundary=bnd");
  auto uploadedAt = Clock::now();
  EXPECT_EQ(uploaded.status, 200);
  EXPECT_EQ(uploaded.body, "{\"ok\":true}\n");
  // The upload is answered before the pretended reboot, so the old version has to be reported for
  // a moment.
  EXPECT_EQ(getJSON("127.0.0.3", "/api/status")["fw"], "2.23.15");
  Json after;
  while (Clock::now() < uploadedAt + 6s) {
    // getJSON expects status 200 each time, so the device has to keep answering HTTP throughout
    // the pretended reboot.
    after = getJSON("127.0.0.3", "/api/status");
    if (after["fw"] == "2.24.0") break;
    std::this_thread::sleep_for(100ms);
  }
  auto took = Clock::now() - uploadedAt;
  EXPECT_EQ(after["fw"], "2.24.0");
  // The lower limit shows that the reboot takes time and the upper one that it ends. Both are
  // measured from the answer to the upload.
  EXPECT_GE(took, 1800ms);
  EXPECT_LE(took, 4s);
  // Uptime had reached 2 before the upload, so 1 or less shows that the boot time was set anew.
  EXPECT_LE(after["uptime_sec"], 1);
  EXPECT_EQ(probe("127.0.0.3")[0].doc["fw"], "2.24.0");
  EXPECT_NE(sim.stderrText().find("127.0.0.3: flashed brisel_pixwell_octa_fw_v2.24.0.bin "
                                  "(200000 bytes) -> 2.24.0"),
            std::string::npos);
}

// A device given a new identity and a loopback static address comes back after its restart
// with both: it answers HTTP and probes there, and no longer at the old address.
TEST(LumisimNet, RestartTakesTheNewIdentityAndAddress) {
  Lumisim sim({"-n", "2"});
  sim.waitReady();
  auto saved = http("127.0.0.3", "POST", "/api/config",
                    R"({"ID_fixture": "TRUSS02", "network": {"dhcp": false, "ip": "127.0.0.40"}})",
                    "application/json");
  EXPECT_EQ(Json::parse(saved.body)["restart_needed"], true) << saved.body;
  EXPECT_EQ(http("127.0.0.3", "POST", "/restart").status, 200);
  HttpAnswer moved;
  // Tries for about six seconds. Until the device has moved the connection fails, which reads as
  // status 0 and keeps the loop going.
  for (int i = 0; i < 60 && moved.status != 200; ++i) {
    std::this_thread::sleep_for(100ms);
    moved = http("127.0.0.40", "GET", "/api/status");
  }
  ASSERT_EQ(moved.status, 200);
  EXPECT_EQ(Json::parse(moved.body)["id"], "TRUSS02");
  EXPECT_EQ(http("127.0.0.3", "GET", "/api/status").status, 0);
  auto one = probe("127.0.0.40");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].doc["id"], "TRUSS02");
  EXPECT_EQ(one[0].doc["ip"], "127.0.0.40");
  // The moved device counts once, not at both its old and its new address.
  EXPECT_EQ(probe("127.255.255.255").size(), 2u);
}

TEST(LumisimNet, DeadDeviceFallsSilent) {
  Lumisim sim({"-n", "3", "-dead", "sxk01", "-dead-after", "2s"});
  std::string banner = sim.waitReady();
  // Taken after the banner, so slightly later than the program's own start. Sleeping until 2.5
  // seconds from here is therefore past the limit of two seconds.
  auto start = Clock::now();
  EXPECT_NE(banner.find("SXK01    PXB v2.2   goes quiet in 2s\n"), std::string::npos) << banner;
  EXPECT_EQ(http("127.0.0.2", "GET", "/api/status").status, 200);
  EXPECT_EQ(probe("127.0.0.2", 300ms).size(), 1u);

  // Sleeps only for what the requests above left over.
  std::this_thread::sleep_for(start + 2500ms - Clock::now());
  EXPECT_EQ(http("127.0.0.2", "GET", "/api/status").status, 0);  // refused
  EXPECT_TRUE(probe("127.0.0.2", 500ms).empty());
  std::set<std::string> ids;
  // The silent device has to be missing from a broadcast too, while the other two go on answering.
  for (const auto& r : probe("127.255.255.255")) ids.insert(r.doc["id"]);
  EXPECT_EQ(ids, (std::set<std::string>{"SXB01", "SXH01"}));
  EXPECT_EQ(http("127.0.0.3", "GET", "/api/status").status, 200);
  EXPECT_NE(sim.stderrText().find("127.0.0.2 (SXK01): going quiet"), std::string::npos);
}

TEST(LumisimNet, ArtNetSourceSendsNumberedFrames) {
  Fd s(::socket(AF_INET, SOCK_DGRAM, 0));
  auto local = endpoint("127.0.0.1", 6454);
  // Bound before the emulator starts, so its first frames already have a receiver.
  ASSERT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  Lumisim sim({"-n", "1", "-source", "3", "-fps", "40", "-unicast", "127.0.0.1"});
  sim.waitReady();
  std::map<int, int> perUniverse;
  std::set<int> sequences;
  uint8_t buf[1024];
  auto deadline = Clock::now() + 3s;
  // At 40 frames a second ten sequence numbers take about a quarter of a second; the three seconds
  // only limit a failing run.
  while (Clock::now() < deadline && sequences.size() < 10) {
    pollfd p{s.fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    // An Art-Net data packet has 18 bytes of header, and a full universe adds 512 channels: 530.
    ASSERT_EQ(n, 530);
    ASSERT_EQ(std::string(reinterpret_cast<char*>(buf), 8), std::string("Art-Net\0", 8));
    // Byte 12 is the sequence number. Art-Net reserves 0 for senders that do not number their
    // frames, so the count has to skip it when it wraps.
    ASSERT_NE(buf[12], 0);
    // Channel values move with the sequence number and wrap at 256: with sequence 250 the channel
    // at index 7 holds 257 - 256 = 1.
    EXPECT_EQ(buf[18 + 7], static_cast<uint8_t>(7 + buf[12]));
    // Byte 14 is the low byte of the universe, enough to tell three universes apart.
    perUniverse[buf[14]]++;
    sequences.insert(buf[12]);
  }
  EXPECT_EQ(perUniverse.size(), 3u);
  EXPECT_GE(sequences.size(), 10u);
  EXPECT_NE(sim.stderrText().find("art-net source: 3 universe(s) at 40 fps, unicast to 127.0.0.1"),
            std::string::npos);
}

TEST(LumisimNet, OptionErrorsEndTheProgram) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{"-mix", "kardel=0"}, "-mix asked for no devices\n"},
           {{"-mix", "lamp=3"}, "unknown fixture \"lamp\" in -mix\n"},
           {{"-dead", "SXK09"}, "-dead names SXK09, which is not in this fleet\n"},
           {{"-source", "2", "-fps", "0"},
            "-fps 0 is not a frame rate: give 1 or more with -source\n"},
       }) {
    Lumisim sim(c.args);
    // The program has to end without a signal. Waiting for that first means the error text is
    // complete when it is read below.
    auto [status, out] = sim.stop(0);
    EXPECT_EQ(status, 1) << c.err;
    // The options are checked before the banner, so standard output stays empty.
    EXPECT_EQ(out, "");
    EXPECT_EQ(sim.stderrText(), c.err);
  }
}

}  // namespace
}  // namespace corvane
