// A certificate authority of the test's own and a certificate for a stand-in of the maker's
// feed on 127.0.0.1, written into dir as ca.pem, feed.pem and feed.key (openssl).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace corvane::testing {

inline bool makeFeedCertificates(const std::filesystem::path& dir) {
  const std::string cmd =
      "cd " + dir.string() +
      " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca.key "
      "-out ca.pem && openssl req -newkey rsa:2048 -nodes -subj /CN=feed -keyout feed.key -out "
      "feed.csr && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && openssl x509 -req -in "
      "feed.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext -out feed.pem";
  return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace corvane::testing
