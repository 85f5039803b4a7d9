/*
 * Checks the error type: Wrap and Wrapf put context in front of a cause and keep that cause
 * reachable, Errorf builds leaves, and Result holds either a value or an Error.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace velmora {
namespace {

Result<int> Parse(bool ok) {
  if (!ok) return Fail(Error("manifest not loaded; check network connection"));
  return 7;
}

TEST(Error, WrapChainsContextAndKeepsTheCause) {
  Error leaf = Error::FromErrno("open", "/x/velmora.db", ENOENT);
  Error mid = Wrap("open store: ", leaf);
  Error top = Wrap("ensure directories: ", mid);
  EXPECT_EQ(top.Text(),
            "ensure directories: open store: open /x/velmora.db: no such file or directory");
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(top.Cause()->Text(), mid.Text());
  EXPECT_EQ(top.SysErrno(), ENOENT);
  // Is finds the leaf by its whole text, while a prefix given to Wrap is no error's text and is
  // not found.
  EXPECT_TRUE(top.Is("open /x/velmora.db: no such file or directory"));
  EXPECT_FALSE(top.Is("open store: "));
}

TEST(Error, WrapfFormatsFreelyAndErrorfMakesLeaves) {
  Error cause = Errorf("exit status {}", 1);
  // Wrapf takes all of its text from the format, so the cause's text shows only because it is
  // passed in as an argument.
  Error e = Wrapf(cause, "initdb failed: {}\n{}", cause.Text(), "some output");
  EXPECT_EQ(e.Text(), "initdb failed: exit status 1\nsome output");
  EXPECT_TRUE(e.Is("exit status 1"));
  EXPECT_EQ(e.SysErrno(), 0);
  EXPECT_EQ(fmt::format("{}", e), e.Text());
}

TEST(Error, ResultCarriesValueOrError) {
  EXPECT_EQ(Parse(true).value(), 7);
  auto r = Parse(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "manifest not loaded; check network connection");
}

}  // namespace
}  // namespace velmora
