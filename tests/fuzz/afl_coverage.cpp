// Edge coverage for AFL++ from GCC's own instrumentation. The AFL++ build of the tree is
// compiled with -fsanitize-coverage=trace-pc, which calls this hook at the start of every
// basic block; the hook counts the edge from the previous block in AFL++'s map, as AFL's
// classic instrumentation does (block ids are a hash of the block's address, which every
// fork of one process shares). The map, the fork server and the persistent loop come from
// AFL++'s runtime (afl-compiler-rt.o), and main from its LLVMFuzzerTestOneInput driver
// (libAFLDriver.a), so each harness runs unchanged, many inputs per process.
#include <cstdint>

extern "C" {
extern uint8_t* __afl_area_ptr;

namespace {
// AFL++'s smallest map; the runtime's map is never smaller.
constexpr uint64_t kMapMask = (1u << 16) - 1;
thread_local uint64_t previousBlock;
}  // namespace

__attribute__((no_sanitize_coverage, no_sanitize_address)) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<uint64_t>(__builtin_return_address(0));
  const uint64_t block = (pc * 0x9E3779B97F4A7C15ull) >> 48;
  ++__afl_area_ptr[(block ^ previousBlock) & kMapMask];
  previousBlock = block >> 1;
}
}
