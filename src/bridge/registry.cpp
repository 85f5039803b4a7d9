/*
 * Keeps the name-to-handler map that Add fills and Call reads; Call refuses unknown names,
 * non-array argument lists and wrong counts before any handler runs, and turns a thrown exception
 * into an error result.
 */
#include "bridge/registry.h"

#include <exception>
#include <stdexcept>

namespace velmora::bridge {

void Registry::AddRaw(std::string name, std::size_t arity, Handler handler) {
  if (name.empty() || !handler) throw std::logic_error("bridge method needs a name and a handler");
  // try_emplace leaves the map untouched on a duplicate, so the first registration stays and the
  // error names the key already held.
  auto [it, inserted] = methods_.try_emplace(std::move(name), Entry{arity, std::move(handler)});
  if (!inserted) throw std::logic_error("bridge method registered twice: " + it->first);
}

bool Registry::Has(std::string_view name) const { return methods_.find(name) != methods_.end(); }

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> names;
  names.reserve(methods_.size());
  // std::map keeps its keys ordered, so the names come out sorted.
  for (const auto& [name, entry] : methods_) names.push_back(name);
  return names;
}

Result<nlohmann::ordered_json> Registry::Call(std::string_view name,
                                              const nlohmann::ordered_json& args) const {
  auto it = methods_.find(name);
  if (it == methods_.end()) return Fail(Errorf("unknown method: {}", name));
  const Entry& entry = it->second;
  if (!args.is_array()) return Fail(Errorf("{}: arguments must be an array", name));
  if (args.size() != entry.arity) {
    // Arity 1 with two elements reads "expected 1 argument, got 2"; arity 2 with none reads
    // "expected 2 arguments, got 0".
    return Fail(Errorf("{}: expected {} argument{}, got {}", name, entry.arity,
                       entry.arity == 1 ? "" : "s", args.size()));
  }
  try {
    return entry.handler(args);
  } catch (const std::exception& e) {
    // A method must not take the whole window down with it.
    return Fail(Errorf("{}: {}", name, e.what()));
  } catch (...) {
    return Fail(Errorf("{}: unexpected failure", name));
  }
}

}  // namespace velmora::bridge
