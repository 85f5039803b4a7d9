#pragma once

// Filling a real Redis with many keys quickly, for tests and benchmarks of
// servers with data to save or load.

#include <cstddef>
#include <cstdint>

namespace velmora::testing {

// Writes `count` keys ("key:00000000" on) of about 100 bytes each into the
// Redis at 127.0.0.1:port through one pipelined connection; the number of
// replies read back (`count` when every write went through).
std::size_t FillRedis(std::int64_t port, int count);

}  // namespace velmora::testing
