// The discovery reply decoder and the registry's MAC rule on arbitrary datagrams.
#include <string>
#include <vector>

#include "discovery/protocol.hpp"

// The second seed spells its keys in another case and its MAC with dashes, so mutations also start
// near those variants.
std::vector<std::string> fuzzSeeds() {
  return {
      R"({"id":"SXK01","mode":"STA","ip":"127.0.0.2","mac":"E8:31:CD:F0:00:00","fw":"2.23.15","fixture":"Kardel","temp":41.2,"rssi":-67,"fps":44,"uptime_sec":3600,"cfg_rev":3,"cfg_hash":12345})",
      R"({"MAC":"aa-bb-cc-00-00-01","Fw_Base":"brisel_pixwell_octa"})", "[]", "{}"};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r =
      corvane::discovery::decodeReply(std::string_view(reinterpret_cast<const char*>(data), size));
  // Encoding runs only on what the decoder accepted, so the encoder meets field values that came
  // from arbitrary input.
  if (r) {
    (void)corvane::discovery::validMAC(r->MAC);
    (void)corvane::discovery::encodeReply(*r);
  }
  return 0;
}
