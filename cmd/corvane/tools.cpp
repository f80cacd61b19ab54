// The discovery tools: scan, ifaces, identify.
#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <iostream>
#include <thread>

#include "cells.hpp"
#include "commands.hpp"
#include "common/flags.hpp"
#include "common/strings.hpp"
#include "common/table.hpp"
#include "discovery/discovery.hpp"

namespace corvane::cli {

using namespace std::chrono_literals;
namespace disc = discovery;

Result<> cmdIfaces(const Args& args) {
  FlagSet fs("ifaces");
  if (auto r = fs.parse(args); !r) return r;
  auto ifaces = disc::Interfaces();
  if (!ifaces) return fail(ifaces.error());
  Table t;
  t.addLine("INTERFACE\tADDRESS\tSUBNET\tBROADCAST");
  for (const auto& i : *ifaces) t.addRow({i.Name, i.Addr.str(), i.Prefix.str(), i.Broadcast.str()});
  t.write(std::cout);
  return {};
}

// The word comes from the caller, and args must hold the address alone. Success means only that
// the packet was sent.
Result<> cmdSend(const std::string& word, const Args& args) {
  if (args.size() != 1) return fail("usage: corvane identify <ip>");
  auto addr = parseIPv4(args[0]);
  if (!addr) return fail(addr.error());
  if (auto r = disc::Send(*addr, word); !r) return r;
  std::cout << fmt::format("{} sent to {} (not acknowledged by the device)\n", word, *addr);
  return {};
}

namespace {

// loopback stands apart from opts because it chooses the interfaces, before the scan itself
// starts.
struct ScanRequest {
  disc::ScanOptions opts;
  bool loopback = false;
};

Result<ScanRequest> parseScanFlags(const Args& args) {
  FlagSet fs("scan");
  auto* cidr = fs.String("cidr", "", "extra subnet to sweep host-by-host, e.g. 192.168.2.0/24");
  auto* known = fs.String("known", "", "comma-separated addresses to probe by unicast");
  auto* window = fs.Dur("w", 0s, "scan window (default 4.5s, 12s with -cidr)");
  auto* loopback = fs.Bool("loopback", false, "also probe 127.0.0.0/8 (for the device simulator)");
  if (auto r = fs.parse(args); !r) return fail(r.error());

  ScanRequest req;
  req.opts.Window = *window;
  req.loopback = *loopback;
  if (!cidr->empty()) {
    auto p = parsePrefix(*cidr);
    if (!p) return fail(wrap(p.error(), "bad -cidr"));
    // A /20 is 2^(32-20) = 4096 addresses and is the largest sweep accepted; a /19, with 8192, is
    // refused.
    if (p->bits() < 20)
      return fail("-cidr {} is {} addresses; refuse anything below /20", *cidr, p->size());
    req.opts.Sweep.push_back(*p);
    // A zero window stands for "not given", so -cidr alone gets 12 s while -cidr with -w 3s keeps
    // 3 s. Without -cidr the zero is passed on to disc::Scan.
    if (req.opts.Window.count() == 0) req.opts.Window = 12s;
  }
  for (const auto& piece : split(*known, ',')) {
    auto t = trim(piece);
    if (t.empty()) continue;
    auto a = parseIPv4(t);
    if (!a) return fail(wrap(a.error(), "bad -known {}", quoteGo(t)));
    req.opts.Known.push_back(*a);
  }
  return req;
}

}  // namespace

// disc::Scan blocks this thread while a second one runs the io_context that the listener was
// opened on. The listener and prober are set up before that thread starts, so their early returns
// have no thread to join.
Result<> cmdScan(const Args& args) {
  auto req = parseScanFlags(args);
  if (!req) return fail(req.error());

  auto ifaces = disc::InterfacesIncluding(req->loopback);
  if (!ifaces) return fail(ifaces.error());
  boost::asio::io_context io;
  auto listener = disc::Listen(io, *ifaces);
  if (!listener) {
    if (is(listener.error(), disc::ErrReplyPortBusy)) {
      return fail(
          "{}\n"
          "  another scanner is holding the port: an older version of this program,\n"
          "  or a Solvanta device acting as discovery master on this machine",
          listener.error().message());
    }
    return fail(listener.error());
  }
  auto prober = disc::NewProber(*ifaces);
  if (!prober) return fail(prober.error());

  // run() returns as soon as it finds no work, which could be before the scan has queued any; the
  // guard keeps it going until the reset below.
  auto work = boost::asio::make_work_guard(io);
  std::thread ioThread([&io] { io.run(); });
  auto start = std::chrono::steady_clock::now();
  auto replies = disc::Scan(Context(), **listener, **prober, req->opts);
  // Taken before the sockets are closed and the thread joined, so the printed time covers the scan
  // alone.
  auto took = std::chrono::steady_clock::now() - start;
  (void)(*prober)->Close();
  (void)(*listener)->Close();
  // The guard must go before the join: while it is held, run() does not return and the join would
  // wait forever.
  work.reset();
  ioThread.join();
  // Checked only after the join, because destroying a std::thread that is still joinable ends the
  // program.
  if (!replies) return fail(replies.error());

  std::sort(replies->begin(), replies->end(), [](const disc::Reply& a, const disc::Reply& b) {
    return std::tie(a.Fixture, a.ID) < std::tie(b.Fixture, b.ID);
  });
  Table t;
  t.addLine("FIXTURE\tID\tADDRESS\tMODE\tFW\tFW_BASE\tRSSI\tTEMP\tFPS\tUPTIME\tHOURS\tMAC\tIFACE");
  for (const auto& r : *replies) {
    // The cells follow the 13 column names of the header line by position, so a column must be
    // added or moved in both places.
    t.addRow({r.Fixture, r.ID, r.Addr().str(), r.Mode, r.FW, dash(r.FWBase),
              rssiCell(r.Mode, r.RSSI), tempCell(r.Temp), std::to_string(r.FPS),
              durCell(r.UptimeSec), std::to_string(r.TotalHours), r.MAC, dash(r.Iface)});
  }
  t.write(std::cout);
  std::cout << fmt::format("\n{} device(s) in {}\n", replies->size(),
                           formatDuration(std::chrono::round<std::chrono::milliseconds>(took)));
  return {};
}

}  // namespace corvane::cli
