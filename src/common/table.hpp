// Aligned text tables: each column is as wide as its widest cell plus two blanks; the last
// column is not padded. Rows are lists of cells; the header is simply the first row.
#pragma once

#include <ostream>
#include <string>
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

}  // namespace corvane
