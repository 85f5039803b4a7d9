/*
 * Checks verifySHA256 against a small file. The listed digest is accepted in lower or upper case.
 * An empty, placeholder, wrong or space-padded digest and a missing file are each refused with an
 * exact message.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "downloader/internal.h"
#include "support/temp_dir.h"
#include "test_util.h"

namespace velmora::downloader {
namespace {

// SHA-256 of "hello\n".
constexpr char kHello[] = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

TEST(VerifySHA256, AcceptsTheDigestInEitherCaseAndNothingElse) {
  testing::TempDir tmp;
  std::string file = tmp.Sub("a.zip");
  testutil::WriteFile(file, "hello\n");
  std::string upper = kHello;
  // The unsigned char cast keeps toupper defined for every byte.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_TRUE(verifySHA256(file, kHello));
  EXPECT_TRUE(verifySHA256(file, upper));

  struct Case {
    std::string expected, error;
  };
  // Well-formed 64-digit hex that differs from the real digest, so only the comparison can reject
  // it.
  const std::string other = std::string(63, '0') + "1";
  const std::vector<Case> refused = {
      {"", "no SHA-256 digest is listed for this archive; it cannot be verified"},
      {"placeholder-postgresql-17",
       "the listed SHA-256 digest \"placeholder-postgresql-17\" is a placeholder; the archive "
       "cannot be verified"},
      {other, "SHA256 mismatch:\n  expected: " + other + "\n  actual:   " + kHello},
      {std::string(kHello) + " ",
       "SHA256 mismatch:\n  expected: " + std::string(kHello) + " \n  actual:   " + kHello},
  };
  for (const auto& c : refused) {
    auto st = verifySHA256(file, c.expected);
    ASSERT_FALSE(st) << c.expected;
    EXPECT_EQ(st.error().Text(), c.error);
  }
}

TEST(VerifySHA256, ReportsAFileThatCannotBeOpened) {
  testing::TempDir tmp;
  auto st = verifySHA256(tmp.Sub("missing"), kHello);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "open " + tmp.Sub("missing") + ": no such file or directory");
}

}  // namespace
}  // namespace velmora::downloader
