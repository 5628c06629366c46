// The storage kind that CMPMODEL selects, and the length of a text (see
// modstore.h).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "host/options.h"
#include "tarvelix/store/modstore.h"

// The text of CMPMODEL as the host keeps it, compared exactly: length and
// bytes, letter case significant, no blanks trimmed. Anything else,
// including "catalog", an unset option or one the host does not know,
// selects both forms.
StorageKind modstoreio_storagekind() {
  char buf[16] = {};
  size_t len = 0;
  if (qzOptionText("CMPMODEL", buf, sizeof buf, &len) != 0) return kStoreBoth;
  if (len >= sizeof buf) return kStoreBoth;   // longer than any of the words
  const std::string_view v(buf, len);
  if (v == "CATALOG") return kStoreCatalog;
  if (v == "XML") return kStoreXml;
  return kStoreBoth;
}

int32_t modstore_strlen(const char* text) { return text ? (int32_t)std::strlen(text) : 0; }
