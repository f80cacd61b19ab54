/*
 * Turns command-line arguments into typed values. Each definition call stores its default in a
 * deque for its type and records a Flag with an untyped pointer to that slot; parse finds flags by
 * name and setValue writes the converted text through the pointer, casting by kind. Flags must be
 * defined before parse runs. A failure met while parsing goes through failWithUsage, which prints
 * the listing before the error is returned.
 */
#include "common/flags.hpp"

#include <algorithm>
#include <charconv>
#include <iostream>

#include "common/strings.hpp"

namespace corvane {

FlagSet::FlagSet(std::string name) : FlagSet(std::move(name), std::cerr) {}
FlagSet::FlagSet(std::string name, std::ostream& err) : name_(std::move(name)), err_(&err) {}

std::string* FlagSet::String(std::string name, std::string def, std::string help) {
  // A deque's emplace_back leaves earlier elements where they are, so pointers already handed out
  // stay good; a vector could move them.
  std::string* v = &strings_.emplace_back(def);
  flags_.push_back(
      {std::move(name), Kind::String, std::move(help), def.empty() ? "" : quoteGo(def), v});
  return v;
}

int64_t* FlagSet::Int(std::string name, int64_t def, std::string help) {
  int64_t* v = &ints_.emplace_back(def);
  flags_.push_back(
      {std::move(name), Kind::Int, std::move(help), def == 0 ? "" : std::to_string(def), v});
  return v;
}

bool* FlagSet::Bool(std::string name, bool def, std::string help) {
  bool* v = &bools_.emplace_back(def);
  flags_.push_back({std::move(name), Kind::Bool, std::move(help), def ? "true" : "", v});
  return v;
}

Duration* FlagSet::Dur(std::string name, Duration def, std::string help) {
  Duration* v = &durations_.emplace_back(def);
  flags_.push_back({std::move(name), Kind::Duration, std::move(help),
                    def.count() == 0 ? "" : formatDuration(def), v});
  return v;
}

// The result points into the flags_ vector, so defining another flag may invalidate it. With
// duplicate names the first definition is found.
FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

bool FlagSet::isSet(std::string_view name) const {
  for (const auto& f : flags_)
    if (f.name == name) return f.set;
  return false;
}

Result<> FlagSet::setValue(Flag& f, std::string_view text) {
  switch (f.kind) {
    case Kind::String:
      *static_cast<std::string*>(f.value) = std::string(text);
      break;
    case Kind::Int: {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // from_chars stops at the first character it cannot use: "12x" leaves p at the x and is
      // refused. A leading minus is accepted, a plus is not.
      if (ec != std::errc() || p != text.data() + text.size() || text.empty())
        return fail("invalid value {} for flag -{}: parse error", quoteGo(text), f.name);
      *static_cast<int64_t*>(f.value) = v;
      break;
    }
    case Kind::Bool: {
      std::string l = toLower(text);
      bool v;
      if (l == "1" || l == "t" || l == "true")
        v = true;
      else if (l == "0" || l == "f" || l == "false")
        v = false;
      else
        return fail("invalid boolean value {} for -{}: parse error", quoteGo(text), f.name);
      *static_cast<bool*>(f.value) = v;
      break;
    }
    case Kind::Duration: {
      auto d = parseDuration(text);
      if (!d) return fail("invalid value {} for flag -{}: parse error", quoteGo(text), f.name);
      *static_cast<Duration*>(f.value) = *d;
      break;
    }
  }
  // Reached only after a successful conversion, so a bad value leaves both the stored value and
  // this mark as they were.
  f.set = true;
  return {};
}

Result<> FlagSet::failWithUsage(Error e) {
  if (!is(e, ErrHelp)) *err_ << e.message() << '\n';
  printDefaults();
  return fail(std::move(e));
}

Result<> FlagSet::parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" is a positional argument and ends the flags.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return failWithUsage(errorf("bad flag syntax: {}", a));
    std::string_view name = body;
    std::string_view value;
    bool hasValue = false;
    // Only the first "=" splits: "-filter=a=b" gives the value "a=b". "-data=" gives an explicit
    // empty value and does not consume the next argument.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    Flag* f = find(name);
    if (f == nullptr) {
      // Tested only after the lookup fails, so a set may define its own h or help flag.
      if (name == "h" || name == "help") return failWithUsage(ErrHelp);
      return failWithUsage(errorf("flag provided but not defined: -{}", name));
    }
    if (f->kind == Kind::Bool) {
      // A bool flag never consumes the next argument: in "-open false" open becomes true and
      // "false" ends the flags as a positional argument.
      if (!hasValue) value = "true";
    } else if (!hasValue) {
      if (i + 1 >= args.size()) return failWithUsage(errorf("flag needs an argument: -{}", name));
      value = args[++i];
    }
    if (auto r = setValue(*f, value); !r) return failWithUsage(r.error());
  }
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return {};
}

void FlagSet::printDefaults() const {
  *err_ << "Usage of " << name_ << ":\n";
  // Sorting pointers leaves flags_ itself in definition order.
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    switch (f->kind) {
      case Kind::String:
        line += " string";
        break;
      case Kind::Int:
        line += " int";
        break;
      case Kind::Duration:
        line += " duration";
        break;
      case Kind::Bool:
        break;
    }
    // A one-letter bool flag keeps its help on the same line; everything else below it.
    if (line.size() <= 4)
      line += "\t";
    else
      line += "\n    \t";
    line += f->help;
    if (!f->defText.empty()) line += " (default " + f->defText + ")";
    *err_ << line << '\n';
  }
}

}  // namespace corvane
