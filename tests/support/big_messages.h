#pragma once

// Bridge messages of about 16 MiB each, of every shape a big call takes: an
// answered call with a long padding array, a long string argument, a wide
// object, an unknown method with many small arrays, and a message cut off
// before its end. For tests and benchmarks of the memory big calls leave.

#include <string>
#include <vector>

namespace velmora::testing {

std::vector<std::string> BigBridgeMessages();

}  // namespace velmora::testing
