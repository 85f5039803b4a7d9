// The embedded status-bar icon is a well-formed 64 x 64 RGBA PNG.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "shell/tray_icon.h"

namespace velmora::shell {
namespace {

// Reads four bytes as one unsigned number, most significant first, the way PNG stores lengths and
// sizes; the bytes 0, 0, 0, 64 give 64.
std::uint32_t BigEndian(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// The CRC-32 that PNG chunks carry, computed one bit at a time: 0u - (crc & 1u) is all ones when
// the low bit is set and zero otherwise, so the polynomial is folded in only then; the value
// starts inverted and is inverted again at the end.
std::uint32_t Crc32(const unsigned char* p, std::size_t n) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

TEST(TrayIcon, IsA64By64RgbaPngWithIntactChunks) {
  const unsigned char* png = TrayIconBytes();
  const std::size_t length = TrayIconLength();
  ASSERT_EQ(length, 4228u);
  const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  ASSERT_EQ(std::string(png, png + 8), std::string(signature, signature + 8));

  std::vector<std::string> kinds;
  std::size_t at = 8;
  // Each chunk is a 4-byte length, a 4-byte type, that many data bytes and a 4-byte CRC over type
  // and data, so a chunk takes 12 bytes more than its length; the walk must land exactly on the
  // end of the file.
  while (at + 12 <= length) {
    std::uint32_t size = BigEndian(png + at);
    ASSERT_LE(at + 12 + size, length) << "chunk runs past the end";
    std::string kind(png + at + 4, png + at + 8);
    EXPECT_EQ(BigEndian(png + at + 8 + size), Crc32(png + at + 4, size + 4)) << kind;
    if (kind == "IHDR") {
      ASSERT_EQ(size, 13u);
      const unsigned char* h = png + at + 8;
      EXPECT_EQ(BigEndian(h), 64u);      // width
      EXPECT_EQ(BigEndian(h + 4), 64u);  // height
      EXPECT_EQ(h[8], 8);                // bits per channel
      EXPECT_EQ(h[9], 6);                // colour type: RGBA
    }
    kinds.push_back(kind);
    at += 12 + size;
  }
  EXPECT_EQ(at, length);
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "IHDR");
  EXPECT_EQ(kinds.back(), "IEND");
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "IDAT"), kinds.end());
}

}  // namespace
}  // namespace velmora::shell
