/*
 * Quotes text for generated host code and tests whether text is a plain name. Both quoting entry
 * points get their result from quotedPart; nrstrquote writes it back into the caller's buffer,
 * nrstrquoted returns it. isHostNamePath splits at periods and hands each piece to isHostName.
 */
#include "tarvelix/frame/offered.h"
#include "tarvelix/frame/strquote.h"

#include <cstring>

namespace {

std::string quotedPart(std::string_view v, int32_t mode) {
  const char q = mode == 1 ? '"' : '\'';
  // In mode 1, a&b(c) becomes %nrstr("a&b%(c%)"); without & or % the parentheses stay bare.
  const bool protect = mode == 1 && v.find_first_of("&%") != std::string_view::npos;
  std::string out;
  out.reserve(v.size() * 2 + 10);
  if (protect) out += "%nrstr(";
  out += q;
  for (char c : v) {
    if (c == q) out += q;
    else if (protect && (c == '%' || c == '(' || c == ')')) out += '%';
    out += c;
  }
  out += q;
  if (mode == 3) out += 'n';
  if (protect) out += ')';
  return out;
}

bool nameChar(char c, bool first) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (!first && c >= '0' && c <= '9');
}

}  // namespace

int32_t nrstrquote(char* buf, int32_t capacity, int32_t length, int32_t mode, int32_t width) {
  if (!buf || length < 0 || capacity < length) return -1;
  // 0 means the whole text; only widths 1 to length - 1 quote just the leading part.
  if (width == length || width < 0 || width > length) width = 0;
  const int32_t quoted = width ? width : length;
  std::string head = quotedPart(std::string_view(buf, static_cast<size_t>(quoted)), mode);
  const size_t rest = static_cast<size_t>(length - quoted);
  if (head.size() + rest > static_cast<size_t>(capacity)) return -1;
  // The tail moves first, since the longer head would overwrite it. The returned length leaves the
  // tail out.
  std::memmove(buf + head.size(), buf + quoted, rest);
  std::memcpy(buf, head.data(), head.size());
  return static_cast<int32_t>(head.size());
}

std::string nrstrquoted(std::string_view value, int32_t mode) { return quotedPart(value, mode); }

bool isHostName(std::string_view text, int32_t maxLen) {
  if (text.empty() || text.size() > static_cast<size_t>(maxLen)) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (!nameChar(text[i], i == 0)) return false;
  return true;
}

bool isHostNamePath(std::string_view text, int32_t maxLen) {
  int parts = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty piece fails in isHostName, so a..b is refused.
    if (!isHostName(part, maxLen) || ++parts > 3) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}
