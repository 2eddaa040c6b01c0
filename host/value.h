// A value as the host's standard message codec carries it: null, Boolean,
// 64-bit integer, double, UTF-8 string, list, map with string keys, and
// list of doubles (the codec's typed Float64 list).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace ombrel::host {

class Value;
using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value, std::less<>>;
using DoubleList = std::vector<double>;

class Value {
public:
  using Storage =
      std::variant<std::monostate, bool, std::int64_t, double, std::string, ValueList, ValueMap, DoubleList>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : storage(b) {}
  Value(int i) : storage(std::int64_t{i}) {}
  Value(std::int64_t i) : storage(i) {}
  Value(double d) : storage(d) {}
  // Without this overload a string literal would become a Boolean.
  Value(const char* s) : storage(std::string(s)) {}
  Value(std::string s) : storage(std::move(s)) {}
  Value(ValueList list) : storage(std::move(list)) {}
  Value(ValueMap map) : storage(std::move(map)) {}
  Value(DoubleList doubles) : storage(std::move(doubles)) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(storage); }

  // The held alternative of type T, or null when the value holds another.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&storage);
  }

  const Storage& variant() const { return storage; }

  friend bool operator==(const Value& a, const Value& b) { return a.storage == b.storage; }

private:
  Storage storage;
};

}  // namespace ombrel::host
