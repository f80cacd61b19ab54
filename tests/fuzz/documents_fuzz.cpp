// The configuration document functions on arbitrary JSON: the input is two documents
// separated by a NUL byte (or one document against itself).
#include <string>
#include <vector>

#include "api/config_rules.hpp"
#include "common/json.hpp"
#include "devclient/documents.hpp"

// Each NUL-joined seed starts from a std::string because adding '\0' to a bare literal would only
// move a pointer. The last two seeds hold no NUL and so are compared with themselves.
std::vector<std::string> fuzzSeeds() {
  return {
      std::string(
          R"({"network":{"ssid":"rig","password":"x"},"fixture":{"outputs":[{"univ":0,"ch":1,"count":170}]}})") +
          '\0' + R"({"fixture":{"outputs":[{"count":4},{"ch":3}]},"dmx":{"universe":2}})",
      std::string(R"({"a":[1,2,3]})") + '\0' + R"({"a":[{"b":null}]})", "[]", "1"};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  // Only the first NUL splits the input; later ones stay in the second document. Without one,
  // substr(0, npos) takes everything, so "[]" gives [] for both.
  auto nul = in.find('\0');
  auto a = corvane::decodeJSON(in.substr(0, nul));
  auto b = corvane::decodeJSON(nul == std::string::npos ? in : in.substr(nul + 1));
  if (!a || !b) return 0;
  auto merged = corvane::devclient::Merge(*a, *b);
  for (const auto& c : corvane::devclient::Redact(corvane::devclient::Diff(*a, merged)))
    (void)c.Label();
  (void)corvane::api::maskSecrets(merged);
  (void)corvane::api::checkNetwork(merged);
  // The second document is read again as a settings change, with the first as the configuration it
  // applies to.
  if (auto change = corvane::api::decodeSettingsChange(*b)) {
    (void)corvane::api::settingsPatch(*change, "Kardel", *a);
    (void)corvane::api::holdDocument(*change, "Brisel", *a, true);
  }
  return 0;
}
