/*
 * Builds, searches and extends payload values whose objects are plain sequences of members in
 * insertion order. Keys are not checked for duplicates: lookup scans from the front and returns
 * the first match, so a repeated key that is pushed later stays hidden behind the earlier one.
 */
#include "payload.hpp"

#include <nlohmann/json.hpp>

namespace tarvik_engine_host::payload {

Payload Payload::object(std::initializer_list<std::pair<std::string_view, Payload>> members) {
  Object obj;
  obj.reserve(members.size());
  // Elements of an initializer list are const, so each value is copied, not moved.
  for (const auto& [k, v] : members) obj.push_back(Member{std::string(k), v});
  return Payload(std::move(obj));
}

Payload Payload::array(std::initializer_list<Payload> elements) { return Payload(Array(elements)); }

const Payload* Payload::get(std::string_view key) const {
  const Object* obj = as_object();
  if (!obj) return nullptr;
  for (const Member& m : *obj) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Payload* Payload::get_mut(std::string_view key) {
  return const_cast<Payload*>(static_cast<const Payload*>(this)->get(key));
}

void Payload::push(std::string key, Payload value) {
  // On a value that is not an object this does nothing.
  if (Object* obj = as_object()) obj->push_back(Member{std::move(key), std::move(value)});
}

bool Payload::operator==(const Payload& other) const { return value_ == other.value_; }

}  // namespace tarvik_engine_host::payload
