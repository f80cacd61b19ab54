// Aligned text tables: each column is as wide as its widest cell plus two blanks; the last
// column is not padded. Rows are lists of cells; the header is simply the first row.
#pragma once

#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class Table {
 public:
  // A row given as tab-separated text ("NAME\tADDRESS").
  void addLine(const std::string& tabSeparated);
  void addRow(std::vector<std::string> cells);
  [[nodiscard]] size_t rows() const { return rows_.size(); }
  void write(std::ostream& out) const;
  [[nodiscard]] std::string str() const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

// One CSV row (RFC 4180): cells holding a comma, a quote or a line break are quoted, with
// quotes doubled; the row ends with "\n".
void csvRow(std::string& out, std::initializer_list<std::string_view> cells);

}  // namespace corvane
