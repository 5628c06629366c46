// Reading the XML fragments of a stored model into an ML document, through
// the XML parser library with every defence that outside input needs.
#include "tarvelix/store/xml/parser.h"

#include <expat.h>

#include <charconv>
#include <cstring>
#include <new>
#include <vector>

#include "host/missing.h"

namespace {

// The kind decides what the handlers do with an element: strings and numbers gather text and take
// no children, a list becomes the container for what follows, and a transparent element leaves no
// trace in the tree.
enum FrameKind : uint8_t { kFrameList, kFrameString, kFrameNumber, kFrameTransparent };

// One frame is pushed for each start tag that onStart accepts and popped by the matching onEnd.
struct Frame {
  FrameKind kind;
  MlNode* node;  // the string or number node; null otherwise
};

// The wrapper element that lets a fragment hold several top-level
// elements; its tag is transparent.
constexpr char kWrapOpen[] = "<_mlfragment_>";
// Fed as the last piece with the final flag, so that the library also checks that the wrapper
// closes around balanced elements.
constexpr char kWrapClose[] = "</_mlfragment_>";

}  // namespace

// The state shared by the handlers and modml_parse. The pool holds the nodes and the copied texts,
// so a parsed tree lasts until modml_parserreset or modml_parserfree; xml exists only while
// modml_parse runs.
struct MlParser {
  int counted = 0;
  MlLimits limits;
  MlPool pool;
  XML_Parser xml = nullptr;
  MlList* root = nullptr;
  std::vector<MlList*> lists;  // open lists, the root at the bottom
  std::vector<Frame> frames;   // open elements
  std::string text;            // character data of the open string or number
  // A non-empty error is also the failed flag, so a refusal must carry a reason.
  std::string error;
  uint32_t status = 0;

  MlParser(int c, const MlLimits& l) : counted(c), limits(l), pool(l.maxPoolBytes) {}
};

namespace {

// The first reason wins; later calls only stop the parser again. The line number is added only
// once the XML parser exists, so refusals of size or memory before that carry none.
void refuse(MlParser* p, uint32_t status, const std::string& why) {
  if (p->error.empty()) {
    p->status = status;
    p->error = why;
    if (p->xml) p->error += " (line " + std::to_string(XML_GetCurrentLineNumber(p->xml)) + ")";
  }
  // XML_FALSE makes the stop final: XML_Parse then reports an error and feed returns false.
  if (p->xml) XML_StopParser(p->xml, XML_FALSE);
}

// The element and text handlers test this first because the library may still deliver some events
// after XML_StopParser.
bool failed(const MlParser* p) { return !p->error.empty(); }

void XMLCALL onStart(void* ud, const XML_Char* tag, const XML_Char** atts) {
  auto* p = static_cast<MlParser*>(ud);
  if (failed(p)) return;
  // The wrapper takes a frame too. With the default limit of 256 a wrapped fragment can therefore
  // nest 255 elements.
  if (static_cast<int64_t>(p->frames.size()) >= p->limits.maxDepth) {
    refuse(p, kMlStatusRefused, "elements are nested deeper than " + std::to_string(p->limits.maxDepth) + " levels");
    return;
  }
  if (!p->frames.empty()) {
    FrameKind top = p->frames.back().kind;
    // A string or number gathers its text in the one shared buffer, which a child element would
    // clear.
    if (top == kFrameString || top == kFrameNumber) {
      refuse(p, kMlStatusRefused, std::string("element <") + tag + "> inside a number or string element");
      return;
    }
  }
  const char* name = nullptr;
  size_t nameLen = 0;
  bool skip = false;
  // The library passes names and values in turn, ended by a null pointer. Each value is measured,
  // even one that is then ignored.
  for (int i = 0; atts[i]; i += 2) {
    size_t len = std::strlen(atts[i + 1]);
    if (len > p->limits.maxAttribute) {
      refuse(p, kMlStatusRefused,
             "an attribute value of " + std::to_string(len) + " bytes is longer than " +
                 std::to_string(p->limits.maxAttribute));
      return;
    }
    // Only the first letter is tested, so if several attributes begin with n the last one gives
    // the name.
    if (atts[i][0] == 'n') {
      name = atts[i + 1];
      nameLen = len;
    } else if (std::strcmp(atts[i], "xmlns:xsi") == 0) {
      skip = true;
    }
  }
  // The wrapper's own tag begins with "_" and lands here, which is what makes it transparent.
  if (skip || (tag[0] != 'S' && tag[0] != 'N' && tag[0] != 'L')) {
    p->frames.push_back({kFrameTransparent, nullptr});
    return;
  }
  // The attribute strings belong to the library and last only for this call, so the name is copied
  // into the pool. An element without a name gets "".
  char* copied = p->pool.copyText(name ? name : "", nameLen);
  if (!copied) {
    refuse(p, kMlStatusNoMemory, "the document does not fit in the node memory");
    return;
  }
  MlList* container = p->lists.back();
  MlNode* node = nullptr;
  Frame f{kFrameTransparent, nullptr};
  if (tag[0] == 'S') {
    if (p->counted)
      node = modml_addcstr(container, copied, nullptr);
    else
      node = modml_addstr(container, copied, nullptr);
    f = {kFrameString, node};
  } else if (tag[0] == 'N') {
    // The node starts out missing, and onEnd replaces that only when there is text.
    node = modml_addnum(container, copied, kMissing);
    f = {kFrameNumber, node};
  } else {
    MlList* child = modml_newlist(&p->pool);
    node = child ? modml_addlist(container, copied, child) : nullptr;
    // From here the child is the container for the elements that follow, until onEnd pops it. It
    // is pushed only if its node was made.
    if (node) p->lists.push_back(child);
    f = {kFrameList, node};
  }
  if (!node) {
    refuse(p, kMlStatusNoMemory, "the document does not fit in the node memory");
    return;
  }
  p->text.clear();
  p->frames.push_back(f);
}

void XMLCALL onChars(void* ud, const XML_Char* s, int len) {
  auto* p = static_cast<MlParser*>(ud);
  if (failed(p) || p->frames.empty()) return;
  FrameKind top = p->frames.back().kind;
  if (top != kFrameString && top != kFrameNumber) return;  // blanks between elements
  // The library may deliver one text in several pieces, so the limit applies to the sum and is
  // tested before the buffer grows.
  if (p->text.size() + static_cast<size_t>(len) > p->limits.maxText) {
    refuse(p, kMlStatusRefused, "an element's text is longer than " + std::to_string(p->limits.maxText) + " bytes");
    return;
  }
  p->text.append(s, static_cast<size_t>(len));
}

// Finishes the innermost element: a list leaves the container stack, while a string or number
// turns the gathered text into its value. A transparent frame is simply dropped.
void XMLCALL onEnd(void* ud, const XML_Char*) {
  auto* p = static_cast<MlParser*>(ud);
  if (failed(p) || p->frames.empty()) return;
  Frame f = p->frames.back();
  p->frames.pop_back();
  if (f.kind == kFrameList) {
    p->lists.pop_back();
  } else if (f.kind == kFrameString) {
    if (p->text.empty()) return;  // no text: the value stays null
    char* t = p->pool.copyText(p->text.data(), p->text.size());
    if (!t) {
      refuse(p, kMlStatusNoMemory, "the document does not fit in the node memory");
      return;
    }
    if (p->counted) {
      // For a text of 3 bytes the first two fields are 4 and 3.
      MlText c{static_cast<int64_t>(p->text.size()) + 1, static_cast<int64_t>(p->text.size()), t};
      modml_setvalue(f.node, &c);
    } else {
      modml_setvalue(f.node, t);
    }
  } else if (f.kind == kFrameNumber) {
    if (p->text.empty()) return;  // no text: the value stays missing
    double v;
    // Blanks alone are not an empty text: they reach modml_readnumber, which returns false for
    // them, and the document is refused.
    if (!modml_readnumber(p->text.data(), p->text.size(), &v)) {
      std::string shown = p->text.substr(0, 40);
      refuse(p, kMlStatusBadNumber, "the number text \"" + shown + "\" of \"" + f.node->name.ptr + "\" cannot be read");
      return;
    }
    modml_setnum(f.node, v);
  }
}

// A document type declaration could define entities (and expand them by the
// billion); none is ever needed, so the parse stops at its start.
void XMLCALL onDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  refuse(static_cast<MlParser*>(ud), kMlStatusRefused, "a document type declaration is refused");
}

void XMLCALL onEntityDecl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                          const XML_Char*, const XML_Char*) {
  refuse(static_cast<MlParser*>(ud), kMlStatusRefused, "an entity declaration is refused");
}

int XMLCALL onExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  // The error return stops the parse with XML_ERROR_EXTERNAL_ENTITY_HANDLING, which modml_parse
  // turns into its own reason.
  return XML_STATUS_ERROR;
}

// Offset past blanks, comments and processing instructions from pos.
size_t skipMisc(const char* t, size_t n, size_t pos) {
  // Each round passes blanks and then at most one comment. Anything else, or a comment that never
  // closes, ends the walk at that position.
  for (;;) {
    while (pos < n && (t[pos] == ' ' || t[pos] == '\t' || t[pos] == '\r' || t[pos] == '\n')) ++pos;
    if (pos + 4 <= n && std::memcmp(t + pos, "<!--", 4) == 0) {
      const char* e = static_cast<const char*>(memmem(t + pos + 4, n - pos - 4, "-->", 3));
      if (!e) return pos;
      pos = static_cast<size_t>(e - t) + 3;
    } else {
      return pos;
    }
  }
}

// XML_Parse takes an int length, so a large text goes in pieces of at most 1 GiB. With final set,
// an empty piece still makes one call, which is what ends the document.
bool feed(MlParser* p, const char* s, size_t n, bool final) {
  while (n > 0 || final) {
    int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
    bool last = final && static_cast<size_t>(chunk) == n;
    if (XML_Parse(p->xml, s, chunk, last ? 1 : 0) != XML_STATUS_OK) return false;
    s += chunk;
    n -= static_cast<size_t>(chunk);
    if (last) break;
  }
  return true;
}

}  // namespace

bool modml_readnumber(const char* text, size_t len, double* out) {
  size_t b = 0, e = len;
  while (b < e && (text[b] == ' ' || text[b] == '\t' || text[b] == '\n' || text[b] == '\r')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\n' || text[e - 1] == '\r')) --e;
  // Nothing but blanks is no number; *out is written only on success.
  if (b == e) return false;
  const char* s = text + b;
  size_t n = e - b;
  if (n == 1 && s[0] == '.') {
    *out = kMissing;
    return true;
  }
  if (n == 2 && s[0] == '.') {
    if (s[1] == '_') {
      *out = std::bit_cast<double>(kMissingUnderscoreBits);
      return true;
    }
    char c = s[1];
    // A lower-case letter is taken as its capital, so ".b" reads as ".B".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') {
      *out = std::bit_cast<double>(missingLetterBits(c));
      return true;
    }
  }
  if (n > 64) return false;
  // Keeps out the words "inf" and "nan", which std::from_chars would accept.
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E')) return false;
  }
  // std::from_chars takes no leading plus sign, so it is removed here; a second sign, as in "+-5",
  // is refused.
  if (s[0] == '+') {
    ++s;
    --n;
    if (n == 0 || s[0] == '-' || s[0] == '+') return false;
  }
  double v = 0;
  auto r = std::from_chars(s, s + n, v);
  // The whole text must be used: "1.2.3" stops after "1.2" and fails, and "1e999" fails as out of
  // range.
  if (r.ec != std::errc() || r.ptr != s + n) return false;
  *out = v;
  return true;
}

MlParser* modml_parsernew(int counted, const MlLimits& limits) {
  return new (std::nothrow) MlParser(counted ? 1 : 0, limits);
}

MlParser* modml_parsernew2(int counted) { return modml_parsernew(counted, MlLimits{}); }

MlPool* modml_nodepool(MlParser* parser) { return parser ? &parser->pool : nullptr; }

const std::string& modml_parseerror(const MlParser* parser, uint32_t* status) {
  // Static because a reference is returned, which must stay valid when there is no parser.
  static const std::string none;
  if (status) *status = parser ? parser->status : 0;
  return parser ? parser->error : none;
}

void modml_parserreset(MlParser* parser) {
  if (!parser) return;
  parser->root = nullptr;
  parser->lists.clear();
  parser->frames.clear();
  parser->text.clear();
  parser->text.shrink_to_fit();
  parser->error.clear();
  parser->status = 0;
  // This ends the trees of earlier parses, so callers must have copied out what they keep.
  parser->pool.reset();
}

void modml_parserfree(MlParser* parser) {
  if (!parser) return;
  if (parser->xml) XML_ParserFree(parser->xml);
  delete parser;
}

// Feeds the optional XML declaration, the wrapper's start, the text and the wrapper's end to a
// fresh XML parser whose handlers fill root. The pool is not cleared here, so without a reset the
// nodes of several parses add up against its limit.
MlList* modml_parse(const char* text, int64_t length, MlList* root, MlParser* p) {
  if (!p) return nullptr;
  p->lists.clear();
  p->frames.clear();
  p->text.clear();
  p->error.clear();
  p->status = 0;
  if (!text) {
    p->error = "no text to read";
    p->status = kMlStatusRefused;
    return nullptr;
  }
  size_t n = length < 1 ? std::strlen(text) : static_cast<size_t>(length);
  if (n > p->limits.maxDocument) {
    refuse(p, kMlStatusRefused,
           "the document of " + std::to_string(n) + " bytes is larger than " + std::to_string(p->limits.maxDocument));
    return nullptr;
  }
  if (!root) root = modml_newlist(&p->pool);
  if (!root) {
    refuse(p, kMlStatusNoMemory, "the document does not fit in the node memory");
    return nullptr;
  }
  p->root = root;
  // onStart adds to the back of this stack, so the root must be there before the first event.
  p->lists.push_back(root);

  // Forced to UTF-8 whatever the document declares; no namespaces.
  p->xml = XML_ParserCreate("UTF-8");
  if (!p->xml) {
    refuse(p, kMlStatusNoMemory, "the XML parser cannot be made");
    return nullptr;
  }
  XML_SetUserData(p->xml, p);
  XML_SetElementHandler(p->xml, onStart, onEnd);
  XML_SetCharacterDataHandler(p->xml, onChars);
  XML_SetStartDoctypeDeclHandler(p->xml, onDoctype);
  XML_SetEntityDeclHandler(p->xml, onEntityDecl);
  XML_SetParamEntityParsing(p->xml, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetExternalEntityRefHandler(p->xml, onExternalEntity);

  // An XML declaration goes first; a fragment is then read inside a
  // transparent wrapper so that it may hold several top-level elements. A
  // text whose prolog holds a document type declaration is fed as it is, so
  // that the declaration handler refuses it by name.
  size_t pos = 0;
  // An XML declaration is legal only at the very start, so it has to be fed before the wrapper.
  // For <?xml version="1.0"?> pos becomes 21.
  if (n >= 5 && std::memcmp(text, "<?xml", 5) == 0) {
    const char* e = static_cast<const char*>(memmem(text, n, "?>", 2));
    if (e) pos = static_cast<size_t>(e - text) + 2;
  }
  // body serves only to look for a document type declaration; the feeding starts at pos, so the
  // library sees the comments as well.
  size_t body = skipMisc(text, n, pos);
  bool wrap = !(body + 9 <= n && std::memcmp(text + body, "<!DOCTYPE", 9) == 0);
  bool ok = feed(p, text, pos, false);
  if (ok && wrap) ok = feed(p, kWrapOpen, sizeof kWrapOpen - 1, false);
  if (ok) ok = feed(p, text + pos, n - pos, !wrap);
  if (ok && wrap) ok = feed(p, kWrapClose, sizeof kWrapClose - 1, true);
  // A reason set by a handler is kept. Only when there is none does the library's own error code
  // become the reason, with status 0.
  if (!ok && !failed(p)) {
    XML_Error code = XML_GetErrorCode(p->xml);
    p->status = 0;
    p->error = std::string("the text is not well-formed XML: ") + XML_ErrorString(code) + " (line " +
               std::to_string(XML_GetCurrentLineNumber(p->xml)) + ")";
    if (code == XML_ERROR_EXTERNAL_ENTITY_HANDLING) p->error = "an external entity is refused";
  }
  XML_ParserFree(p->xml);
  p->xml = nullptr;
  if (!ok || failed(p)) {
    // The nodes built so far stay in the pool until the next reset, but the caller gets no pointer
    // to them.
    p->lists.clear();
    p->frames.clear();
    return nullptr;
  }
  p->lists.clear();
  return root;
}
