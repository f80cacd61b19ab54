// Answers discovery probes for the whole fleet from one UDP socket on 0.0.0.0:4210.
//
// On Linux a socket bound to one loopback address never sees datagrams sent to a broadcast
// address, so the fleet shares a wildcard socket and reads each probe's destination
// (IP_PKTINFO): a broadcast, or an address that is no device's, is answered by every live
// device; a probe to one device's address only by that device. Each answer leaves from the
// answering device's own address, port 4210, to port 4211 of the probe's source. Only
// probes from loopback addresses are answered.
//
// Runs on the io_context it is given; not thread-safe, like everything on that loop.
#pragma once

#include <memory>

#include "common/error.hpp"
#include "common/log.hpp"
#include "model.hpp"

namespace boost::asio {
class io_context;
}

namespace corvane::lumisim {

inline constexpr uint16_t kProbePort = 4210;
inline constexpr uint16_t kReplyPort = 4211;

class DiscoveryResponder {
 public:
  // The fleet must outlive the responder.
  DiscoveryResponder(boost::asio::io_context& io, const Fleet& fleet, Logger log);
  ~DiscoveryResponder();

  // Binds the socket and starts answering.
  [[nodiscard]] Result<> start();
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::lumisim
