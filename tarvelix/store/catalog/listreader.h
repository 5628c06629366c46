// Typed getters over a stored list tree (host/lists.h), shared by every
// reader of the catalog form: each keeps the first failure with its reason
// and answers empty values after it, so that a reader can read on and say
// at the end why the tree was refused.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/lists.h"
#include "tarvelix/store/xml/readrecords.h"

struct ListReader {
  HostListSpace* space;
  std::string why;  // the first failure; empty while none
  // The embedded setting: the items that the run writes its results under
  // are replaced by them, so one of another kind reads as absent.
  bool resultsReplaced = false;

  bool replacedItem(const char* name) const;

  bool fail(const std::string& w);
  // The sub-list of that name; null when absent (a failure when required)
  // or when it is not a list.
  const HostList* sub(const HostList* l, const char* name, bool required = true);
  // A text of at most maxLen characters; "" when absent and not required.
  std::string text(const HostList* l, const char* name, bool required, size_t maxLen);
  // A whole number from lo to hi, of any numeric kind; dflt when absent.
  int32_t integer(const HostList* l, const char* name, int32_t dflt, int32_t lo, int32_t hi);
  // A number of any numeric kind, finite unless anyValue; dflt when absent.
  double number(const HostList* l, const char* name, double dflt, bool anyValue = false);
  // Whether the list holds an item of that name, of any kind.
  bool has(const HostList* l, const char* name) const;
  // An on/off item: on when present as a text that is not empty.
  bool flag(const HostList* l, const char* name);
  // The unnamed texts of a name list, upper-cased, each a host name (path:
  // up to three names joined by dots); absent: empty.
  std::vector<std::string> names(const HostList* l, const char* name, bool path = true);
  // The numbers of a number list, of any numeric kind.
  std::vector<double> numbers(const HostList* l, const char* name, bool required);
  // The whole numbers of a list; absent: empty.
  std::vector<int32_t> integers(const HostList* l, const char* name);
  // The operands of a list: unnamed texts (names) and finite numbers.
  std::vector<LoadedOperand> operands(const HostList* l, const char* name);
};
