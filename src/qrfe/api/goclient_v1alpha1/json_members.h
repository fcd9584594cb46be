// The member tables of the JSON records and the two generic rules built on
// them: writing a record (with ForceSendFields and NullFields) and reading one
// (exact key first, then a key differing only in letter case).
#pragma once

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/result.h"
#include "qrfe/api/goclient_v1alpha1/records.h"

namespace goclient_v1alpha1::internal {

// Writing builds a sorted object (keys in ascending order, which is the table
// order); reading keeps the document's member order so a later member wins.
using OutJson = nlohmann::json;
using InJson = nlohmann::ordered_json;

template <typename T>
concept Record = std::is_base_of_v<RecordLists, T>;

// How a member takes part in ForceSendFields and NullFields.
enum class Shape { kPlain, kRecord, kList, kMap };

// Where a value is read, for error texts.
struct Where {
  std::string_view record;
  std::string_view field;
};

template <typename R>
struct Member {
  std::string_view key;
  std::string field;
  Shape shape;
  std::function<bool(const R&)> empty;
  std::function<core::Result<OutJson>(const R&)> write;
  // Reads a non-null JSON value into the member.
  std::function<core::Error(const InJson&, R&, const Where&)> read;
};

// The members of record R in table order; one specialisation per record.
template <Record R>
const std::vector<Member<R>>& MembersOf();

template <Record R>
core::Result<OutJson> WriteRecord(const R& record);
template <Record R>
core::Error ReadRecord(const InJson& json, R& record);

std::string FieldNameOf(std::string_view key);
std::string_view KindName(const InJson& json);
core::Error MismatchError(const InJson& json, const Where& where);
core::Error ReadInt64Text(const InJson& json, int64_t& out, const Where& where);
core::Error ReadFloat(const InJson& json, double& out, const Where& where);
OutJson WriteFloat(double v);

// ---- Empty tests: false, 0, "", empty or absent lists and maps, absent records.

inline bool IsEmpty(const std::string& v) { return v.empty(); }
inline bool IsEmpty(bool v) { return !v; }
inline bool IsEmpty(int64_t v) { return v == 0; }
inline bool IsEmpty(double v) { return v == 0; }
template <typename T>
bool IsEmpty(const std::unique_ptr<T>& v) { return v == nullptr; }
template <typename T>
bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
template <typename T>
bool IsEmpty(const std::map<std::string, T>& v) { return v.empty(); }

// ---- Writing one value.

inline core::Result<OutJson> Encode(const std::string& v) { return OutJson(v); }
inline core::Result<OutJson> Encode(bool v) { return OutJson(v); }
inline core::Result<OutJson> Encode(int64_t v) { return OutJson(v); }
inline core::Result<OutJson> Encode(double v) { return WriteFloat(v); }
template <Record T>
core::Result<OutJson> Encode(const T& v) { return WriteRecord(v); }
template <Record T>
core::Result<OutJson> Encode(const std::unique_ptr<T>& v) {
  if (!v) return OutJson(nullptr);
  return WriteRecord(*v);
}
template <typename T>
core::Result<OutJson> Encode(const std::vector<T>& list) {
  OutJson out = OutJson::array();
  for (const T& item : list) {
    auto encoded = Encode(item);
    if (!encoded.ok()) return encoded.error();
    out.push_back(std::move(*encoded));
  }
  return out;
}
template <typename T>
core::Result<OutJson> Encode(const std::map<std::string, T>& map) {
  OutJson out = OutJson::object();
  for (const auto& [key, item] : map) {
    auto encoded = Encode(item);
    if (!encoded.ok()) return encoded.error();
    out[key] = std::move(*encoded);
  }
  return out;
}

// ---- Reading one value. A null inside a list or map gives the zero value.

inline core::Error Decode(const InJson& j, std::string& out, const Where& w) {
  if (j.is_null()) return core::Error();
  if (!j.is_string()) return MismatchError(j, w);
  out = j.get_ref<const std::string&>();
  return core::Error();
}
inline core::Error Decode(const InJson& j, bool& out, const Where& w) {
  if (j.is_null()) return core::Error();
  if (!j.is_boolean()) return MismatchError(j, w);
  out = j.get<bool>();
  return core::Error();
}
inline core::Error Decode(const InJson& j, int64_t& out, const Where& w) {
  if (j.is_null()) return core::Error();
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<int64_t>();
    return core::Error();
  }
  if (j.is_number_unsigned() && j.get<uint64_t>() <= uint64_t{std::numeric_limits<int64_t>::max()}) {
    out = static_cast<int64_t>(j.get<uint64_t>());
    return core::Error();
  }
  return MismatchError(j, w);
}
inline core::Error Decode(const InJson& j, double& out, const Where& w) {
  if (j.is_null()) return core::Error();
  return ReadFloat(j, out, w);
}
template <Record T>
core::Error Decode(const InJson& j, T& out, const Where&) {
  if (j.is_null()) return core::Error();
  return ReadRecord(j, out);
}
template <Record T>
core::Error Decode(const InJson& j, std::unique_ptr<T>& out, const Where&) {
  if (j.is_null()) return core::Error();
  if (!out) out = std::make_unique<T>();
  return ReadRecord(j, *out);
}
template <typename T>
core::Error Decode(const InJson& j, std::vector<T>& out, const Where& w) {
  if (j.is_null()) return core::Error();
  if (!j.is_array()) return MismatchError(j, w);
  out.clear();
  for (const InJson& item : j) {
    out.emplace_back();
    if (core::Error err = Decode(item, out.back(), w)) return err;
  }
  return core::Error();
}
template <typename T>
core::Error Decode(const InJson& j, std::map<std::string, T>& out, const Where& w) {
  if (j.is_null()) return core::Error();
  if (!j.is_object()) return MismatchError(j, w);
  for (const auto& [key, item] : j.items()) {
    T value{};
    if (core::Error err = Decode(item, value, w)) return err;
    out.insert_or_assign(key, std::move(value));
  }
  return core::Error();
}

// ---- Member builders used by the tables.

template <typename T>
constexpr Shape ShapeOfValue(const std::unique_ptr<T>*) { return Shape::kRecord; }
template <typename T>
constexpr Shape ShapeOfValue(const std::vector<T>*) { return Shape::kList; }
template <typename T>
constexpr Shape ShapeOfValue(const std::map<std::string, T>*) { return Shape::kMap; }
constexpr Shape ShapeOfValue(const void*) { return Shape::kPlain; }

// A member written and read in its natural JSON form.
template <Record R, typename T>
Member<R> Field(std::string_view key, T R::*ptr) {
  return Member<R>{
      key,
      FieldNameOf(key),
      ShapeOfValue(static_cast<const T*>(nullptr)),
      [ptr](const R& r) { return IsEmpty(r.*ptr); },
      [ptr](const R& r) { return Encode(r.*ptr); },
      [ptr](const InJson& j, R& r, const Where& w) { return Decode(j, r.*ptr, w); },
  };
}

// A 64-bit integer member carried as a JSON string of its decimal digits.
template <Record R>
Member<R> Int64Text(std::string_view key, int64_t R::*ptr) {
  return Member<R>{
      key,
      FieldNameOf(key),
      Shape::kPlain,
      [ptr](const R& r) { return r.*ptr == 0; },
      [ptr](const R& r) { return core::Result<OutJson>(OutJson(std::to_string(r.*ptr))); },
      [ptr](const InJson& j, R& r, const Where& w) { return ReadInt64Text(j, r.*ptr, w); },
  };
}

// ---- The two rules.

core::Error NullFieldNotEmpty(std::string_view field);

// Which fields the lists name: bare names, and map keys per field.
struct Marks {
  std::vector<std::string_view> force;
  std::vector<std::string_view> null_fields;
  std::map<std::string_view, std::vector<std::string_view>> null_keys;
  bool Forced(std::string_view field) const;
  bool Null(std::string_view field) const;
};
Marks MarksOf(const RecordLists& lists);

template <Record R>
core::Result<OutJson> WriteRecord(const R& record) {
  const Marks marks = MarksOf(record);
  OutJson out = OutJson::object();
  for (const Member<R>& m : MembersOf<R>()) {
    const bool empty = m.empty(record);
    if (marks.Null(m.field)) {
      if (!empty) return NullFieldNotEmpty(m.field);
      out[std::string(m.key)] = nullptr;
      continue;
    }
    if (m.shape == Shape::kRecord && empty) continue;
    if (empty && !marks.Forced(m.field)) continue;
    auto value = m.write(record);
    if (!value.ok()) return value.error();
    if (m.shape == Shape::kList && value->is_null()) *value = OutJson::array();
    if (m.shape == Shape::kMap) {
      if (value->is_null()) *value = OutJson::object();
      auto keys = marks.null_keys.find(m.field);
      if (keys != marks.null_keys.end()) {
        for (std::string_view key : keys->second) (*value)[std::string(key)] = nullptr;
      }
    }
    out[std::string(m.key)] = std::move(*value);
  }
  return out;
}

bool KeysMatchIgnoringCase(std::string_view a, std::string_view b);
core::Error NotAnObject(const InJson& json, std::string_view record);

template <Record R>
core::Error ReadRecord(const InJson& json, R& record) {
  if (json.is_null()) return core::Error();
  if (!json.is_object()) return NotAnObject(json, R::kTypeName);
  const auto& members = MembersOf<R>();
  for (const auto& [name, value] : json.items()) {
    const Member<R>* target = nullptr;
    for (const Member<R>& m : members) {
      if (m.key == name) {
        target = &m;
        break;
      }
    }
    if (target == nullptr) {
      for (const Member<R>& m : members) {
        if (KeysMatchIgnoringCase(m.key, name)) {
          target = &m;
          break;
        }
      }
    }
    if (target == nullptr || value.is_null()) continue;
    if (core::Error err = target->read(value, record, Where{R::kTypeName, target->field})) return err;
  }
  return core::Error();
}

core::Error ParseError(std::string_view what);

// MarshalJSON of every record: the record's object as compact JSON text.
template <Record R>
core::Result<std::string> Marshal(const R& record) {
  auto json = WriteRecord(record);
  if (!json.ok()) return json.error();
  // Invalid UTF-8 in a text becomes U+FFFD instead of failing the writing.
  return json->dump(-1, ' ', false, OutJson::error_handler_t::replace);
}

}  // namespace goclient_v1alpha1::internal

namespace goclient_v1alpha1 {

template <typename R>
core::Error UnmarshalJSON(std::string_view text, R& record) {
  internal::InJson json;
  try {
    json = internal::InJson::parse(text);
  } catch (const internal::InJson::exception& e) {
    return internal::ParseError(e.what());
  }
  return internal::ReadRecord(json, record);
}

}  // namespace goclient_v1alpha1
