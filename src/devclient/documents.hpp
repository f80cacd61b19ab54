// Configuration documents: pure functions over a device's configuration.
//
// A device's configuration travels as a free JSON object whose schema belongs to the
// firmware (sections such as "network", "dmx" and "fixture"). The manager never models it:
// it folds partial documents into whole ones (Merge), lists how two documents differ leaf by
// leaf (Diff), hides secret values before anything goes to a browser (Redact,
// RedactDocument) and writes one difference as a line for people (Change::Label).
// versionLess compares firmware version texts loosely.
//
// None of these functions keeps state, touches the network or changes its inputs; any
// number of tasks may call them at once. Documents are nlohmann::json values, whose objects
// keep their keys in byte order, so every walk below visits keys byte-wise ascending.
//
// Numbers. A document's numbers count as double-precision values, whatever JSON type the
// parser chose: 1 and 1.0 are the same value, and an integer beyond 2^53 loses its low
// digits when two documents are compared. Only Merge copies numbers untouched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::devclient {

using Json = nlohmann::json;

// What every secret value is replaced by where a document or a difference goes to a client:
// four U+2022 bullets.
inline constexpr std::string_view kMasked = "\u2022\u2022\u2022\u2022";

// One difference between two documents.
//
// Path names the leaf: object keys joined with ".", list positions as "[i]" behind their
// list's path ("network.ssid", "fixture.outputs[1].count"). From is the value in the first
// document and To the value in the second; null where that side has none. A key that
// itself holds a "." makes a path that cannot be told apart from nesting; such documents
// still compare correctly, only the path text is ambiguous.
//
// JSON: {"path": …, "from": …, "to": …}, from and to always present (null when unset).
struct Change {
  std::string Path;
  Json From;
  Json To;

  // "<path>: <from> → <to>" (U+2192), each side rendered for people: null as "unset", a
  // whole number in plain decimal (42.0 as "42", a million as "1000000"), other numbers in
  // the default text form (0.5, 1.5e-05), an empty string as "" (two quote characters),
  // other strings as they are, lists and objects in their default text form. Label a
  // redacted change to keep secrets out of the text.
  [[nodiscard]] std::string Label() const;

  bool operator==(const Change&) const = default;
};

void to_json(Json& j, const Change& c);
// Reads path, from and to; a missing key leaves the field empty (null). Throws
// nlohmann::json::type_error when path is not a string, as nlohmann's get<> does.
void from_json(const Json& j, Change& c);

// Folds a partial document into a whole one and returns the result; neither input changes.
//
// Objects merge key by key, recursively. A list of which no element is an object replaces
// the base list whole (a patch [5] against [1, 2, 3] gives [5]). A list holding objects
// merges position by position: an object merges into the base element, any other element
// replaces it, and the longer list's trailing elements stay — so [{"count": 4}] edits the
// first output of three and keeps the other two. Anything else (and any change of type)
// replaces.
//
// Traps: nothing is ever removed — a key the patch sets to null is stored as null, and a
// shorter list of objects never shortens the base list. A base that is not an object counts
// as empty; a patch that is not an object changes nothing. The result is always an object.
[[nodiscard]] Json Merge(const Json& base, const Json& patch);

// Every leaf at which a and b differ, from a to b, sorted by Path byte-wise ascending
// (so "x[10]" sorts before "x[2]").
//
// An object or list present on one side only shows up as one change per leaf of the other
// side; an empty object or list against nothing shows no change. Leaves compare by their
// default text form (textForm), so the number 1 equals the string "1", true equals "true",
// and 1000000 equals "1e+06" but not "1000000". Null on one side counts as an empty object
// or list when the other side is one. Two values of different kinds otherwise (a number
// against an object, an object against a list) are one change holding both whole values.
[[nodiscard]] std::vector<Change> Diff(const Json& a, const Json& b);

// True when a path names a secret: lower-cased, it ends with "password" or "pwd"
// ("network.password", "Network.WifiPWD"). "passwordHint" is not secret.
[[nodiscard]] bool isSecret(std::string_view path);

// A copy of the list in which every change at a secret path, or under one (a leaf of an
// object or list held under a secret key, such as "network.password[0]"), has both From
// and To set to kMasked, even where a side was unset.
[[nodiscard]] std::vector<Change> Redact(const std::vector<Change>& changes);

// A copy of a whole document with the value under every secret path (formed as Diff forms
// paths, at any depth, inside lists too) replaced by kMasked, whatever that value was (null,
// a string, an object). For every document the manager returns to a browser; snapshots,
// held documents and backups keep the real values.
[[nodiscard]] Json RedactDocument(const Json& document);

// Whether firmware version text a is lower than b, comparing (major, minor, patch) in that
// order. Reading is loose: white space around is ignored, one leading lower-case "v" is
// dropped, the text splits at "." into at most three parts (the third keeps further dots),
// and each part gives the number of its leading decimal digits (0 when it starts with
// anything else or is missing). So "2.23.0-beta2" equals "2.23.0" (a pre-release is not
// lower), "v2.23" reads 2.23.0, "2.x.5" reads 2.0.5 and "" reads 0.0.0. Numbers too large
// for 64 bits read as the largest.
[[nodiscard]] bool versionLess(std::string_view a, std::string_view b);

// The default text form by which Diff compares leaves: null "<nil>", booleans "true" and
// "false", strings as they are (no quotes), numbers as double-precision values with the
// fewest significant digits that read back to the same value, plain (123456, 0.0001, 2.5)
// unless the decimal exponent is below -4 or at least 6 (1e+06, 1.234567e+06, 1e-05), lists
// as "[a b]" and objects as "map[k:v k2:v2]" in key order. -0 is written 0.
[[nodiscard]] std::string textForm(const Json& v);

}  // namespace corvane::devclient
