/*
 * Builds five bridge messages of about 16 MiB each by appending small generated items after a
 * fixed head until the text reaches the size, then closing it with a tail. The fifth message's
 * tail is empty, so that message stays unterminated.
 */
#include "support/big_messages.h"

#include <cstddef>
#include <string_view>

#include <fmt/format.h>

namespace velmora::testing {
namespace {

// A message of about 16 MiB, its bulk made by `item` (about 10 bytes each)
// between `head` and `tail`.
std::string Big(std::string_view head, std::string_view tail, std::string (*item)(std::size_t)) {
  // 16 << 20 is 16,777,216 bytes.
  constexpr std::size_t kSize = std::size_t{16} << 20;
  std::string out(head);
  out.reserve(kSize + 64);
  // The loop stops at the first item that brings the size to kSize or beyond, so a message
  // overshoots by at most one item plus its tail. The extra 64 reserved bytes cover that for these
  // items, which are 9 to 12 bytes long.
  for (std::size_t i = 0; out.size() < kSize; ++i) {
    if (i != 0) out += ',';
    out += item(i);
  }
  out += tail;
  return out;
}

}  // namespace

std::vector<std::string> BigBridgeMessages() {
  return {
      Big(R"({"id":1,"method":"GetAppVersion","args":[],"pad":[)", "]}",
          [](std::size_t i) { return fmt::format("{:9}", i); }),
      Big(R"({"id":2,"method":"SuggestName","args":["redis",")", "\"]}",
          [](std::size_t) { return std::string("version--"); }),
      Big(R"({"id":3,"method":"GetInstance","args":[{)", "}]}",
          [](std::size_t i) { return fmt::format("\"k{:07}\":0", i); }),
      Big(R"({"id":4,"method":"Nope","args":[)", "]}",
          [](std::size_t i) { return fmt::format("[\"{:05}\"]", i % 100000); }),
      Big(R"({"id":5,"method":"GetAppVersion","args":[)", "",
          [](std::size_t i) { return fmt::format("{{\"a\":{:3}}}", i % 1000); }),
  };
}

}  // namespace velmora::testing
