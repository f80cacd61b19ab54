/*
 * Collects rows of cells and lays them out in two passes, the first finding the column widths, the
 * second padding and writing. Widths are worked out anew on each write, so rows may be added in
 * between. The CSV code is separate and appends straight to the caller's string.
 */
#include "common/table.hpp"

#include <sstream>

#include "common/strings.hpp"

namespace corvane {

void Table::addLine(const std::string& tabSeparated) {
  rows_.push_back(split(tabSeparated, '\t'));
}

void Table::addRow(std::vector<std::string> cells) {
  rows_.push_back(std::move(cells));
}

void Table::write(std::ostream& out) const {
  std::vector<size_t> width;
  for (const auto& row : rows_) {
    // A row's last cell does not widen its column, so long trailing text in a short row leaves the
    // others alone.
    for (size_t c = 0; c + 1 < row.size(); ++c) {
      if (width.size() <= c) width.resize(c + 1, 0);
      width[c] = std::max(width[c], displayWidth(row[c]));
    }
  }
  for (const auto& row : rows_) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // Padding counts code points, not bytes: in a column 7 wide, a cell of 4 gets 5 blanks.
      if (c + 1 < row.size()) line.append(width[c] + 2 - displayWidth(row[c]), ' ');
    }
    out << line << '\n';
  }
}

std::string Table::str() const {
  std::ostringstream s;
  write(s);
  return s.str();
}

namespace {

void csvCell(std::string& out, std::string_view v) {
  if (v.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += v;
    return;
  }
  out += '"';
  for (char ch : v) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
}

}  // namespace

void csvRow(std::string& out, std::initializer_list<std::string_view> cells) {
  bool firstCell = true;
  for (auto v : cells) {
    if (!firstCell) out += ',';
    firstCell = false;
    csvCell(out, v);
  }
  out += '\n';
}

}  // namespace corvane
