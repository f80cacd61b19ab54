// The entry of a fuzz target under AFL++ in its GCC mode: runs LLVMFuzzerTestOneInput once
// on the file AFL++ names (or on standard input). Coverage and the fork server come from the
// assembler-level instrumentation of afl-g++; each input is a fresh fork of the process.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  std::string data;
  if (argc > 1) {
    std::ifstream in(argv[1], std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    data.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  return 0;
}
