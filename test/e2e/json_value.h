// A JSON value of the end-to-end tests' own: the documents the command
// writes with --json, the facts files and the catalog entries' JSON, read,
// edited and written back. It is a plain tree of values; only its parse and
// its text (json_value.cpp) reach the JSON library, so the tests that read
// JSON do not compile that library each.
//
// It answers as that library's value does where the tests lean on it:
// numbers keep their kind (a signed or unsigned integer, a float) and
// compare across kinds by value; an object's members are in the order of
// their keys; a braced list of two-element lists each led by a text is an
// object, any other braced list an array; iterating an object gives its
// values, and the iterator's key() names each.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace e2e {

// A failed read of a value: the text is not JSON, a value is not of the
// kind asked for, a member or an element is absent.
class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Json {
 public:
  enum class Type : std::uint8_t { Null, Object, Array, String, Boolean, Integer, Unsigned, Float, Discarded };
  using Array = std::vector<Json>;
  using Object = std::map<std::string, Json>;

 private:
  template <bool Const>
  class Iter {
    using ArrayIt = std::conditional_t<Const, Array::const_iterator, Array::iterator>;
    using ObjectIt = std::conditional_t<Const, Object::const_iterator, Object::iterator>;

   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = Json;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const Json&, Json&>;
    using pointer = std::conditional_t<Const, const Json*, Json*>;

    Iter() = default;
    Iter(ArrayIt a) : a_(a) {}
    Iter(ObjectIt o) : o_(o), object_(true) {}
    // A mutable iterator reads as a constant one.
    template <bool C = Const, std::enable_if_t<C, int> = 0>
    Iter(const Iter<false>& other) : a_(other.a_), o_(other.o_), object_(other.object_) {}

    reference operator*() const { return object_ ? o_->second : *a_; }
    pointer operator->() const { return &**this; }
    reference value() const { return **this; }
    // The member's key; an array's element has none.
    const std::string& key() const {
      if (!object_) throw JsonError("an array element has no key");
      return o_->first;
    }
    Iter& operator++() {
      if (object_) ++o_;
      else ++a_;
      return *this;
    }
    Iter operator++(int) {
      Iter was = *this;
      ++*this;
      return was;
    }
    Iter& operator--() {
      if (object_) --o_;
      else --a_;
      return *this;
    }
    Iter operator--(int) {
      Iter was = *this;
      --*this;
      return was;
    }
    friend bool operator==(const Iter& x, const Iter& y) {
      return x.object_ == y.object_ && (x.object_ ? x.o_ == y.o_ : x.a_ == y.a_);
    }

   private:
    friend class Json;
    template <bool>
    friend class Iter;
    ArrayIt a_{};
    ObjectIt o_{};
    bool object_ = false;
  };

 public:
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  // The members of an object as key() and value(), for a loop.
  class Items {
   public:
    struct Item {
      const_iterator at;
      const std::string& key() const { return at.key(); }
      const Json& value() const { return *at; }
    };
    struct ItemIter {
      const_iterator at;
      Item operator*() const { return {at}; }
      ItemIter& operator++() {
        ++at;
        return *this;
      }
      friend bool operator==(const ItemIter& x, const ItemIter& y) { return x.at == y.at; }
    };
    ItemIter begin() const { return {b_}; }
    ItemIter end() const { return {e_}; }

   private:
    friend class Json;
    Items(const_iterator b, const_iterator e) : b_(b), e_(e) {}
    const_iterator b_, e_;
  };

  Json() = default;
  Json(std::nullptr_t) {}
  template <class B, std::enable_if_t<std::is_same_v<B, bool>, int> = 0>
  Json(B b) : type_(Type::Boolean), bool_(b) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>, int> = 0>
  Json(I i) : type_(Type::Integer), int_(i) {}
  template <class U,
            std::enable_if_t<std::is_integral_v<U> && !std::is_same_v<U, bool> && std::is_unsigned_v<U>, int> = 0>
  Json(U u) : type_(Type::Unsigned), unsigned_(u) {}
  template <class F, std::enable_if_t<std::is_floating_point_v<F>, int> = 0>
  Json(F f) : type_(Type::Float), float_(static_cast<double>(f)) {}
  Json(const char* s) : type_(Type::String), text_(s) {}
  Json(std::string s) : type_(Type::String), text_(std::move(s)) {}
  // An object when every element is a two-element array led by a text
  // (the key), else an array.
  Json(std::initializer_list<Json> init);

  static Json array(std::initializer_list<Json> init = {});
  static Json object();
  // The document in `text`. When it is not JSON: a JsonError, or with
  // `allowExceptions` false a discarded value.
  static Json parse(const std::string& text, std::nullptr_t = nullptr, bool allowExceptions = true);
  static Json parse(std::istream& in, std::nullptr_t = nullptr, bool allowExceptions = true);

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_boolean() const { return type_ == Type::Boolean; }
  bool is_number() const { return type_ == Type::Integer || type_ == Type::Unsigned || type_ == Type::Float; }
  bool is_number_integer() const { return type_ == Type::Integer || type_ == Type::Unsigned; }
  bool is_number_float() const { return type_ == Type::Float; }
  bool is_string() const { return type_ == Type::String; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_object() const { return type_ == Type::Object; }
  bool is_discarded() const { return type_ == Type::Discarded; }

  // Elements of an array, members of an object; 0 for null, 1 for any
  // other single value.
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  bool contains(const std::string& key) const { return is_object() && object_.count(key) != 0; }

  // A member by key: a null member is added to an object (a null value
  // becomes an object first). Read-only, an absent member is null.
  Json& operator[](const std::string& key);
  const Json& operator[](const std::string& key) const;
  Json& operator[](const char* key) { return (*this)[std::string(key)]; }
  const Json& operator[](const char* key) const { return (*this)[std::string(key)]; }
  // An element by index: an array grows to hold it (a null value becomes
  // an array first). Read-only, an index past the end is a JsonError.
  Json& operator[](std::size_t index);
  const Json& operator[](std::size_t index) const;
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, std::size_t>, int> = 0>
  Json& operator[](I index) {
    return (*this)[static_cast<std::size_t>(index)];
  }
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, std::size_t>, int> = 0>
  const Json& operator[](I index) const {
    return (*this)[static_cast<std::size_t>(index)];
  }
  // The first and the last element of an array (a JsonError when there
  // is none).
  Json& front() { return at(0); }
  const Json& front() const { return at(0); }
  Json& back();
  const Json& back() const;
  // A member or element that must be there (a JsonError when not).
  Json& at(const std::string& key);
  const Json& at(const std::string& key) const;
  Json& at(std::size_t index);
  const Json& at(std::size_t index) const;

  // A member's value read as T, or `fallback` when the object has no such
  // member (a JsonError when this is not an object).
  template <class T>
  T value(const std::string& key, const T& fallback) const {
    if (!is_object()) throw JsonError("value() of a " + typeName() + ", not an object");
    const auto it = object_.find(key);
    return it == object_.end() ? fallback : it->second.get<T>();
  }
  std::string value(const std::string& key, const char* fallback) const { return value(key, std::string(fallback)); }

  // The value read as T: a number (any kind converts), a bool, a text, a
  // vector of those, or a Json. A JsonError when the kind does not fit.
  template <class T>
  T get() const;

  void push_back(Json v);
  // Removes the element at `index` of an array, the member `key` of an
  // object, or the element or member an iterator points at.
  void erase(std::size_t index);
  std::size_t erase(const std::string& key);
  iterator erase(const_iterator at);

  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  Items items() const { return {begin(), end()}; }

  // The text of the value: compact, or indented by `indent` spaces.
  std::string dump(int indent = -1) const;

  friend bool operator==(const Json& x, const Json& y);
  friend std::ostream& operator<<(std::ostream& os, const Json& v);

 private:
  std::string typeName() const;
  double number() const;

  Type type_ = Type::Null;
  bool bool_ = false;
  std::int64_t int_ = 0;
  std::uint64_t unsigned_ = 0;
  double float_ = 0;
  std::string text_;
  Array array_;
  Object object_;
};

// How a failed expectation shows a value: its text.
void PrintTo(const Json& v, std::ostream* os);

namespace jsondetail {
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
}  // namespace jsondetail

template <class T>
T Json::get() const {
  if constexpr (std::is_same_v<T, Json>) {
    return *this;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!is_boolean()) throw JsonError("a " + typeName() + " read as a bool");
    return bool_;
  } else if constexpr (std::is_arithmetic_v<T>) {
    if (type_ == Type::Integer) return static_cast<T>(int_);
    if (type_ == Type::Unsigned) return static_cast<T>(unsigned_);
    if (type_ == Type::Float) return static_cast<T>(float_);
    throw JsonError("a " + typeName() + " read as a number");
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!is_string()) throw JsonError("a " + typeName() + " read as a text");
    return text_;
  } else {
    static_assert(jsondetail::IsVector<T>::value, "Json::get reads numbers, bools, texts and vectors of them");
    if (!is_array()) throw JsonError("a " + typeName() + " read as a list");
    T out;
    out.reserve(array_.size());
    for (const Json& e : array_) out.push_back(e.get<typename T::value_type>());
    return out;
  }
}

}  // namespace e2e
