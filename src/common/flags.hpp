// Command-line flags: single-dash (-data DIR, -data=DIR, -open; --data works too), typed
// values, parsing stops at the first argument that is not a flag or after "--".
//
// A flag that is not defined, a value that does not parse, or -h/-help writes the set's
// flag listing to the error stream and returns an error; for -h that error is ErrHelp
// ("flag: help requested"). Values are stored in the FlagSet and read through the pointers
// the definitions return, which stay valid as long as the set.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.hpp"
#include "common/error.hpp"

namespace corvane {

inline const Error ErrHelp = Error::sentinel("flag: help requested");

class FlagSet {
 public:
  // name is the command ("scan"); the listing goes to err (standard error by default).
  explicit FlagSet(std::string name);
  FlagSet(std::string name, std::ostream& err);

  std::string* String(std::string name, std::string def, std::string help);
  int64_t* Int(std::string name, int64_t def, std::string help);
  bool* Bool(std::string name, bool def, std::string help);
  Duration* Dur(std::string name, Duration def, std::string help);

  // Parses args (without the command word). On success the remaining positional arguments
  // are available through args().
  [[nodiscard]] Result<> parse(const std::vector<std::string>& args);
  [[nodiscard]] const std::vector<std::string>& args() const { return rest_; }
  // True when the flag was given on the command line.
  [[nodiscard]] bool isSet(std::string_view name) const;

  // Writes "Usage of NAME:" and each flag with its help text and default.
  void printDefaults() const;

 private:
  enum class Kind { String, Int, Bool, Duration };
  struct Flag {
    std::string name;
    Kind kind;
    std::string help;
    std::string defText;
    void* value;
    bool set = false;
  };

  Flag* find(std::string_view name);
  Result<> setValue(Flag& f, std::string_view text);
  Result<> failWithUsage(Error e);

  std::string name_;
  std::ostream* err_;
  std::vector<Flag> flags_;
  std::deque<std::string> strings_;
  std::deque<int64_t> ints_;
  std::deque<bool> bools_;
  std::deque<Duration> durations_;
  std::vector<std::string> rest_;
};

}  // namespace corvane
