/*
 * Tests the page-side bridge script and its tokens. BridgeScript must embed the method list and
 * the token as JSON literals, leave no __VELMORA_ marker, and include the window.velmora parts the
 * front end calls. NewBridgeToken must give 32 lowercase hex characters.
 */
#include "shell/page_script.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::shell {
namespace {

TEST(PageScriptTest, CarriesTheMethodNamesAndTheTokenAsJson) {
  std::vector<std::string> names = {"GetAppVersion", "ListInstances"};
  std::string script = BridgeScript(names, "0123abcd");
  EXPECT_NE(script.find(R"(const methods = ["GetAppVersion","ListInstances"];)"),
            std::string::npos);
  EXPECT_NE(script.find(R"(const token = "0123abcd";)"), std::string::npos);
  EXPECT_EQ(script.find("__VELMORA_"), std::string::npos);
  // The page side the front end relies on.
  for (const char* part : {"window.velmora = ", "App:", "events:", "__emit:", "on(name, listener)",
                           "off(name)", "handlers.velmora"}) {
    EXPECT_NE(script.find(part), std::string::npos) << part;
  }
}

TEST(PageScriptTest, TokensAreFreshAndLongEnough) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string t = NewBridgeToken();
    EXPECT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  // Fifty distinct values from fifty draws means no token repeated.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace velmora::shell
