/*
 * Copies the embedded bridge script and fills its method-name and token placeholders with JSON
 * literals; the token comes from four random 32-bit draws.
 */
#include "shell/page_script.h"

#include <array>
#include <cstdint>
#include <random>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

// The script is copied by the distance between these two symbols, not read up to a terminator.
extern "C" const unsigned char velmora_bridge_js[];
extern "C" const unsigned char velmora_bridge_js_end[];

namespace velmora::shell {

namespace {

// Only the first occurrence is replaced; a missing placeholder leaves the text unchanged.
void ReplaceOnce(std::string& text, std::string_view what, std::string_view with) {
  auto at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
}

}  // namespace

std::string BridgeScript(std::span<const std::string> methods, std::string_view token) {
  std::string script(reinterpret_cast<const char*>(velmora_bridge_js),
                     static_cast<std::size_t>(velmora_bridge_js_end - velmora_bridge_js));
  nlohmann::json names = nlohmann::json::array();
  for (const auto& m : methods) names.push_back(m);
  ReplaceOnce(script, "__VELMORA_METHODS__", names.dump());
  // Dumping as JSON quotes and escapes the token, so it lands as a script string literal.
  ReplaceOnce(script, "__VELMORA_TOKEN__", nlohmann::json(std::string(token)).dump());
  return script;
}

std::string NewBridgeToken() {
  std::random_device device;
  std::string token;
  // Each draw is padded to eight hex digits, so 0x1a2b becomes 00001a2b and four draws always give
  // 32.
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", static_cast<std::uint32_t>(device()));
  return token;
}

}  // namespace velmora::shell
