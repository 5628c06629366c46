// The one table of the output-delivery protocol that this host serves:
// every message id and attribute code that the procedure sends, with what
// each means here. Codes not in the table are kept on the object they came
// with and shown in the JSON output; nothing is dropped silently.
#pragma once
#include <cstdint>

namespace minihost {

struct OutputCode {
  uint32_t code;
  const char* name;     // short key, used in the JSON output
  const char* meaning;
};

// Message ids (null when unknown).
const OutputCode* outputMessage(uint32_t id);
// Attribute codes (null when unknown).
const OutputCode* outputAttribute(uint32_t code);
// Every message id of the table, for registering generic handlers.
const OutputCode* outputMessages(int* count);

}  // namespace minihost
