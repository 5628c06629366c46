// Reading the XML fragments of a stored model into an ML document.
//
// The XML parser library scans the text and calls three handlers (start
// tag, character data, end tag) that build the tree: an element whose tag
// begins with L becomes a list node, N a number node, S a string node (a
// counted-string node when the parser is made for counted texts); its name
// comes from the attribute that begins with n. Other tags are transparent:
// their children land in the enclosing list. A start tag carrying the
// attribute xmlns:xsi is skipped the same way.
//
// A stored document is outside input. The parser refuses, with a reason:
// any document type declaration (so no entity is ever defined or
// expanded), external entities, nesting deeper than the limit, element
// texts and attribute values longer than the limits, a document larger than
// the limit, a node pool that outgrows its byte limit, elements inside a
// number or string element, numbers that cannot be read, and text that is
// not well-formed UTF-8 XML. Character data is gathered over every piece up
// to the element's end tag. Open lists are kept on a stack, so each event
// costs the same at any depth.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "tarvelix/store/xml/doctree.h"

struct MlLimits {
  int32_t maxDepth = 256;                    // open elements
  size_t maxText = 1u << 20;                 // bytes of one element's text
  size_t maxAttribute = 64u * 1024;          // bytes of one attribute value
  size_t maxDocument = 32u << 20;            // bytes of one text to parse
  size_t maxPoolBytes = 64u << 20;           // node pool of one parse
};

// Handler statuses.
inline constexpr uint32_t kMlStatusNoMemory = 0x803FC002u;
inline constexpr uint32_t kMlStatusBadNumber = 0x803FC003u;
inline constexpr uint32_t kMlStatusRefused = 0x803FC004u;

struct MlParser;

MlParser* modml_parsernew(int counted, const MlLimits& limits);
MlParser* modml_parsernew2(int counted);  // the default limits
// Parses text (length below 1: NUL-terminated) into root (a new list from
// the node pool when null). Returns the root, or null when the text is
// refused; the reason is then modml_parseerror's. A parser parses one text
// between resets: call modml_parserreset before the next.
MlList* modml_parse(const char* text, int64_t length, MlList* root, MlParser* parser);
// Clears the parse state and the error and releases every node of earlier
// parses; the counted flag and the limits stay.
void modml_parserreset(MlParser* parser);
void modml_parserfree(MlParser* parser);
// The pool the parsed nodes come from.
MlPool* modml_nodepool(MlParser* parser);
// Why the last parse was refused ("" when it was not), with the line; and,
// when status is given, the handler status of the refusal (0 when the XML
// parser itself refused the text or nothing was refused).
const std::string& modml_parseerror(const MlParser* parser, uint32_t* status = nullptr);

// Reads a number text as the stored documents write it: "." and the
// special missing values ".A"-".Z", "._" give missing values; surrounding
// blanks are ignored. Returns false when the text is not a number.
bool modml_readnumber(const char* text, size_t len, double* out);
