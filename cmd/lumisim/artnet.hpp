// The Art-Net source: ArtDmx frames for a number of universes at a fixed rate, so the
// manager's traffic monitor has something to show.
//
// Runs on the io_context it is given; start and stop are called from that loop's thread
// (or before it runs).
#pragma once

#include <memory>
#include <string>

#include "common/log.hpp"

namespace boost::asio {
class io_context;
}

namespace corvane::lumisim {

class ArtNetSource {
 public:
  ArtNetSource(boost::asio::io_context& io, Logger log);
  ~ArtNetSource();

  // Sends to the unicast address when one is given, else to 255.255.255.255. fps must be
  // above 0. A bad address or a send error ends the source and is logged; it never ends
  // the program.
  void start(std::string unicast, int universes, int fps);
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::lumisim
