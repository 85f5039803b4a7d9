#pragma once

// Installing a real engine for adapter tests the way the application does:
// the engine downloader fetches the local engine distribution's archive
// (tools/enginedist, served on 127.0.0.1), verifies and unpacks it into
// paths::EnginePath of the current data root.
//
//   velmora::testing::EngineSandbox box;                   // the data root
//   auto version = velmora::testing::InstallEngine("redis");
//   ASSERT_TRUE(version) << version.error().Text();
//
// The distribution server starts on first use and lives as long as the test
// process. Test folders using this require the ctest fixture "enginedist".

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::testing {

// Installs the engine's tar.gz archive (`format` "zip" for the zip one, where
// the distribution has it) and returns the installed version text.
Result<std::string> InstallEngine(std::string_view engine, std::string_view format = "");

}  // namespace velmora::testing
