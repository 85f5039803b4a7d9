#include <string>

#include <gtest/gtest.h>

#include "engines/process.h"

namespace velmora::engines {
namespace {

TEST(ProcessInput, ChildReadsTheGivenBytesThenEndOfFile) {
  // Larger than a pipe buffer, so a writer that blocked would hang here.
  std::string data;
  for (int i = 0; data.size() < 300000; ++i) data += "line " + std::to_string(i) + "\n";
  SpawnOptions options;
  options.path = "/bin/cat";
  options.input = data;
  auto run = CombinedOutput(options);
  ASSERT_TRUE(run.Ok()) << run.status.error().Text();
  EXPECT_EQ(run.output, data);
}

TEST(ProcessInput, WithoutInputStandardInputIsEmpty) {
  SpawnOptions options;
  options.path = "/bin/cat";
  auto run = CombinedOutput(options);
  ASSERT_TRUE(run.Ok());
  EXPECT_EQ(run.output, "");
}

}  // namespace
}  // namespace velmora::engines
