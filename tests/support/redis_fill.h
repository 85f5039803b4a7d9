#pragma once

// Filling a real Redis with many keys quickly, for tests and benchmarks of
// servers with data to save or load.

#include <cstddef>
#include <cstdint>

namespace velmora::testing {

// Writes `count` keys ("key:00000000" on) into the Redis at 127.0.0.1:port
// through one pipelined connection; the number of replies read back (`count`
// when every write went through). With `random_value_bytes` 0 each value is
// 90 bytes alike (about 100 bytes a key, which a snapshot compresses); above
// 0 each is that many random characters, which do not compress, so the
// snapshot keeps them whole as it would real data.
std::size_t FillRedis(std::int64_t port, long count, int random_value_bytes = 0);

}  // namespace velmora::testing
