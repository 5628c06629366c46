// The tests' JSON value: the tree and its reads, and the one translation
// unit that holds the JSON library, for the parse and the text.
#include "test/e2e/json_value.h"

#include <nlohmann/json.hpp>

#include <istream>
#include <ostream>

namespace e2e {

namespace {

using Lib = nlohmann::json;

// Copies a library value into the tests' own tree, calling itself for each element and member, so
// nothing of the result refers back to `j`. Each number kind maps to its own constructor, which is
// what keeps 3 and 3.0 apart after a parse.
Json fromLib(const Lib& j) {
  switch (j.type()) {
    case Lib::value_t::null: return Json();
    case Lib::value_t::boolean: return Json(j.get<bool>());
    case Lib::value_t::number_integer: return Json(j.get<std::int64_t>());
    // The library's parser gives a non-negative integer this kind and a negative one the signed
    // kind: 3 arrives here, -3 in the case above.
    case Lib::value_t::number_unsigned: return Json(j.get<std::uint64_t>());
    case Lib::value_t::number_float: return Json(j.get<double>());
    case Lib::value_t::string: return Json(j.get_ref<const std::string&>());
    case Lib::value_t::array: {
      Json a = Json::array();
      for (const Lib& e : j) a.push_back(fromLib(e));
      return a;
    }
    case Lib::value_t::object: {
      Json o = Json::object();
      for (auto it = j.begin(); it != j.end(); ++it) o[it.key()] = fromLib(it.value());
      return o;
    }
    // JSON text has no binary form, and parse() handles a discarded result before calling this
    // function, so both end in the throw.
    case Lib::value_t::binary:
    case Lib::value_t::discarded: break;
  }
  throw JsonError("a JSON value of no kind the tests read");
}

// The inverse of fromLib, used by dump(). Keeping the number kind matters for the text: a Float 3
// is written as 3.0, an Integer 3 as 3.
Lib toLib(const Json& v) {
  switch (v.type()) {
    case Json::Type::Null: return Lib();
    case Json::Type::Boolean: return Lib(v.get<bool>());
    case Json::Type::Integer: return Lib(v.get<std::int64_t>());
    case Json::Type::Unsigned: return Lib(v.get<std::uint64_t>());
    case Json::Type::Float: return Lib(v.get<double>());
    case Json::Type::String: return Lib(v.get<std::string>());
    case Json::Type::Array: {
      Lib a = Lib::array();
      for (const Json& e : v) a.push_back(toLib(e));
      return a;
    }
    case Json::Type::Object: {
      Lib o = Lib::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = toLib(*it);
      return o;
    }
    // A discarded value anywhere in the tree makes the whole conversion throw, since the recursion
    // passes through here.
    case Json::Type::Discarded: break;
  }
  throw JsonError("a discarded value has no text");
}

}  // namespace

// Inner braces are built first, so {{"n", "eq"}, {"k", "L"}} arrives as two arrays of two
// elements, each led by a text, and becomes an object. One element of another shape, as in {{"n",
// "eq"}, {1, 2}}, makes the whole list an array. With no elements `pairs` stays true and the
// result is an empty object.
Json::Json(std::initializer_list<Json> init) {
  bool pairs = true;
  for (const Json& e : init)
    if (!e.is_array() || e.array_.size() != 2 || !e.array_[0].is_string()) pairs = false;
  if (pairs) {
    type_ = Type::Object;
    // Assignment through the key means that of two pairs with the same key the later one wins.
    for (const Json& e : init) object_[e.array_[0].text_] = e.array_[1];
  } else {
    type_ = Type::Array;
    array_.assign(init.begin(), init.end());
  }
}

// Skips the pair test of the braced constructor, so a list of text-led pairs stays an array here.
Json Json::array(std::initializer_list<Json> init) {
  Json a;
  a.type_ = Type::Array;
  a.array_.assign(init.begin(), init.end());
  return a;
}

Json Json::object() {
  Json o;
  o.type_ = Type::Object;
  return o;
}

Json Json::parse(const std::string& text, std::nullptr_t, bool allowExceptions) {
  // The library is told not to throw, so bad text comes back as a discarded value and the choice
  // between JsonError and a discarded Json is made below, in one place.
  const Lib j = Lib::parse(text, nullptr, false);
  if (!j.is_discarded()) return fromLib(j);
  if (allowExceptions) throw JsonError("the text is not JSON");
  Json d;
  d.type_ = Type::Discarded;
  return d;
}

Json Json::parse(std::istream& in, std::nullptr_t, bool allowExceptions) {
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse(text, nullptr, allowExceptions);
}

std::string Json::typeName() const {
  switch (type_) {
    case Type::Null: return "null";
    case Type::Object: return "object";
    case Type::Array: return "array";
    case Type::String: return "string";
    case Type::Boolean: return "boolean";
    case Type::Integer:
    case Type::Unsigned:
    case Type::Float: return "number";
    case Type::Discarded: return "discarded";
  }
  return "?";
}

double Json::number() const { return get<double>(); }

std::size_t Json::size() const {
  switch (type_) {
    case Type::Null: return 0;
    case Type::Array: return array_.size();
    case Type::Object: return object_.size();
    default: return 1;
  }
}

Json& Json::operator[](const std::string& key) {
  // Turning null into an object before the kind check lets a chain build a document from nothing:
  // on a null w, w["x"][2] = "z" gives {"x":[null,null,"z"]}.
  if (is_null()) type_ = Type::Object;
  if (!is_object()) throw JsonError("member " + key + " of a " + typeName());
  return object_[key];
}

const Json& Json::operator[](const std::string& key) const {
  // One shared null outlives every call, so the reference returned for an absent member stays
  // valid.
  static const Json none;
  if (!is_object()) throw JsonError("member " + key + " of a " + typeName());
  const auto it = object_.find(key);
  return it == object_.end() ? none : it->second;
}

Json& Json::operator[](std::size_t index) {
  if (is_null()) type_ = Type::Array;
  if (!is_array()) throw JsonError("element " + std::to_string(index) + " of a " + typeName());
  // The gap is filled with nulls: index 2 on an empty array leaves three elements. Growth can move
  // the elements, so references taken earlier may no longer hold.
  if (index >= array_.size()) array_.resize(index + 1);
  return array_[index];
}

const Json& Json::operator[](std::size_t index) const { return at(index); }

// Casting const away is sound because this overload runs only on a non-const value; the checks
// stay in the const version.
Json& Json::at(const std::string& key) { return const_cast<Json&>(static_cast<const Json&>(*this).at(key)); }

const Json& Json::at(const std::string& key) const {
  if (!is_object()) throw JsonError("member " + key + " of a " + typeName());
  const auto it = object_.find(key);
  if (it == object_.end()) throw JsonError("no member " + key);
  return it->second;
}

Json& Json::at(std::size_t index) { return const_cast<Json&>(static_cast<const Json&>(*this).at(index)); }

const Json& Json::at(std::size_t index) const {
  if (!is_array()) throw JsonError("element " + std::to_string(index) + " of a " + typeName());
  if (index >= array_.size())
    throw JsonError("element " + std::to_string(index) + " of " + std::to_string(array_.size()));
  return array_[index];
}

Json& Json::back() { return const_cast<Json&>(static_cast<const Json&>(*this).back()); }

const Json& Json::back() const {
  if (!is_array() || array_.empty()) throw JsonError("the last element of a " + typeName() + " of none");
  return array_.back();
}

// `v` is taken by value, so pushing an element of this same array works even when the vector
// reallocates.
void Json::push_back(Json v) {
  if (is_null()) type_ = Type::Array;
  if (!is_array()) throw JsonError("push_back to a " + typeName());
  array_.push_back(std::move(v));
}

void Json::erase(std::size_t index) {
  if (!is_array()) throw JsonError("erase an element of a " + typeName());
  if (index >= array_.size())
    throw JsonError("erase element " + std::to_string(index) + " of " + std::to_string(array_.size()));
  array_.erase(array_.begin() + static_cast<std::ptrdiff_t>(index));
}

std::size_t Json::erase(const std::string& key) {
  if (!is_object()) throw JsonError("erase member " + key + " of a " + typeName());
  return object_.erase(key);
}

// The iterator's own object_ flag says which of its two positions is in use, and it must match
// this value's kind; end() is refused. The iterator must come from this value, which is not
// checked. The result points at the element after the removed one.
Json::iterator Json::erase(const_iterator at) {
  if (is_array() && !at.object_ && at.a_ != array_.end()) return iterator(array_.erase(at.a_));
  if (is_object() && at.object_ && at.o_ != object_.end()) return iterator(object_.erase(at.o_));
  throw JsonError("erase at an iterator that points at no element");
}

Json::iterator Json::begin() {
  if (is_object()) return iterator(object_.begin());
  // A null value holds an empty array_, so looping over it runs zero times. end() must choose the
  // same container as begin() for the two to meet.
  if (is_array() || is_null()) return iterator(array_.begin());
  throw JsonError("iterating a " + typeName());
}

Json::iterator Json::end() {
  if (is_object()) return iterator(object_.end());
  if (is_array() || is_null()) return iterator(array_.end());
  throw JsonError("iterating a " + typeName());
}

Json::const_iterator Json::begin() const {
  if (is_object()) return const_iterator(object_.begin());
  if (is_array() || is_null()) return const_iterator(array_.begin());
  throw JsonError("iterating a " + typeName());
}

Json::const_iterator Json::end() const {
  if (is_object()) return const_iterator(object_.end());
  if (is_array() || is_null()) return const_iterator(array_.end());
  throw JsonError("iterating a " + typeName());
}

std::string Json::dump(int indent) const { return toLib(*this).dump(indent); }

bool operator==(const Json& x, const Json& y) {
  using T = Json::Type;
  // Numbers are handled before the kinds are compared, otherwise 3 and 3u would differ by kind
  // alone.
  if (x.is_number() && y.is_number()) {
    // Integers compare exactly, whatever their sign kind; a float with
    // anything compares as a double.
    if (x.type_ == T::Float || y.type_ == T::Float) return x.number() == y.number();
    if (x.type_ == y.type_) return x.type_ == T::Integer ? x.int_ == y.int_ : x.unsigned_ == y.unsigned_;
    const Json& s = x.type_ == T::Integer ? x : y;
    const Json& u = x.type_ == T::Integer ? y : x;
    // The sign test comes first because the cast wraps: -1 would become the largest 64-bit
    // unsigned value and compare equal to it.
    return s.int_ >= 0 && static_cast<std::uint64_t>(s.int_) == u.unsigned_;
  }
  // A discarded value equals nothing, not even itself.
  if (x.type_ != y.type_ || x.is_discarded()) return false;
  switch (x.type_) {
    case T::Null: return true;
    case T::Boolean: return x.bool_ == y.bool_;
    case T::String: return x.text_ == y.text_;
    // Elements are compared with this same operator, so [1, 2] equals [1.0, 2u].
    case T::Array: return x.array_ == y.array_;
    case T::Object: return x.object_ == y.object_;
    default: return false;
  }
}

std::ostream& operator<<(std::ostream& os, const Json& v) {
  // dump() throws on a discarded value, so a placeholder is printed for it instead.
  return os << (v.is_discarded() ? std::string("<discarded>") : v.dump());
}

// GoogleTest finds this overload through the namespace of Json and uses it in failure messages.
void PrintTo(const Json& v, std::ostream* os) { *os << v; }

}  // namespace e2e
