// A JSON text is checked for its nesting depth through the SAX interface
// before a document is built from it, so that no stored text can exhaust
// the stack of a reader or writer of the document.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace minihost {

class JsonDepthCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit JsonDepthCheck(int maxDepth) : maxDepth_(maxDepth) {}
  bool tooDeep = false;
  std::string syntax;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    syntax = ex.what();
    return false;
  }

  // True when the text is JSON nested no deeper than the limit; otherwise
  // tooDeep or syntax says why.
  bool check(const std::string& text) { return nlohmann::json::sax_parse(text, this); }

 private:
  int maxDepth_;
  int depth_ = 0;
  bool enter() {
    if (++depth_ <= maxDepth_) return true;
    tooDeep = true;
    return false;
  }
  bool leave() {
    --depth_;
    return true;
  }
};

}  // namespace minihost
