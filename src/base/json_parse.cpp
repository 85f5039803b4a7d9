#include "base/json_parse.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velmora {
namespace {

using Json = nlohmann::ordered_json;

// Objects up to this many members are searched from the front, as
// nlohmann's own parse does; past it they get an index. Most objects stay
// small, and an index for each would cost more than the search.
constexpr std::size_t kIndexFrom = 32;

using Members = Json::object_t::Container;

// The positions of an object's members by key: an open-addressed table of
// positions in the member vector, so that each key is kept once, in its
// member, and the table is one flat array.
class KeyIndex {
 public:
  static constexpr std::size_t kNew = static_cast<std::size_t>(-1);

  bool empty() const { return slots_.empty(); }

  // The position of `key` among `members`; kNew when it is not there, and
  // then it is noted as the member about to be added at the end.
  std::size_t FindOrAdd(const Members& members, const std::string& key) {
    if (2 * (members.size() + 1) > slots_.size()) Rebuild(members);
    const std::size_t mask = slots_.size() - 1;
    const std::size_t hash = std::hash<std::string>{}(key);
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      if (slots_[at] == 0) {
        slots_[at] = members.size() + 1;
        return kNew;
      }
      if (members[slots_[at] - 1].first == key) return slots_[at] - 1;
    }
  }

 private:
  // Room for four times the members, each noted again: the table stays at
  // most half full until the members double.
  void Rebuild(const Members& members) {
    std::size_t size = 64;
    while (size < 4 * (members.size() + 1)) size *= 2;
    slots_.assign(size, 0);
    const std::size_t mask = size - 1;
    for (std::size_t i = 0; i < members.size(); ++i) {
      std::size_t at = std::hash<std::string>{}(members[i].first) & mask;
      while (slots_[at] != 0) at = (at + 1) & mask;
      slots_[at] = i + 1;
    }
  }

  std::vector<std::size_t> slots_;  // a position + 1; 0 for a free slot
};

// A reader for nlohmann's event parser that builds the value itself.
class OrderedBuilder {
 public:
  explicit OrderedBuilder(Json& root) : root_(root) {}

  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(Json::number_integer_t v) { return Put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return Put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return Put(v); }
  bool string(Json::string_t& v) { return Put(std::move(v)); }
  bool binary(Json::binary_t& v) { return Put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    stack_.push_back({Place(Json::value_t::object), {}});
    return true;
  }
  bool key(Json::string_t& k) {
    Open& open = stack_.back();
    // The map's own operations search by key; its vector is used directly.
    Members& members = open.value->get_ref<Json::object_t&>();
    if (members.size() < kIndexFrom && open.index.empty()) {
      for (auto& member : members) {
        if (member.first == k) {
          member_ = &member.second;
          return true;
        }
      }
    } else if (std::size_t at = open.index.FindOrAdd(members, k); at != KeyIndex::kNew) {
      member_ = &members[at].second;
      return true;
    }
    members.emplace_back(std::move(k), nullptr);
    member_ = &members.back().second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back({Place(Json::value_t::array), {}});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  struct Open {
    Json* value;
    KeyIndex index;  // once the object is wide
  };

  template <typename T>
  bool Put(T&& v) {
    Place(std::forward<T>(v));
    return true;
  }

  // Where the value just read goes: the root, the end of the open array, or
  // the member whose key came last. Pointers into an open container stay
  // valid: it grows only while none of its children is open.
  template <typename T>
  Json* Place(T&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<T>(v));
      return &root_;
    }
    Json& open = *stack_.back().value;
    if (open.is_array()) {
      auto& items = open.get_ref<Json::array_t&>();
      items.emplace_back(std::forward<T>(v));
      return &items.back();
    }
    *member_ = Json(std::forward<T>(v));
    return member_;
  }

  Json& root_;
  std::vector<Open> stack_;
  Json* member_ = nullptr;
};

}  // namespace

std::optional<nlohmann::ordered_json> ParseOrderedJson(std::string_view text) {
  Json root;
  OrderedBuilder builder(root);
  if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                       /*strict=*/true)) {
    return std::nullopt;
  }
  return root;
}

}  // namespace velmora
