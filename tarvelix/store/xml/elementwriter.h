// The XML element writer of stored models. A record of a model description
// data set holds one fragment made of three element kinds, with no
// whitespace, no declaration and no line breaks between elements:
//   list    <L n="NAME"> ... </L>
//   string  <S n="NAME"><![CDATA[TEXT]]></S>
//   number  <N n="NAME">TEXT</N>
// Names are escaped as attribute values (&amp; &quot; &lt; &gt;); a text
// holding the CDATA end marker "]]>" is split over two CDATA sections so
// that it comes back byte for byte (a text that is not UTF-8 comes back
// with U+FFFD for each bad byte: the document stays well-formed). Numbers are written in their shortest
// form that reads back as the same double; missing values as "." (the
// ordinary one), "._" and ".A" to ".Z", a form no number has.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The text of one number element's content.
std::string modstore_numtext(double v);
// s as well-formed XML character data: valid UTF-8 unchanged, U+FFFD in
// place of each byte that is not (a Latin-1 byte of a program, say) and of
// each control character XML does not allow.
std::string modstore_xmltext(std::string_view s);
// The escaped form of an attribute value (its text made well-formed first).
std::string modstore_escattr(std::string_view s);
// The CDATA section(s) holding s exactly (its text made well-formed first).
std::string modstore_cdata(std::string_view s);

class XmlFragment {
 public:
  void listBeg(std::string_view name);
  void listEnd();
  void str(std::string_view name, std::string_view text);
  void num(std::string_view name, double v);
  void integer(std::string_view name, int64_t v);
  // Present only when set: the number text "1".
  void flag(std::string_view name, bool on);
  // A list `name` of number elements "Value"; nothing for an empty list.
  void numList(std::string_view name, const std::vector<double>& values);
  // A list `name` with "VarNames" (the names joined by ",") and "NumVars";
  // nothing for an empty list. False when nothing was written.
  bool nameList(std::string_view name, const std::vector<std::string>& names);
  // A library reference list: "Fullname" and, when the text names a
  // library, "Libname".
  void libRef(std::string_view name, std::string_view fullName);
  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};
