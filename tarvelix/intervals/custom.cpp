// Custom intervals: the INTERVALDS option, the session's set of registered
// names and loaded period tables, and the default format of a custom
// interval from its data set.
#include <algorithm>
#include <cmath>
#include <new>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/cint.h"
#include "host/ext.h"
#include "host/msg.h"
#include "host/options.h"
#include "host/session.h"
#include "host/shown.h"
#include "host/tables.h"
#include "host/textcase.h"
#include "tarvelix/frame/member.h"
#include "tarvelix/intervals/custom_internal.h"
#include "tarvelix/intervals/intervals.h"

namespace {

// Width of the name, library and member fields. They are blank-padded and carry no terminating
// null, so each is read together with its own length.
constexpr int kNameField = 32;

// Separators for intdstoken. '.' is not among them, so a two-part data set name stays one token;
// intdsread has its own, different set.
bool isDelim(char c) { return c == ' ' || c == '(' || c == ')' || c == ',' || c == '='; }

// Fills the whole field with blanks first, then copies at most 32 characters; longer text is cut
// without notice. The empty test keeps memcpy away from the null pointer of a default string_view.
void padCopy(char* field, std::string_view s) {
  std::memset(field, ' ', kNameField);
  if (!s.empty()) std::memcpy(field, s.data(), std::min<size_t>(s.size(), kNameField));
}

// An all-blank field gives 0, which is how an absent member is recognised later.
int16_t trimmedLength(const char* field) {
  int n = kNameField;
  while (n > 0 && field[n - 1] == ' ') --n;
  return (int16_t)n;
}

// A failed lookup gives an empty string, the same as an option with no text.
std::string optionText(const char* name) {
  char buf[4096];
  size_t len = 0;
  if (qzOptionText(name, buf, sizeof buf, &len) != 0) return {};
  // The reported length is capped at the buffer size, so the string is not built from bytes past
  // the 4096 that buf holds.
  return std::string(buf, std::min(len, sizeof buf));
}

// The INTERVALDS pairs that can be read, upper case, in order.
std::vector<IntervalDsEntry> optionEntries() {
  std::vector<IntervalDsEntry> out;
  // Unreadable pairs are dropped silently here because no error list is passed; registerEntries is
  // the one that logs them.
  intdsread(asciiUpper(optionText("INTERVALDS")), &out, nullptr);
  return out;
}

// The length is capped at the field width because intdstoken can store a name length greater than
// the 32 characters kept.
std::string entryName(const IntervalDsEntry& e) {
  return std::string(e.name, (size_t)std::min<int>(e.nameLength, kNameField));
}

// Which entry a specification text names: the whole text, or the name
// followed by the multiplier, or by multiplier, '.' and shift + 1.
int matchEntry(const std::vector<IntervalDsEntry>& entries, std::string_view text, int32_t mult, int32_t shift,
               int32_t* outMult, int32_t* outShift) {
  // The whole text is tried against every name before any suffix is split off, so a name that ends
  // in digits wins. With names ABC and ABC2, the text ABC2 gives ABC2 with multiplier 1, not ABC
  // with multiplier 2. Of duplicate names, the first in the option is taken.
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].nameLength <= kNameField && entryName(entries[i]) == text) {
      *outMult = 1;
      *outShift = 0;
      return (int)i;
    }
  // Without a positive multiplier no suffix can be formed, so only the whole-name match above
  // counts.
  if (mult <= 0) return -1;
  const std::string M = std::to_string(mult);
  // The text form of a shift counts from 1, the value from 0: multiplier 2 and shift 2 give "2.3",
  // so ABC2.3 matches ABC. The addition is done in 64 bits so that the largest 32-bit shift does
  // not overflow.
  const std::string S = M + "." + std::to_string((int64_t)shift + 1);
  for (size_t i = 0; i < entries.size(); ++i) {
    const IntervalDsEntry& e = entries[i];
    // A name longer than its field was cut and cannot be compared reliably. A name longer than the
    // text cannot be its prefix.
    if (e.nameLength > kNameField || (size_t)e.nameLength > text.size()) continue;
    if (text.substr(0, (size_t)e.nameLength) != entryName(e)) continue;
    const std::string_view rest = text.substr((size_t)e.nameLength);
    if (rest == M) {
      *outMult = mult;
      *outShift = 0;
      return (int)i;
    }
    if (rest == S) {
      *outMult = mult;
      *outShift = shift;
      return (int)i;
    }
    // The multiplier may be left out when it is 1 and the shift is 0: ABC.1 means the same as
    // plain ABC.
    if (mult == 1 && shift == 0 && rest == ".1") {
      *outMult = 1;
      *outShift = 0;
      return (int)i;
    }
  }
  return -1;
}

// The session's custom-interval set: the registry extension and its set,
// kept in a session slot under this anchor until the session ends.
struct CustomIntervalSet {
  const CintExtension* ext;
  CintSet* set;
};
constexpr const char* kAnchor = kCintSessionAnchor;
constexpr int32_t kAnchorLength = kCintSessionAnchorLength;
constexpr char16_t kExtName[] = u"qzecintc";

// Null covers both a failed slot read and a slot that exists but holds nothing; custintload then
// makes a new set.
CustomIntervalSet* slotSet(HostAnchors* a, int32_t slot) {
  void* v = nullptr;
  if (qzSessionSlotGet(a, slot, &v) != 0) return nullptr;
  return static_cast<CustomIntervalSet*>(v);
}

// Registers every INTERVALDS pair with the extension. A pair that cannot
// be read is one ERROR, once for the session, and is left out.
int32_t registerEntries(CustomIntervalSet* s) {
  std::vector<IntervalDsEntry> entries;
  std::vector<std::string> errors;
  intdsread(asciiUpper(optionText("INTERVALDS")), &entries, &errors);
  for (const std::string& why : errors) qzLogPrintf(MsgSeverity::Error, "%s", why.c_str());
  for (const IntervalDsEntry& e : entries) {
    // The first pair that cannot be registered ends the loop. Names already registered are not
    // undone here; custintload discards the whole set on failure.
    if (e.memberLength == 0 ||
        s->ext->registerName(s->set, e.name, e.nameLength, e.library, e.libraryLength, e.member, e.memberLength) < 0) {
      qzMsgPutRc((uint32_t)kCintFailure);
      return kCintFailure;
    }
  }
  return 0;
}

// Gets the session's set, making it on first use.
int32_t custintload(CustomIntervalSet** out) {
  *out = nullptr;
  HostAnchors* anchors = qzSessionAnchors();
  int32_t slot = 0, second = 0;
  int32_t st = qzSessionAnchorGet(anchors, 2, kAnchor, kAnchorLength, &slot, &second);
  if (st >= 0) {
    // An anchor whose slot is empty falls through, and the new set is put into that existing slot
    // further down.
    if (CustomIntervalSet* s = slotSet(anchors, slot)) {
      *out = s;
      return 0;
    }
  } else if (st != kSessionNoAnchor) {
    // Only a missing anchor leads to creation; other failures go back to the caller.
    return st;
  }
  // Value initialisation leaves both pointers null, which custintset_free relies on when it is
  // given a half-made set.
  auto* s = new (std::nothrow) CustomIntervalSet{};
  if (!s) return kCintNoMemory;
  // The lookup decides between the two ways to store the set: no anchor means a new key, slot and
  // anchor, while an existing anchor means its slot is filled.
  st = qzSessionAnchorGet(anchors, 2, kAnchor, kAnchorLength, &slot, &second);
  if (st == kSessionNoAnchor) {
    int32_t key = 0;
    // The key ties custintset_free to the slot as its destructor, so deleting the slot also
    // releases the set.
    st = qzSessionKeyCreate(custintset_free, &key, anchors, nullptr);
    if (st >= 0) st = qzSessionSlotCreate(anchors, &slot, s, key);
    if (st >= 0) {
      st = qzSessionAnchorSet(anchors, 1, kAnchor, kAnchorLength, slot);
      if (st < 0) {
        qzSessionSlotDelete(anchors, slot);  // frees the set
        // Returns at once because the slot's destructor has already freed s; going on to the
        // delete below would free it twice.
        return st;
      }
    }
  } else if (st >= 0) {
    st = qzSessionSlotSet(anchors, slot, s);
  }
  // Reached with a failure only while no slot owns the set, so it is deleted directly here.
  if (st < 0) {
    delete s;
    return st;
  }
  // The set is already in its slot before the extension is loaded, so each failure from here on is
  // undone by deleting the slot, whichever step failed.
  s->ext = static_cast<const CintExtension*>(qzExtensionLoad(kExtName, 8, 0));
  st = s->ext ? s->ext->setCreate(&s->set) : kCintFailure;
  if (st >= 0) st = registerEntries(s);
  if (st < 0) {
    // The slot goes, and the destructor with it ends what was made.
    int32_t again = 0;
    int32_t rc = qzSessionAnchorGet(anchors, 2, kAnchor, kAnchorLength, &again, &second);
    if (rc >= 0) rc = qzSessionSlotDelete(anchors, again);
    // A failed cleanup is only put out as a message; the caller still gets the status of the
    // original failure. s must not be used after the slot is deleted.
    if (rc < 0) qzMsgPutRc((uint32_t)rc);
    return st;
  }
  *out = s;
  return 0;
}

}  // namespace

// Takes one name and data set pair per call. A null *position starts at text; on 0 it points just
// past the pair, and on 1 there are no more pairs, it is null again and the entry is untouched. In
// "(ABC=LIB.M1)" the first call stops at ')', and the second skips it and ends. Any delimiter may
// separate the two parts, not just '='.
int32_t intdstoken(const char* text, IntervalDsEntry* entry, const char** position) {
  const char* p = *position ? *position : text;
  auto end = [&] {
    *position = nullptr;
    return 1;
  };
  if (!p || !*p) return end();
  while (*p && isDelim(*p)) ++p;
  if (!*p) return end();
  const char* n0 = p;
  while (*p && !isDelim(*p)) ++p;
  const std::string_view name(n0, (size_t)(p - n0));
  // A name with nothing after it is not a pair, so it ends the scan instead of giving a
  // half-filled entry.
  if (!*p) return end();
  while (*p && isDelim(*p)) ++p;
  if (!*p) return end();
  const char* d0 = p;
  while (*p && !isDelim(*p)) ++p;
  const std::string_view ds(d0, (size_t)(p - d0));
  std::memset(entry, 0, sizeof *entry);
  padCopy(entry->name, name);
  // Keeps the length of the full name although the field holds only 32 characters, so a length
  // above 32 marks a cut name. The cap keeps the value within int16_t.
  entry->nameLength = (int16_t)std::min<size_t>(name.size(), 32767);
  // The first '.' splits library from member, so A.B.C gives library A and member B.C. Without a
  // dot the whole text is the member and the library length is 0.
  const size_t dot = ds.find('.');
  if (dot == std::string_view::npos) {
    padCopy(entry->library, {});
    entry->libraryLength = 0;
    padCopy(entry->member, ds);
  } else {
    padCopy(entry->library, ds.substr(0, dot));
    entry->libraryLength = trimmedLength(entry->library);
    padCopy(entry->member, ds.substr(dot + 1));
  }
  // Measured on the padded field, so unlike the name length it cannot exceed 32; a data set such
  // as "LIB." gives 0.
  entry->memberLength = trimmedLength(entry->member);
  *position = p;
  return 0;
}

// Goes through the text once, adding good pairs to entries and a sentence per refused pair to
// errors, which may be null. One bad pair does not stop the ones after it. Unlike intdstoken it
// requires '=' and checks the names, so what it adds has a name and member of 1 to 32 characters.
void intdsread(std::string_view text, std::vector<IntervalDsEntry>* entries, std::vector<std::string>* errors) {
  auto refuse = [&](std::string_view pair, const std::string& why) {
    if (errors)
      errors->push_back("The INTERVALDS option's pair '" + qzShownText(pair) + "' cannot be read: " + why +
                        "; the pair is ignored.");
  };
  auto isName = [](std::string_view n) {
    if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return false;
    for (const char c : n)
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
  };
  auto space = [](char c) { return c == ' ' || c == ',' || c == '\t' || c == '\n' || c == '\r'; };
  // The pairs stand in parentheses or bare.
  size_t b = 0, e = text.size();
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  if (b < e && text[b] == '(') {
    ++b;
    if (e > b && text[e - 1] == ')') {
      --e;
    } else if (errors) {
      // Only reported: the pairs after the opening parenthesis are still read.
      errors->push_back("The INTERVALDS option '" + qzShownText(text) + "' has no closing parenthesis.");
    }
  }
  size_t i = b;
  while (i < e) {
    while (i < e && space(text[i])) ++i;
    if (i >= e) break;
    const size_t p0 = i;
    const size_t n0 = i;
    while (i < e && !space(text[i]) && text[i] != '=') ++i;
    const std::string_view name = text.substr(n0, i - n0);
    size_t j = i;
    while (j < e && space(text[j])) ++j;
    // Only the name is given up, and the scan goes on right after it: in "A B=M1", A is refused
    // and B=M1 is read. The name is not empty here, so i has moved and the loop cannot stall.
    if (j >= e || text[j] != '=') {
      refuse(name, "no '=' and data set follow the interval name");
      continue;
    }
    // Blanks around '=' are allowed, so "A = M1" is the same pair as "A=M1".
    ++j;
    while (j < e && space(text[j])) ++j;
    // The data set also ends at a second '='. "A=B=C" therefore gives the pair A=B, and the
    // remaining "=C" is refused for having no name.
    const size_t d0 = j;
    while (j < e && !space(text[j]) && text[j] != '=') ++j;
    const std::string_view ds = text.substr(d0, j - d0);
    const std::string_view pair = text.substr(p0, j - p0);
    // Moved on before the checks, so every refusal below can simply continue with the next pair.
    i = j;
    if (name.empty()) {
      refuse(pair, "no interval name stands before '='");
      continue;
    }
    if (!isName(name)) {
      refuse(pair, "the interval name is not a name (letters, digits and underscores, not beginning with a digit)");
      continue;
    }
    if (name.size() > (size_t)kNameField) {
      refuse(pair, "the interval name is longer than 32 characters");
      continue;
    }
    if (ds.empty()) {
      refuse(pair, "no data set follows '='");
      continue;
    }
    const size_t dot = ds.find('.');
    const std::string_view lib = dot == std::string_view::npos ? std::string_view() : ds.substr(0, dot);
    const std::string_view mem = dot == std::string_view::npos ? ds : ds.substr(dot + 1);
    // Tests for the dot and not for an empty library, so that M1 passes without a library while
    // ".M1" is refused.
    if (dot != std::string_view::npos && (!isName(lib) || lib.size() > 8)) {
      refuse(pair, "the library name is not 1 to 8 letters, digits or underscores starting with a letter");
      continue;
    }
    if (mem.empty()) {
      refuse(pair, "no member name follows the library");
      continue;
    }
    if (!isName(mem)) {
      refuse(pair, "the member name is not a name (letters, digits and underscores, not beginning with a digit)");
      continue;
    }
    if (mem.size() > (size_t)kNameField) {
      refuse(pair, "the member name is longer than 32 characters");
      continue;
    }
    IntervalDsEntry out;
    // The checks above keep each length within its field, so the copies below cut nothing and the
    // int16_t casts lose nothing.
    std::memset(&out, 0, sizeof out);
    padCopy(out.name, name);
    out.nameLength = (int16_t)name.size();
    padCopy(out.library, lib);
    out.libraryLength = (int16_t)lib.size();
    padCopy(out.member, mem);
    out.memberLength = (int16_t)mem.size();
    entries->push_back(out);
  }
}

// Finds the INTERVALDS pair that a specification names, reading the option afresh and not using
// the session's set. The text in work is changed to upper case in place, to agree with the
// upper-cased option. With no match, the multiplier and shift stay -1 and the entry returned is
// blank with zero lengths, so callers test memberLength.
IntervalDsEntry custintdef(IntervalSpec* work, int32_t* multiplier, int32_t* shift) {
  *multiplier = *shift = -1;
  // Every pair of the option takes part, however many there are.
  const std::vector<IntervalDsEntry> entries = optionEntries();
  for (int i = 0; i < work->textlen; ++i)
    if (work->text[i] >= 'a' && work->text[i] <= 'z') work->text[i] = char(work->text[i] - 'a' + 'A');
  const std::string_view text(work->text, (size_t)work->textlen);
  IntervalDsEntry none;
  std::memset(&none, 0, sizeof none);
  padCopy(none.name, {});
  padCopy(none.library, {});
  padCopy(none.member, {});
  int32_t m = -1, s = -1;
  const int i = matchEntry(entries, text, work->mult, work->shift, &m, &s);
  if (i < 0) return none;
  *multiplier = m;
  *shift = s;
  return entries[(size_t)i];
}

// Returns kIntervalCustom for a registered name, 0 for an unknown one and a negative status if the
// set cannot be made. The set is loaded before the name is looked at, so a load failure shows even
// for a null or empty name.
int32_t custintfind(const char* name, int32_t length) {
  CustomIntervalSet* set = nullptr;
  const int32_t st = custintload(&set);
  if (st < 0) return st;
  if (!name || length <= 0) return 0;
  return set->ext->exists(set->set, name, length) > 0 ? kIntervalCustom : 0;
}

// Destructor of the session slot, which also runs when custintload abandons a set, so either
// pointer may still be null.
void custintset_free(HostAnchors* anchors, int32_t slot) {
  CustomIntervalSet* s = slotSet(anchors, slot);
  if (!s) return;
  // The set goes before the extension because setRelease is reached through the extension. A
  // non-null set implies a non-null ext, since ext created it.
  if (s->set) s->ext->setRelease(s->set);
  s->set = nullptr;
  if (s->ext) qzExtensionRelease(s->ext);
  s->ext = nullptr;
  // Cleared before the delete so that the slot does not keep a pointer to freed memory.
  qzSessionSlotSet(anchors, slot, nullptr);
  delete s;
}

int32_t cint_readeropen(const IntervalDsEntry& e, CintReader* r) {
  // Zeroing lets cint_readerclose work on a reader that was only partly opened.
  std::memset(r, 0, sizeof *r);
  HostMemberRequest req;
  // The clamps turn a negative length into an empty name and keep the views inside their fields.
  modmember_request(&req, std::string_view(e.library, (size_t)std::clamp<int>(e.libraryLength, 0, 8)),
                    std::string_view(e.member, (size_t)std::clamp<int>(e.memberLength, 0, sizeof e.member)));
  int32_t st = qzTableOpenRead(&r->table, &req);
  // Callers do not close a reader that failed to open, so every failing path here must leave
  // nothing open.
  if (st != 0) {
    r->table = nullptr;
    return st < 0 ? st : kCintFailure;
  }
  int32_t ve = 0, vs = 0;
  HostVarDesc d{};
  // The list has room for the three possible columns. The tests run in order because each needs
  // the one before: the variable is found, then described, then bound only if it is numeric.
  if (qzTableBindListOpen(r->table, 3, &r->list) != 0 ||
      qzTableVarFind(r->table, "BEGIN", 5, &r->beginVar, 0) != 0 ||
      qzTableVarDesc(r->table, r->beginVar, &d) != 0 || d.type != kVarNumeric ||
      qzTableVarBind(r->list, r->beginVar, 0, &r->begin, 8, kBindNative, 0, 0) != 0) {
    cint_readerclose(r);
    return kCintFailure;
  }
  // END and SEASON are optional. If either cannot be found or bound, its flag stays false and the
  // open still succeeds.
  r->hasEnd = qzTableVarFind(r->table, "END", 3, &ve, 0) == 0 &&
              qzTableVarBind(r->list, ve, 0, &r->end, 8, kBindNative, 0, 0) == 0;
  r->hasSeason = qzTableVarFind(r->table, "SEASON", 6, &vs, 0) == 0 &&
                 qzTableVarBind(r->list, vs, 0, &r->season, 8, kBindNative, 0, 0) == 0;
  qzTableBindDone(r->table);
  qzTableBindListEnd(r->list);
  r->cursor.table = r->table;
  r->cursor.request = 11;
  return 0;
}

int32_t cint_readerrow(CintReader* r, int32_t request, int64_t row) {
  // Reset before each read, so a column that is not bound reads as missing and a failed read does
  // not leave the previous row's values behind.
  r->begin = r->end = r->season = missingfromcode('.');
  r->cursor.request = request;
  r->cursor.rowNumber = row;
  int32_t st = request == 11 ? qzCursorNext(&r->cursor) : qzCursorStart(&r->cursor);
  // Back to "next row", so a positioned read does not change what the cursor asks for afterwards.
  r->cursor.request = 11;
  st = qzIoRcCheck(&r->cursor, st, 1);
  if (st != 0) return st;
  return qzTableRowUnpack(r->list, 0) == 0 ? 0 : kCintRowRead;
}

// Ends the bind list before closing its table. The nulls make a second call harmless.
void cint_readerclose(CintReader* r) {
  if (r->list) qzTableReaderEnd(r->list);
  if (r->table) qzTableClose(r->table, 0);
  r->list = nullptr;
  r->table = nullptr;
}

namespace {

// The row routine the extension calls while it builds a table.
int32_t custintrows(HostCursor* cursor, const CintRowsRequest* req, CintRowsOut* out) {
  // Valid only while cursor is the first member of CintReader, so that both have the same address.
  auto* r = reinterpret_cast<CintReader*>(cursor);
  out->stored = 0;
  // Capacity is tested before a row is read, so a full batch does not consume a row it cannot
  // store. The position stays in the cursor, and a further call goes on with the next row.
  while (out->stored < req->capacity) {
    const int32_t st = cint_readerrow(r, 11, 0);
    // End of data is a normal finish: stored then holds the rows of this batch, possibly 0.
    if (st == kStatusEndOfData) break;
    if (st != 0) return kCintRowRead;
    out->begin[out->stored] = r->begin;
    // The end and season arrays are written only when the request's flags announce them.
    if (req->flags & kCintHasEnd) out->end[out->stored] = r->end;
    if (req->flags & kCintHasSeason) out->season[out->stored] = r->season;
    ++out->stored;
  }
  return 0;
}

// Loads the periods of a registered interval into the extension.
int32_t loadTable(CustomIntervalSet* set, const CintDefinition& def) {
  IntervalDsEntry e{};
  padCopy(e.library, std::string_view(def.library, (size_t)def.libraryLength));
  e.libraryLength = (int16_t)def.libraryLength;
  padCopy(e.member, std::string_view(def.member, (size_t)def.memberLength));
  e.memberLength = (int16_t)def.memberLength;
  // The caller reports the status; the log says what is wrong with the data.
  const std::string_view lib(def.library, (size_t)def.libraryLength), mem(def.member, (size_t)def.memberLength);
  CintReader r;
  int32_t st = cint_readeropen(e, &r);
  if (st == kCintFailure)
    qzLogPrintf(MsgSeverity::Error, "The data set %.*s%s%.*s of the custom interval %.*s has no numeric BEGIN variable.",
                (int)lib.size(), lib.data(), lib.empty() ? "" : ".", (int)mem.size(), mem.data(), (int)def.keyLength,
                def.key);
  if (st != 0) return st;
  int64_t rows = 0;
  // If the first count fails or is not positive, the second attribute is tried; rows is reset so
  // that a failure there leaves 0.
  if (qzTableAttr(r.table, kAttrRows, &rows) != 0 || rows <= 0) {
    rows = 0;
    qzTableAttr(r.table, kAttrObs, &rows);
  }
  if (rows <= 0) {
    st = kCintNoRows;
    qzLogPrintf(MsgSeverity::Error, "The data set %.*s%s%.*s of the custom interval %.*s has no rows.", (int)lib.size(),
                lib.data(), lib.empty() ? "" : ".", (int)mem.size(), mem.data(), (int)def.keyLength, def.key);
  } else {
    HostVarDesc d{};
    qzTableVarDesc(r.table, r.beginVar, &d);
    CintTableDesc desc{};
    desc.flags = (r.hasEnd ? kCintHasEnd : 0u) | (r.hasSeason ? kCintHasSeason : 0u);
    desc.rows = rows;
    desc.keyLength = def.keyLength;
    desc.key = def.key;
    desc.libraryLength = def.libraryLength;
    desc.library = def.library;
    desc.memberLength = def.memberLength;
    desc.member = def.member;
    // Without a format text the length is forced to 0, so it cannot disagree with the null
    // pointer.
    desc.formatLength = d.format ? d.formatLen : 0;
    desc.format = d.format;
    desc.width = desc.width2 = d.formatWidth > 0 ? d.formatWidth : -1;
    // Reads the rows through custintrows while it runs, so the reader must stay open until it
    // returns.
    st = set->ext->tableBuild(set->set, &desc, custintrows, &r.cursor);
  }
  cint_readerclose(&r);
  return st < 0 ? st : 0;
}

}  // namespace

// Gets the period table of the interval a specification names, loading it on first use. A return
// of 0 with a null *out means the specification is not a registered interval, so callers must test
// both.
int32_t custintread(const IntervalSpec* spec, CustomIntervalTable** out) {
  *out = nullptr;
  CustomIntervalSet* set = nullptr;
  int32_t st = custintload(&set);
  if (st < 0) return st;
  CintDefinition def{};
  if (set->ext->find(set->set, spec->text, spec->textlen, spec->mult, spec->shift, &def) < 0 || def.keyLength < 0)
    return kCintFailure;
  if (def.keyLength == 0) return 0;
  if (set->ext->tableGet(set->set, def.key, def.keyLength, out) < 0) return kCintFailure;
  if (*out) return 0;
  st = loadTable(set, def);
  if (st < 0) return st;
  // loadTable leaves the table with the extension and does not return it, so it is fetched again;
  // still finding none is a failure.
  if (set->ext->tableGet(set->set, def.key, def.keyLength, out) < 0 || !*out) return kCintFailure;
  return 0;
}

void custinthandle_release(CustomIntervalTable* table) {
  if (table && table->release) table->release(table);
}

// On entry *count is the capacity of entries, on return the number filled; pairs beyond the
// capacity are left out. The capacity must be at least 1, since the first entry is written before
// it is tested. intdstoken does the reading, so the names are not checked and nothing is logged.
void intdslist(IntervalDsEntry* entries, int32_t* count) {
  const std::string text = asciiUpper(optionText("INTERVALDS"));
  const int32_t cap = *count;
  int32_t n = 0;
  const char* pos = nullptr;
  if (!text.empty()) {
    do {
      // The loop must stop here: the position is null again, and another call would start over
      // from the first pair.
      if (intdstoken(text.c_str(), &entries[n], &pos) != 0) break;
      ++n;
    } while (n < cap);
  }
  *count = n;
}

namespace {

// First and last boundary of the periods in an open reader's data set.
int32_t readerEnds(CintReader* r, double* first, double* last) {
  // Collects the remaining rows into local arrays and wraps them as a table, so that
  // cint_tableends can serve periods that are not loaded. The table only borrows the arrays and is
  // not to outlive this call. The reader is used up afterwards.
  std::vector<double> b, e;
  while (cint_readerrow(r, 11, 0) == 0) {
    b.push_back(r->begin);
    if (r->hasEnd) e.push_back(r->end);
  }
  CustomIntervalTable t{};
  t.n = (int32_t)b.size();
  t.begin = b.data();
  t.end = r->hasEnd ? e.data() : nullptr;
  return cint_tableends(&t, first, last);
}

}  // namespace

// Gives the BEGIN variable's own format or, without one, a choice made from the size of the
// boundaries. Each output pointer may be null. On -1 the lengths and widths are 0 and name is
// untouched; on 0 name has no terminating null, so nameLength is needed to read it.
int32_t custintformat(IntervalWork* work, char* name, int16_t* nameLength, int16_t* width, int16_t* width2) {
  if (nameLength) *nameLength = 0;
  if (width) *width = 0;
  if (width2) *width2 = 0;
  IntervalSpec spec = work->spec;
  int32_t m, s;
  const IntervalDsEntry e = custintdef(&spec, &m, &s);
  if (e.memberLength == 0) return -1;
  CintReader r;
  if (cint_readeropen(e, &r) != 0) return -1;
  int32_t result = -1;
  HostVarDesc desc{};
  if (qzTableVarDesc(r.table, r.beginVar, &desc) == 0) {
    if (desc.formatLen > 0 && desc.format) {
      // The format text carries its width and decimals: keep the name.
      std::string_view f(desc.format, desc.formatLen);
      // Strips digits and dots from the end only: "DATE9." becomes "DATE", and "E8601DA10." keeps
      // its inner digits as "E8601DA".
      size_t k = f.size();
      while (k > 0 && ((f[k - 1] >= '0' && f[k - 1] <= '9') || f[k - 1] == '.')) --k;
      f = f.substr(0, k);
      if (name) std::memcpy(name, f.data(), f.size());
      if (nameLength) *nameLength = (int16_t)f.size();
      if (width) *width = (int16_t)desc.formatWidth;
      if (width2) *width2 = (int16_t)desc.formatWidth;
      result = 0;
    } else {
      // Periods not loaded yet are read here, not loaded: a data set that
      // cannot serve is reported once, by whoever loads it.
      double first, last;
      const bool ends = work->table ? custends(work, 0, &first, &last) == 0 : readerEnds(&r, &first, &last) == 0;
      // A missing first boundary decides nothing. A small first one needs the last to confirm it,
      // while a first one of 86400 or more in magnitude settles the choice alone, even if the last
      // is missing.
      if (ends && !intismissing(first) &&
          !(std::fabs(first) < 86400 && intismissing(last))) {
        // Both must be below 86400 in magnitude to count as dates: 18262 and 22000 give DATE with
        // widths 9 and 7, while 1600000000 gives DATETIME with 16 and 16.
        const bool dates = std::fabs(first) < 86400 && std::fabs(last) < 86400;
        const char* f = dates ? "DATE" : "DATETIME";
        if (name) std::memcpy(name, f, std::strlen(f));
        if (nameLength) *nameLength = (int16_t)std::strlen(f);
        if (width) *width = dates ? 9 : 16;
        if (width2) *width2 = dates ? 7 : 16;
        result = 0;
      }
    }
  }
  cint_readerclose(&r);
  return result;
}
