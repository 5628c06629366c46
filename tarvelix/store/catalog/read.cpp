// Reading the catalog form of a stored model back (see read.h).
#include "tarvelix/store/catalog/read.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "host/missing.h"
#include "host/msg.h"
#include "host/tables.h"
#include "host/textcase.h"
#include "tarvelix/frame/distkind.h"
#include "tarvelix/frame/member.h"
#include "tarvelix/frame/modgen.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/strquote.h"
#include "tarvelix/store/catalog/write.h"
#include "tarvelix/store/fitoptions.h"
#include "tarvelix/store/modstore.h"
#include "tarvelix/store/catalog/hostlists.h"
#include "tarvelix/store/catalog/listreader.h"
#include "tarvelix/store/storedlists.h"
#include "tarvelix/store/storedsets.h"
#include "tarvelix/store/storedstatements.h"
#include "tarvelix/store/storetext.h"
#include "tarvelix/store/xml/descsets.h"
#include "tarvelix/store/xml/elementwriter.h"
#include "msg_codes.h"

namespace {

using storetext::splitDots;

// Deletes a loaded tree when it goes out of scope.
struct TreeGuard {
  // The guard looks the list up by its id when the scope ends, so an id that no longer resolves is
  // passed over.
  HostListSpace* space;
  uint32_t id = 0;
  // An id of 0 stands for no tree. A guard can thus be declared before the load that fills in its
  // id, and an early return after that load still deletes the tree.
  ~TreeGuard() {
    if (id)
      if (HostList* l = qzListFromId(id, space)) qzListDelete(l, 1, space);
  }
};

// The deepest a stored tree may nest (the list service refuses deeper
// entries already; this bounds the walks here on their own).
constexpr int kMaxDepth = 64;

// The typed getters every catalog reader shares.
using Reader = ListReader;

// The fragment of one stored record's value list, item for item.
bool fragment(Reader& rd, const HostList* l, int depth, XmlFragment* x) {
  // The value list itself is depth 0, so lists nested 64 levels below it are still read and the
  // 65th level is refused.
  if (depth > kMaxDepth) return rd.fail("a program record nests too deeply");
  const int32_t n = qzListCount(l);
  for (int32_t p = 1; p <= n; ++p) {
    HostListItem it{};
    if (qzListItem(l, p, &it) != 0) return rd.fail("a program record cannot be read");
    // An unnamed item has a null name; it goes into the fragment under an empty one.
    const std::string_view name(it.name ? it.name : "", it.name ? it.nameLen : 0);
    switch (it.kind) {
      case kListItemText: x->str(name, std::string_view(it.text ? it.text : "", it.textLen)); break;
      case kListItemInt:
      case kListItemShort:
      case kListItemDouble: x->num(name, it.number); break;
      case kListItemArray: {
        // A long text kept in pieces (catalog/write.h kProgramTextPiece).
        const HostList* s = qzListFromId(it.listId, rd.space);
        if (!s) return rd.fail("a list of a program record does not resolve");
        std::string joined;
        for (int32_t q = 1; q <= qzListCount(s); ++q) {
          HostListItem piece{};
          if (qzListItem(s, q, &piece) != 0 || piece.kind != kListItemText)
            return rd.fail("a text of a program record kept in pieces holds an item that is not a text");
          joined.append(piece.text ? piece.text : "", piece.text ? (size_t)piece.textLen : 0);
          // The sum is checked after each piece, so the text in memory can pass the limit by no
          // more than one piece before the record is refused.
          if (joined.size() > kLoadMaxRecordBytes) return rd.fail("a program record is longer than 16 MiB");
        }
        x->str(name, joined);
        break;
      }
      case kListItemList: {
        const HostList* s = qzListFromId(it.listId, rd.space);
        if (!s) return rd.fail("a list of a program record does not resolve");
        // A failure inside the sub-list leaves this list open in x. That does no harm, as
        // modstore_programrecords takes the fragment's text only when the whole walk succeeded.
        x->listBeg(name);
        if (!fragment(rd, s, depth + 1, x)) return false;
        x->listEnd();
        break;
      }
      // Skipping the item would hand back a record that differs from the stored one without a
      // word, so the record is refused.
      default: return rd.fail("a program record holds an item of an unknown kind");
    }
  }
  return true;
}

// The fit options of a fitted model's "Estimates" list are read by the
// rows of the stored-option table (fitoptions.tbl), under the keys and
// through the checks of the XML form's reader, so that a model of either
// form brings back the same options. An item of the wrong kind, or a value
// out of its range, refuses the model.

// The item of that name, if there is one.
bool itemNamed(const HostList* l, const char* name, HostListItem* it) {
  if (!l) return false;
  // The 0 stands where modstore_copycatalogmodel passes kListItemList: an item of another kind is
  // found too, and the callers test it.kind themselves so that they can name the wrong kind.
  const int32_t at = qzListFind(l, name, (int32_t)std::strlen(name), 0, 1);
  // An item that is found but cannot be read counts as absent as well.
  return at > 0 && qzListItem(l, at, it) == 0;
}

bool isNumber(const HostListItem& it) {
  return it.kind == kListItemDouble || it.kind == kListItemInt || it.kind == kListItemShort;
}

// Blanks and NULs are cut from the end and leading blanks stay. A text of nothing but blanks comes
// back empty, which the callers take as off, as the default or as no name.
std::string trimmed(const HostListItem& it) {
  std::string t(it.text ? it.text : "", it.text ? it.textLen : 0);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.pop_back();
  return t;
}

// Walks the option table first, then VARDEF=, the two lists of break points and the data set
// names. The outcome is left in rd.why: the caller has to test it, since f may be partly filled
// when a later option is refused.
void readCatalogOptions(Reader& rd, const HostList* est, LoadedFitOptions* f) {
  f->present = true;
  // The lower bound is the default too, so -1 tells an absent item from a stored 0.
  f->principalComps = rd.integer(est, "prncmp", -1, -1, 100000);
  f->useSMatrix = rd.integer(est, "usesmat", 0, 0, 1) != 0;
  for (const StoredFitOption& o : modstore_fitoptions()) {
    // Catches a refusal from the row before, as well as one from the two integers read above the
    // loop.
    if (!rd.why.empty()) return;
    if (o.kind == 't') continue;  // VARDEF=, below
    // A row without a list name has its item directly in the estimates. When the named sub-list is
    // absent, l is null, itemNamed answers false and the option keeps the value it had in f.
    const HostList* l = o.catList[0] ? rd.sub(est, o.catList, false) : est;
    HostListItem it{};
    const char* item = o.catItem;
    if (!itemNamed(l, item, &it)) {
      // The alias is tried when the main name is absent, so the main name wins where a list holds
      // both. From here on item is the name really found, and messages show that one.
      if (!o.catAlias[0] || !itemNamed(l, o.catAlias, &it)) continue;
      item = o.catAlias;
    }
    const std::string shown = std::string(o.catList) + "." + item;
    const std::string key = o.key();
    if (o.kind == 'n' || o.kind == 'o' || o.kind == 'i') {
      if (!isNumber(it)) {
        rd.fail("the option " + shown + " is not a number");
        return;
      }
      // The stored number carries the row's offset, which is taken off before the check: with an
      // offset of 1, a stored 3 is checked and kept as 2. The offset is handed on as well, beside
      // the name that messages show.
      if (std::string why = modstore_fitnumber(key, shown, it.number - o.catOffset, f, o.catOffset); !why.empty())
        rd.fail("the option " + why);
      continue;
    }
    if (it.kind != kListItemText) {
      rd.fail("the option " + shown + " is not a text");
      return;
    }
    const std::string t = trimmed(it);
    // The length is taken after trimming, so a short value padded with blanks to more than 8
    // characters still passes.
    if (t.size() > 8) {
      rd.fail("the option " + shown + " holds " + std::to_string(t.size()) + " characters");
      return;
    }
    // A flag is on when stored (a "y"); a letter that is empty is the default.
    if (std::string why = o.kind == 'f' ? modstore_fitnumber(key, shown, t.empty() ? 0.0 : 1.0, f)
                                        : modstore_fitletter(key, t, f);
        !why.empty())
      rd.fail("the option " + why);
  }
  // The loop tests for a failure at the head of a row, so one in the last row of the table would
  // otherwise slip past.
  if (!rd.why.empty()) return;
  // VARDEF= is kept blank-padded to its 8 characters.
  std::string vardef = rd.text(est, "vardef", false, kLoadMaxVarDef);
  while (!vardef.empty() && (vardef.back() == ' ' || vardef.back() == '\0')) vardef.pop_back();
  // An absent or blank item arrives here as an empty text; the call is made in that case too.
  if (std::string why = modstore_fitvardef(vardef, f); !why.empty()) rd.fail("the option " + why);
  // The break points of CHOW=.
  for (const double v : rd.numbers(rd.sub(est, "print_options", false), "chowpnts", false)) {
    // A refused point ends the loop at the head of the next one; the first reason is the one that
    // stands.
    if (!rd.why.empty()) return;
    if (std::string why = modstore_fitchowpoint(v, f); !why.empty()) rd.fail("the option print_options.chowpnts holds " + why);
  }
  for (const double v : rd.numbers(rd.sub(est, "print_options", false), "pchowpnts", false)) {
    if (!rd.why.empty()) return;
    if (std::string why = modstore_fitpchowpoint(v, f); !why.empty()) rd.fail("the option print_options.pchowpnts holds " + why);
  }
  const HostList* dop = rd.sub(est, "data_options", false);
  for (const StoredDataSet& d : kStoredDataSets) {
    // Without a data_options list there is nothing to look up, and the first pass leaves. The same
    // test stops the loop after a refused name.
    if (!rd.why.empty() || !dop) return;
    HostListItem it{};
    if (!itemNamed(dop, d.catalogItem, &it)) continue;
    if (it.kind != kListItemText) {
      rd.fail(std::string("the option data_options.") + d.catalogItem + " is not a text");
      return;
    }
    if (std::string why = modstore_fitdataset(d.xmlName, trimmed(it), f); !why.empty())
      rd.fail(std::string("the option data_options.") + d.catalogItem + " " + why);
  }
}

// Loads the tree of an open entry; "" with *rootId, else why not.
std::string loadTree(HostListSpace* space, HostEntry* e, const char* treeName, const std::string& shown,
                     uint32_t* rootId) {
  // The call takes the size of the buffer in cap and gives back the length of the tree's name
  // there.
  char name[40];
  int32_t cap = sizeof name;
  *rootId = 0;
  if (qzListSpaceLoad(space, e, name, &cap, rootId) != 0) return "the entry " + shown + " does not hold a valid list tree";
  // The length is checked before a string is built from it. Comparing the names keeps a tree of
  // one sort from being read as the other, such as a "Model Program" tree found in a MODPARMS
  // entry.
  if (cap < 0 || cap > (int32_t)sizeof name || std::string(name, (size_t)cap) != treeName) {
    // The tree did load, so it is deleted here: the callers pass the id field of a TreeGuard, and
    // once that is set back to 0 the guard no longer knows of the tree.
    if (HostList* l = qzListFromId(*rootId, space)) qzListDelete(l, 1, space);
    *rootId = 0;
    return "the entry " + shown + " does not hold a stored model";
  }
  return "";
}

}  // namespace

namespace {
// Set when a catalog or an entry could not be opened and the host has said
// why in an ERROR of its own: the refusal of the model that follows is
// then a NOTE, so that the log holds one ERROR for the one fault.
bool g_hostSaidWhy = false;

// Why a catalog or entry the host did not open is not read: the host's own
// text (logged once), not its status.
std::string hostRefused(int st, const std::string& what) {
  // Logs the host's message at once and leaves a mark for modstore_catalognotloaded, which then
  // words its refusal as a note. The next modstore_openentry clears the mark.
  qzMsgPutRc((uint32_t)st);
  g_hostSaidWhy = true;
  return what + " cannot be read (the ERROR above says why)";
}
}  // namespace

// Closes the entry before the catalog it lies in and clears both handles, so a second call does
// nothing. The returned status is the catalog's alone: a writer that must know whether its entry
// was closed well has to close that entry itself, as modstore_copycatalogmodel does.
int32_t OpenEntry::close() {
  if (handle) qzEntryClose(handle, 0);
  handle = nullptr;
  int32_t st = 0;
  if (cat) st = qzCatalogClose(cat, 0);
  cat = nullptr;
  return st;
}

// Opens a catalog, or an entry in it, from a name of one to four levels. Returns 0, or a status
// that is not 0 with the reason in *why; kStatusMemberMissing is kept apart so that callers can
// try another entry type. The names are set in out in upper case before the host is asked.
int32_t modstore_openentry(std::string_view name, const char* type, uint32_t mode, OpenEntry* out, std::string* why) {
  // One OpenEntry can be used for several tries in a row, as the loaders do with MODPARMS and then
  // MODSPEC.
  out->close();
  // A mark left by an earlier open must not turn the refusal of this one into a note.
  g_hostSaidWhy = false;
  std::vector<std::string> parts = splitDots(name);
  if (parts.size() > 4) {
    *why = "the name " + std::string(name.substr(0, 80)) + " has more than four levels";
    return 1;
  }
  // A single level names a catalog: M becomes WORK.M, with no entry. Two levels are library and
  // catalog, and from three on there is an entry.
  if (parts.size() == 1) parts.insert(parts.begin(), "WORK");
  for (size_t i = 0; i < parts.size(); ++i) {
    // The library and the entry type have 8 characters at most, the catalog and the entry 32. The
    // fixed fields filled further down rely on these limits.
    const int32_t maxLen = (i == 0 || i == 3) ? 8 : 32;
    if (!isHostName(parts[i], maxLen)) {
      *why = "'" + std::string(parts[i].substr(0, 40)) + "' in " + std::string(name.substr(0, 80)) +
             " is not a valid " + (i == 0 ? "library" : i == 1 ? "catalog" : i == 2 ? "entry" : "entry type") +
             " name";
      return 1;
    }
  }
  out->library = asciiUpper(parts[0]);
  out->catalog = asciiUpper(parts[1]);
  out->entry = parts.size() > 2 ? asciiUpper(parts[2]) : std::string();
  // The type argument serves names without a fourth level: LIB.CAT.M with "MODPARMS" opens the
  // entry M of type MODPARMS, while LIB.CAT.M.MODSPEC keeps its own type.
  out->type = parts.size() > 3 ? asciiUpper(parts[3]) : asciiUpper(type ? type : "");
  while (!out->type.empty() && out->type.back() == ' ') out->type.pop_back();
  // A type that came from the argument has not been through the loop above. With no entry named,
  // the type is not used and is not checked.
  if (!out->entry.empty() && !isHostName(out->type, 8)) {
    *why = "'" + out->type + "' is not a valid entry type";
    return 1;
  }
  HostCatalogRequest cr{};
  // The library is a fixed field padded with blanks, whereas the catalog name travels with its
  // length.
  std::memset(cr.library, ' ', sizeof cr.library);
  std::memcpy(cr.library, out->library.data(), out->library.size());
  cr.catalogLen = (uint16_t)out->catalog.size();
  std::memcpy(cr.catalog, out->catalog.data(), cr.catalogLen);
  // A mode other than read asks for update and create together, so that writing can make a catalog
  // that is not there yet.
  cr.mode = mode == kCatalogRead ? kCatalogRead : (kCatalogUpdate | kCatalogCreate);
  const std::string shownCat = out->library + "." + out->catalog;
  // A status of 0 without a handle counts as a failure too and is returned as 1.
  if (const int st = qzCatalogOpen(&cr, &out->cat); st != 0 || !out->cat) {
    out->cat = nullptr;
    *why = st == kStatusMemberMissing ? "the catalog " + shownCat + " does not exist"
                                      : hostRefused(st, "the catalog " + shownCat);
    return st ? st : 1;
  }
  // For a name without an entry the work ends here, with the catalog left open in out.
  if (out->entry.empty()) return 0;
  HostEntryRequest er{};
  er.catalog = out->cat;
  er.entryLen = (uint16_t)out->entry.size();
  std::memcpy(er.entry, out->entry.data(), er.entryLen);
  std::memset(er.type, ' ', 8);
  std::memcpy(er.type, out->type.data(), out->type.size());
  er.mode = mode == kCatalogRead ? kEntryRead : kEntryWrite;
  er.reserved = -1;
  const std::string shown = shownCat + "." + out->entry + "." + out->type;
  if (const int st = qzMemberOpen(&er, &out->handle); st != 0 || !out->handle) {
    out->handle = nullptr;
    // The catalog was opened above and must not stay open behind a failed entry. The names in out
    // survive the close.
    out->close();
    *why = st == kStatusMemberMissing ? "the entry " + shown + " does not exist"
                                      : hostRefused(st, "the entry " + shown);
    return st ? st : 1;
  }
  return 0;
}

// Turns each item of the program tree into a record of owner, type, subtype, name and value, in
// stored order. Returns "" or the first reason, and in the second case out is empty, so no caller
// sees half a program.
std::string modstore_programrecords(HostListSpace* space, uint32_t rootId, std::vector<DescRecord>* out) {
  out->clear();
  Reader rd{space, {}};
  const HostList* root = qzListFromId(rootId, space);
  if (!root) return "the program entry's list does not resolve";
  const int32_t n = qzListCount(root);
  for (int32_t p = 1; p <= n && rd.why.empty(); ++p) {
    uint32_t id = 0;
    if (qzListItemId(root, p, &id) != 0) {
      rd.fail("the program entry holds an item that is not a record");
      break;
    }
    const HostList* rec = qzListFromId(id, space);
    DescRecord r;
    r.owner = rd.text(rec, "owner", true, 32);
    r.type = rd.text(rec, "type", true, 32);
    r.subtype = rd.text(rec, "subtype", false, 32);
    r.name = rd.text(rec, "name", false, 32);
    const HostList* value = rd.sub(rec, "value", true);
    XmlFragment x;
    // The value is taken over only after the whole fragment was read, so a broken one never gets
    // into r.
    if (value && fragment(rd, value, 0, &x)) r.value = x.text();
    // The limit in fragment covers one text kept in pieces; this one covers the record as a whole,
    // with many small items added up.
    if (r.value.size() > kLoadMaxRecordBytes) rd.fail("a program record is longer than 16 MiB");
    // One test after the getters is enough, because they keep the first failure and answer empty
    // values after it.
    if (rd.why.empty()) out->push_back(std::move(r));
  }
  if (!rd.why.empty()) out->clear();
  return rd.why;
}

// Looks for moment0, moment1 and so on in the "moment" list. With moment0, moment1 and moment3
// stored, two statements come back. Unlike modstore_programrecords it leaves in out what it read
// before a failure, so the returned text must be tested first.
std::string modbm_moments(HostListSpace* space, const HostList* estimates, std::vector<std::string>* out) {
  out->clear();
  Reader rd{space, {}};
  const HostList* l = rd.sub(estimates, "moment", false);
  // Counted from 0; the first number that is missing ends them.
  for (int32_t i = 0; l && rd.why.empty(); ++i) {
    const std::string name = "moment" + std::to_string(i);
    if (!rd.has(l, name.c_str())) break;
    std::string text = rd.text(l, name.c_str(), true, 65536);
    if (!rd.why.empty()) break;
    // The statement is parsed as a check and the result dropped; what the model keeps is the text
    // as stored.
    MomentStatement m;
    if (std::string why; !modgen_momentparse(text, &m, &why))
      return "its MOMENT statement " + name + " is not one: " + why;
    out->push_back(std::move(text));
  }
  if (!rd.why.empty()) return "its list " + rd.why;
  return "";
}

// Reads errormodel0, errormodel1 and so on from the "cdf" list, by the same counting as the
// moments. Models read before a refusal stay in out.
std::string modbm_errormodels(HostListSpace* space, const HostList* estimates, std::vector<LoadedErrorModel>* out) {
  out->clear();
  Reader rd{space, {}};
  const HostList* cdf = rd.sub(estimates, "cdf", false);
  // Counted from 0; the first number that is missing ends them.
  for (int32_t i = 0; cdf && rd.why.empty(); ++i) {
    const std::string name = "errormodel" + std::to_string(i);
    const HostList* e = rd.sub(cdf, name.c_str(), false);
    // No list under the next number ends the count. If the getter recorded a failure on the way,
    // the test after the loop reports it.
    if (!e) break;
    LoadedErrorModel em;
    em.equations = rd.names(e, "eq");
    em.distribution = rd.integer(e, "dist", 0, 0, distkind_storedmax(false));
    em.operands = rd.operands(e, "parms");
    em.distName = rd.text(e, "distname", false, kLoadMaxDistName);
    // Here -1 means that no separate CDF distribution was stored, while dist above falls back to
    // 0. The upper bounds differ as well: distkind_storedmax is asked with true here and with
    // false there.
    em.cdfDistribution = rd.integer(e, "cdfdist", -1, -1, distkind_storedmax(true));
    em.cdfOperands = rd.operands(e, "cdfparms");
    em.tails = rd.integer(e, "tails", 0, 0, 1000);
    // Degrees of freedom that are not a number count as none (0), as the
    // XML form's reader takes them.
    em.tailDf = rd.number(e, "df", 0, true);
    // The getter was told to accept any value, so an infinite or missing number gets this far
    // instead of refusing the model.
    if (!std::isfinite(em.tailDf)) em.tailDf = 0;
    em.percent = rd.number(e, "percent", 10);
    em.discrete = rd.flag(e, "discrete");
    em.symmetricTails = rd.flag(e, "symtails");
    em.lambda = rd.operands(e, "lambda");
    // The fields above can be read straight through without a test between them; the first one
    // that failed is the one named here.
    if (!rd.why.empty()) return "its error model " + name + ": " + rd.why;
    if (std::string why = modstore_checkerrormodel(em); !why.empty()) return "its error model " + name + " " + why;
    out->push_back(std::move(em));
  }
  if (!rd.why.empty()) return "its list " + rd.why;
  return "";
}


namespace {

// What only the embedded setting reads (see EmbeddedRebuild).
void readEmbedded(Reader& rd, const HostList* m, const HostList* est, EmbeddedRebuild* emb) {
  // A "Restrict" list that is there but empty is accepted; one item is enough to refuse the
  // request.
  if (const HostList* r = rd.sub(m, "Restrict", false); r && qzListCount(r) > 0) {
    rd.fail("holds restrictions, which a request list cannot carry: they are RESTRICT statements of the submission");
    return;
  }
  if (const HostList* cdf = rd.sub(est, "cdf", false); cdf && qzListCount(cdf) > 0) {
    rd.fail("holds error models, which a request list cannot carry: they are ERRORMODEL statements of the submission");
    return;
  }
  // BOUNDS relations: each a list of five operand lists, the pairs of the
  // first two and of the next two of equal length.
  const HostList* b = rd.sub(m, "bounds", false);
  const int32_t nb = b ? qzListCount(b) : 0;
  for (int32_t p = 1; p <= nb && rd.why.empty(); ++p) {
    uint32_t id = 0;
    const HostList* one = qzListItemId(b, p, &id) == 0 ? qzListFromId(id, rd.space) : nullptr;
    if (!one) {
      rd.fail("the list bounds holds an item that is not a list");
      return;
    }
    EmbeddedRebuild::Bounds out;
    // Pairs each stored list with the member that receives it, so that one loop reads the five.
    // They are required here, whereas readStatements takes an absent one as empty.
    const std::pair<const char*, std::vector<std::string>*> parts[] = {
        {"eqbnds1", &out.lower}, {"eqbnds2", &out.upper}, {"strtbnds1", &out.strictLower},
        {"strtbnds2", &out.strictUpper}, {"bounds", &out.operands}};
    for (const auto& [name, into] : parts) {
      const HostList* l = rd.sub(one, name, true);
      if (!l) return;
      const int32_t n = qzListCount(l);
      if (n > kLoadMaxNames) {
        rd.fail(std::string("the bounds list ") + name + " holds more than " + std::to_string(kLoadMaxNames) + " items");
        return;
      }
      for (int32_t q = 1; q <= n; ++q) {
        HostListItem it{};
        std::string v;
        // An item that is unreadable or not a text leaves v empty, and it is this empty text that
        // the check below then judges.
        if (qzListItem(l, q, &it) == 0 && it.kind == kListItemText) v.assign(it.text ? it.text : "", it.text ? it.textLen : 0);
        if (!modstore_boundoperand(v)) {
          rd.fail(std::string("the bounds list ") + name + " holds an item that is neither a name nor a number");
          return;
        }
        into->push_back(asciiUpper(v));
      }
    }
    // The first two lists are read in pairs, and so are the next two: two names in eqbnds1 against
    // one in eqbnds2 are refused. The operand list has no partner and may have a length of its
    // own.
    if (out.lower.size() != out.upper.size() || out.strictLower.size() != out.strictUpper.size()) {
      rd.fail("a bounds relation has sides of different lengths");
      return;
    }
    emb->bounds.push_back(std::move(out));
  }
  // The data sets named and the OUT= content flags; "outall" sets the
  // three of actual, predicted and residual values, each of which its own
  // item then overrides.
  const HostList* dop = rd.sub(est, "data_options", false);
  // Without data_options the data sets and flags in emb keep the values they came with.
  if (!dop || !rd.why.empty()) return;
  for (const StoredDataSet& d : kStoredDataSets) {
    const std::string t = rd.text(dop, d.catalogItem, false, 255);
    // The item's name and its value are joined with nothing between them.
    if (!t.empty()) emb->dataSets.push_back(std::string(d.catalogItem) + t);
  }
  // A text counts as on when something is left after trimming, a number when it is not 0. An
  // absent item leaves the target alone, which is what lets "outall" show through.
  auto flag = [&](const char* name, int8_t* into) {
    HostListItem it{};
    if (!itemNamed(dop, name, &it)) return;
    if (it.kind == kListItemText) *into = trimmed(it).empty() ? 0 : 1;
    else if (isNumber(it)) *into = it.number != 0 ? 1 : 0;
    else rd.fail(std::string("the option data_options.") + name + " is neither a text nor a number");
  };
  // The -1 tells an absent "outall" from one that is off. The order matters: outall on and outpred
  // off give 1 for actual and residual and 0 for predicted, because the single items are read
  // after the common one.
  int8_t all = -1;
  flag("outall", &all);
  if (all >= 0) emb->outActual = emb->outPred = emb->outResid = all;
  flag("outactual", &emb->outActual);
  flag("outpred", &emb->outPred);
  flag("outresid", &emb->outResid);
  flag("outcov", &emb->outCov);
  flag("outlags", &emb->outLags);
}

// The text of a stored statement: its "equations" pieces joined.
std::string statementPieces(Reader& rd, const HostList* stmt) {
  // A statement without an "equations" list gives an empty text and no failure here; the caller
  // decides what that means.
  const HostList* e = rd.sub(stmt, "equations", false);
  std::string t;
  for (int32_t q = 1; e && q <= qzListCount(e) && rd.why.empty(); ++q) {
    HostListItem it{};
    if (qzListItem(e, q, &it) != 0 || it.kind != kListItemText) {
      rd.fail("a stored statement's text is not a text");
      break;
    }
    t.append(it.text ? it.text : "", it.text ? (size_t)it.textLen : 0);
    // Recording the failure also ends the loop, so a very long text is not joined to its end.
    if (t.size() > 65536) rd.fail("a stored statement's text is longer than 65536 characters");
  }
  return t;
}

// The stored RESTRICT, TEST, ESTIMATE and BOUNDS statements of a fitted
// model or a specification (the RESTRICT and BOUNDS chains are stored
// newest first).
void readStatements(Reader& rd, const HostList* m, LoadedStatements* out) {
  // Hands the lists of one group to take in stored order and stops at the first failure, including
  // one that take itself recorded. An absent group is passed over.
  auto each = [&](const char* group, auto&& take) {
    const HostList* g = rd.sub(m, group, false);
    for (int32_t p = 1; g && p <= qzListCount(g) && rd.why.empty(); ++p) {
      uint32_t id = 0;
      const HostList* one = qzListItemId(g, p, &id) == 0 ? qzListFromId(id, rd.space) : nullptr;
      if (!one) {
        rd.fail(std::string("the list ") + group + " holds an item that is not a list");
        return;
      }
      take(one);
    }
  };
  // Every stored statement holds its text: one without any is a damaged
  // record (the statement cannot be given back as it was written), never
  // dropped in silence.
  auto noText = [&](const char* kind, size_t place) {
    rd.fail(std::string("holds the stored ") + kind + " statement " + std::to_string(place) + " without its text");
  };
  each("Restrict", [&](const HostList* one) {
    const std::string t = statementPieces(rd, one);
    // The test of rd.why keeps an unreadable text from being treated as a missing one. The number
    // in the message is the place in the stored order, counted from 1.
    if (t.empty() && rd.why.empty()) return noText("RESTRICT", out->restricts.size() + 1);
    // Inserting at the front undoes the newest-first order: statements stored as C, B, A end up as
    // A, B, C.
    out->restricts.insert(out->restricts.begin(), t);
  });
  each("test", [&](const HostList* one) {
    LoadedStatements::Hypothesis h;
    h.label = rd.text(one, "name", false, kStoredLabelMax);
    h.text = statementPieces(rd, one);
    h.wald = rd.integer(one, "WALD", 0, 0, 1) != 0;
    h.lr = rd.integer(one, "LR", 0, 0, 1) != 0;
    h.lm = rd.integer(one, "LM", 0, 0, 1) != 0;
    if (h.text.empty() && rd.why.empty()) return noText("TEST", out->tests.size() + 1);
    out->tests.push_back(std::move(h));
  });
  int32_t statement = 0;
  each("estimate", [&](const HostList* one) {
    LoadedStatements::Hypothesis h;
    // Numbers the ESTIMATE statements from 1 in stored order, so each hypothesis knows which
    // statement it came from.
    h.statement = ++statement;
    h.text = statementPieces(rd, one);
    if (h.text.empty() && rd.why.empty()) return noText("ESTIMATE", out->estimates.size() + 1);
    out->estimates.push_back(std::move(h));
  });
  each("bounds", [&](const HostList* one) {
    LoadedStatements::Bounds b;
    const std::pair<const char*, std::vector<std::string>*> parts[] = {
        {"eqbnds1", &b.lower}, {"eqbnds2", &b.upper}, {"strtbnds1", &b.strictLower}, {"strtbnds2", &b.strictUpper},
        {"bounds", &b.operands}};
    for (const auto& [name, into] : parts) {
      const HostList* l = rd.sub(one, name, false);
      // An absent list counts as empty here, since a stored relation need not hold all five.
      const int32_t n = l ? qzListCount(l) : 0;
      if (n > kLoadMaxNames) {
        rd.fail(std::string("the bounds list ") + name + " holds more than " + std::to_string(kLoadMaxNames) + " items");
        return;
      }
      for (int32_t q = 1; q <= n; ++q) {
        HostListItem it{};
        if (qzListItem(l, q, &it) != 0 || it.kind != kListItemText) {
          rd.fail(std::string("the bounds list ") + name + " holds an item that is not a text");
          return;
        }
        into->push_back(asciiUpper(std::string(it.text ? it.text : "", it.text ? (size_t)it.textLen : 0)));
      }
    }
    // Reached once the five lists were read without a refusal. The front insertion restores the
    // written order, as for the restrictions.
    out->bounds.insert(out->bounds.begin(), std::move(b));
  });
}

// Reads a model's list into doc, which may already hold what the program entry gave; name lists
// are added to those there. A null emb means a stored model, a set one the embedded rules. Returns
// "" or a text that continues a sentence about the model. A specification leaves halfway, after
// its parameter names, and a fitted model goes on to the estimates.
std::string rebuildList(HostListSpace* space, uint32_t listId, bool fitted, LoadedDoc* doc, EmbeddedRebuild* emb) {
  Reader rd{space, {}};
  // Has to be set before the first getter runs, because it changes which items count as present.
  rd.resultsReplaced = emb != nullptr;
  const HostList* m = qzListFromId(listId, space);
  if (!m) return "the model's list does not resolve";
  // An empty label does not wipe out one that doc already has.
  if (const std::string label = rd.text(m, "label", false, 256); !label.empty()) doc->label = label;
  // The text is not kept. The call is there for its check, whose failure stays in rd and surfaces
  // at the next test.
  rd.text(m, "modelfile", false, 255);
  // The data set of the observations (LIB.MEMBER), when the store recorded it.
  doc->obsData = rd.text(m, "obsdata", false, 65);
  if (!doc->obsData.empty()) {
    const size_t dot = doc->obsData.find('.');
    if (dot == std::string::npos || !isHostName(std::string_view(doc->obsData).substr(0, dot), 8) ||
        !isHostName(std::string_view(doc->obsData).substr(dot + 1), 32))
      rd.fail("the data set of its observations '" + doc->obsData.substr(0, 70) + "' is not a name");
  }
  doc->maxLag = rd.integer(m, "maxlag", 0, 0, 1000000);
  struct Named {
    const char* item;
    const char* list;
  };
  // The stored name lists under the names the XML form gives them.
  // (The parameters come with the estimates or, of a specification, below.)
  std::vector<Named> lists{{"equation", "Equations"}, {"resid", "Residuals"}};
  // Parameters are left out because they are added further down from the parameter names;
  // otherwise doc would hold that list twice.
  for (const StoredNameList& n : kStoredNameLists)
    if (std::strcmp(n.xmlName, "Parameters") != 0) lists.push_back({n.catalogItem, n.xmlName});
  for (const Named& n : lists) {
    // An item with no names adds nothing, so a list that is absent and one that is empty look the
    // same in doc.
    std::vector<std::string> v = rd.names(m, n.item);
    if (!v.empty()) doc->lists.push_back({n.list, std::move(v), std::string("its list ") + n.item});
  }
  // The names of stored TEST and ESTIMATE statements are their labels as
  // the statements wrote them: a line of text of at most 256 characters
  // (blanks, quotes and any byte above 127 included), what the writer
  // stores. (A request list's "test" and "estimate" items receive the
  // answers of the submission's statements; the run checks them as it
  // writes them.)
  for (const char* group : {"test", "estimate"}) {
    if (emb) break;
    const HostList* g = rd.sub(m, group, false);
    for (int32_t p = 1; g && p <= qzListCount(g) && rd.why.empty(); ++p) {
      uint32_t id = 0;
      if (qzListItemId(g, p, &id) != 0) {
        rd.fail(std::string("the list ") + group + " holds an item that is not a list");
        break;
      }
      const std::string n = rd.text(qzListFromId(id, space), "name", false, kStoredLabelMax);
      // A statement without a label is fine; the rule applies to labels that are there.
      if (!n.empty() && !modstore_labeltext(n))
        rd.fail(std::string("a stored ") + group + " has a label that is not a line of text");
    }
  }
  if (!rd.why.empty()) return "its list " + rd.why;
  // The equations' own instrument lists.
  if (const HostList* own = rd.sub(m, "eqinstr", false)) {
    for (int32_t p = 1; p <= qzListCount(own) && rd.why.empty(); ++p) {
      uint32_t id = 0;
      const HostList* e = qzListItemId(own, p, &id) == 0 ? qzListFromId(id, space) : nullptr;
      if (!e) {
        rd.fail("eqinstr holds an item that is not a list");
        break;
      }
      const std::string eq = rd.text(e, "name", true, 32);
      std::vector<std::string> v = rd.names(e, "instr");
      // Leaves before an entry with a failed name or list is compared with the others or added.
      if (!rd.why.empty()) break;
      if (!isHostNamePath(eq, 32)) rd.fail("eqinstr names the equation '" + eq + "', which is not a name");
      for (const auto& x : doc->eqInstruments)
        if (x.first == eq) rd.fail("eqinstr repeats the equation " + eq);
      doc->eqInstruments.emplace_back(eq, std::move(v));
    }
  }
  if (!rd.why.empty()) return "its list " + rd.why;

  // The part for a specification, which returns from here: its parameters are names with missing
  // values and no estimates are looked for.
  if (!fitted) {
    // A specification keeps the step's statements as a fitted model does.
    if (!emb) readStatements(rd, m, &doc->statements);
    if (!rd.why.empty()) return "its list " + rd.why;
    for (const std::string& p : rd.names(m, "parm", false)) doc->parms.push_back({p, kMissing, kMissing, kMissing, kMissing, 0, false, "its list parm"});
    if (!doc->parms.empty()) {
      std::vector<std::string> v;
      for (const LoadedParm& p : doc->parms) v.push_back(p.name);
      doc->lists.push_back({"Parameters", std::move(v), "its list parm"});
    }
    // A failure of the getters is reported ahead of the check of the whole document, which would
    // be judging incomplete data.
    return rd.why.empty() ? modstore_checkdoc(*doc) : "its list " + rd.why;
  }

  // A request list may come without estimates; it is read all the same.
  const HostList* est = rd.sub(m, "Estimates", !emb);
  // For a request list an absent item is no failure, but a reason recorded by the getter still is.
  if (!est && (!emb || !rd.why.empty())) return "its list " + rd.why;
  if (emb) readEmbedded(rd, m, est, emb);
  else readStatements(rd, m, &doc->statements);
  if (!rd.why.empty()) return "its list " + rd.why;
  // A request list without estimates ends here, with the names and the embedded settings as its
  // result.
  if (!est) return "";
  const std::vector<std::string> parms = rd.names(est, "parm", false);
  // Also optional for a request list, which may name parameters without giving start values.
  const std::vector<double> values = rd.numbers(est, "parmest", !emb);
  const std::vector<double> covb = rd.numbers(est, "parmcov", false);
  const std::vector<double> s = rd.numbers(est, "SMatrix", false);
  // The -1 marks an absent count, so that a stored 0 stays a 0.
  doc->nobs = rd.integer(est, "nobs", -1, -1, 2147483647);
  doc->convergeStatus = rd.integer(est, "convstat", 0, 0, 5);
  if (const HostList* em = rd.sub(est, "est_method", false)) doc->finalMethod = rd.text(em, "method", false, 32);
  readCatalogOptions(rd, est, &doc->fitOptions);
  // An empty "interval" list counts as none. The length is tested before the text is copied, since
  // the copy relies on it.
  if (const HostList* iv = rd.sub(est, "interval", false); iv && rd.why.empty() && qzListCount(iv) > 0) {
    IntervalSpec spec{};
    if (modlisthelp_readtimeid(iv, &spec, nullptr) != 0 || spec.textlen < 1 || spec.textlen > kIntervalTextMax)
      rd.fail("the interval is not one");
    else
      doc->interval = std::string(spec.text, (size_t)spec.textlen);
  }
  const std::vector<double> eqdf = rd.numbers(m, "eqdf", false);
  // This test must come before the sizes are compared: after a failure the getters answer empty
  // lists, and the model would be refused for a wrong count instead of the real reason.
  if (!rd.why.empty()) return "its list " + rd.why;
  // This reader and the next one keep a failure state of their own and return complete reasons,
  // which are passed on without the "its list" prefix.
  if (std::string why = modbm_errormodels(space, est, &doc->errorModels); !why.empty()) return why;
  if (std::string why = modbm_moments(space, est, &doc->moments); !why.empty()) return why;

  const size_t p = parms.size();
  // Start values, when given, are one per parameter.
  const bool noValues = emb && values.empty();
  if (values.size() != p && !noValues)
    return "its list holds " + std::to_string(values.size()) + " estimates for " + std::to_string(p) + " parameters";
  if (!covb.empty() && covb.size() != p * (p + 1) / 2)
    return "its covariance matrix of " + std::to_string(covb.size()) + " values does not fit " + std::to_string(p) +
           " parameters";
  doc->eqDf = eqdf;
  if (std::string why = modstore_checkeqdf(*doc); !why.empty()) return "its list " + why;
  // Finds the largest dimension whose triangle fits into s. For 6 values dim goes 1, 2, 3 and
  // stops, as the next triangle needs 10; 3 * 4 / 2 is 6, so it fits. For 7 values dim is 3 as
  // well, and the model is refused because 6 is not 7. No values give 0 and pass.
  size_t dim = 0;
  while ((dim + 1) * (dim + 2) / 2 <= s.size()) ++dim;
  if (dim * (dim + 1) / 2 != s.size()) return "its S matrix of " + std::to_string(s.size()) + " values is not a triangle";

  // The count the list keeps beside its parameters must be theirs.
  if (rd.has(m, "nparms")) {
    const int32_t counted = rd.integer(m, "nparms", 0, 0, kLoadMaxNames);
    if (!rd.why.empty()) return "its list " + rd.why;
    // A list that says 4 in nparms and holds 3 names is refused, as it cannot be told which of the
    // two is right.
    if ((size_t)counted != p)
      return "its list's item nparms counts " + std::to_string(counted) + " parameters, and it holds " + std::to_string(p);
  }
  for (size_t i = 0; i < p; ++i) {
    // Without start values a parameter gets a missing estimate, and the flag after the 0 is off,
    // as for a specification's parameters.
    LoadedParm lp{parms[i], noValues ? kMissing : values[i], kMissing, kMissing, kMissing, 0, !noValues,
                  "its list Estimates.parm"};
    if (!covb.empty()) {
      // The covariances are a lower triangle packed row by row, 6 values for 3 parameters. Row i
      // starts at i * (i + 1) / 2 and its diagonal is i further on: 0, 2 and 5 for the three
      // variances.
      const double v = covb[i * (i + 1) / 2 + i];
      // A missing or negative variance leaves the standard error missing instead of taking a root
      // that is not a number; a variance of 4 gives 2.
      if (!ismissing(v) && v >= 0) lp.std = std::sqrt(v);
    }
    doc->parms.push_back(std::move(lp));
  }
  if (!parms.empty()) doc->lists.push_back({"Parameters", parms, "its list Estimates.parm"});
  doc->eqDf = eqdf;
  doc->covb = covb;
  doc->covbData = (int32_t)covb.size();
  doc->s = s;
  doc->smatData = (int32_t)s.size();
  // Comes last because it judges the document as a whole, with lists, parameters and matrices in
  // place.
  return modstore_checkdoc(*doc);
}

}  // namespace

// The reading of a stored model: the null pointer selects the strict rules, with the estimates
// required and the stored statements read.
std::string modbm(HostListSpace* space, uint32_t listId, bool fitted, LoadedDoc* doc) {
  return rebuildList(space, listId, fitted, doc, nullptr);
}

// A caller that does not want the embedded settings may pass null. The local object then takes its
// place, because a null in rebuildList would switch to the rules for stored models.
std::string modbm(HostListSpace* space, uint32_t listId, LoadedDoc* doc, EmbeddedRebuild* embedded) {
  EmbeddedRebuild none;
  return rebuildList(space, listId, true, doc, embedded ? embedded : &none);
}

// Takes whichever form is there, a fitted model, a specification or a program alone, and drops the
// knowledge of which it was. The empty function means no further reading of the model's list.
int32_t modstore_readcatalogdoc(const StoreTarget& target, LoadedDoc* doc, std::string* why) {
  bool fitted = false;
  return modstore_readcatalogfull(target, nullptr, doc, &fitted, nullptr, {}, why);
}

// Adds to out and does not clear it first; on a refusal the statements read up to then remain
// there.
std::string modstore_catalogstatements(HostListSpace* space, const HostList* m, LoadedStatements* out) {
  Reader rd{space, {}};
  readStatements(rd, m, out);
  return rd.why.empty() ? "" : "its list " + rd.why;
}

// Returns 0 with the model in doc, 1 when the catalog or entry is not there, and -1 for other
// failures, the reason being in *why. A null type tries MODPARMS, then MODSPEC, then a program
// alone; "MODSPEC" asks for the specification, and another type for the fitted model with no
// fallback.
int32_t modstore_readcatalogfull(const StoreTarget& target, const char* type, LoadedDoc* doc, bool* fitted,
                                 std::vector<DescRecord>* program,
                                 const std::function<std::string(HostListSpace*, const HostList*)>& more,
                                 std::string* why) {
  *doc = LoadedDoc{};
  // The entries are read under the catalog's lock, shared: a store puts
  // them in place under the same lock, so a load never reads the entries
  // of two commits.
  StoreMemberLock shared;
  if (!shared.take(target.library, target.member, true, why)) return -1;
  const std::string base = target.library + "." + target.member + "." + target.model;
  // The fitted model's entry, else the specification's.
  OpenEntry state;
  const bool onlySpec = type && std::string(type) == "MODSPEC";
  *fitted = !onlySpec;
  // A model program stored alone (OUTMODEL=) has only its MODEL entry: the
  // load takes its program and nothing else.
  bool programOnly = false;
  // When the specification alone is wanted, the missing status is assumed without an open, which
  // leads straight into the fallback below.
  if (int32_t st = onlySpec ? kStatusMemberMissing : modstore_openentry(base, "MODPARMS", kCatalogRead, &state, why);
      st != 0) {
    // A fitted model that is there but cannot be opened is an error. Falling back would quietly
    // load the specification in its place.
    if (st != kStatusMemberMissing) return -1;
    if (type && !onlySpec) return 1;
    *fitted = false;
    st = modstore_openentry(base, "MODSPEC", kCatalogRead, &state, why);
    if (st == kStatusMemberMissing && !type) {
      std::string progWhy;
      OpenEntry probe;
      // The probe has a handle and a reason of its own, so *why keeps the message about the
      // specification if there is no program either.
      const int32_t pst = modstore_openentry(base, "MODEL", kCatalogRead, &probe, &progWhy);
      if (pst == 0) programOnly = true;
      else if (pst != kStatusMemberMissing) {
        *why = progWhy;
        return -1;
      }
    }
    if (st == kStatusMemberMissing && !programOnly) {
      // This tells a missing entry from a missing catalog by the wording of modstore_openentry,
      // "the entry ..." or "the catalog ...". The message about the catalog is left as it is.
      // Whoever rewords those texts must keep the word or change this test.
      if (why->find("entry") != std::string::npos)
        *why = "the catalog " + target.library + "." + target.member + " holds no entry " + target.model +
               ".MODPARMS or " + target.model + ".MODSPEC" +
               (type ? "" : " (nor a model program " + target.model + ".MODEL)");
      return 1;
    }
    if (st != 0 && !programOnly) return -1;
  }
  HostListSpace* space = modfmlink_space();
  if (!space) {
    *why = "no list space is available";
    return -1;
  }
  TreeGuard stateTree{space};
  if (!programOnly) {
    // state.type is the type that was opened in the end, so the message names MODPARMS or MODSPEC
    // correctly after a fallback.
    if (std::string w = loadTree(space, state.handle, "Model State", base + "." + state.type, &stateTree.id);
        !w.empty()) {
      *why = w;
      return -1;
    }
    // The tree now lives in the list space, so the entry need not stay open while it is read.
    state.close();
  }
  OpenEntry prog;
  // Needed in all three cases. After a fitted model or specification was found, a missing program
  // is damage and gives -1, not 1.
  if (modstore_openentry(base, "MODEL", kCatalogRead, &prog, why) != 0) {
    *why = "its program entry is not there: " + *why;
    return -1;
  }
  TreeGuard progTree{space};
  if (std::string w = loadTree(space, prog.handle, "Model Program", base + ".MODEL", &progTree.id); !w.empty()) {
    *why = w;
    return -1;
  }
  prog.close();

  std::vector<DescRecord> recs;
  // A state id of 0 tells the reader that there is a program and nothing else.
  if (std::string w = modstore_readcatalogtrees(space, programOnly ? 0 : stateTree.id, progTree.id, target.model,
                                                *fitted, doc, &recs, more);
      !w.empty()) {
    *why = w;
    return -1;
  }
  // Handed over after the reading succeeded, so a failed load leaves the caller's vector as it
  // was.
  if (program) *program = std::move(recs);
  return 0;
}

// Reads the program first and the model's list second, because the list completes the document
// that the program gave. A stateId of 0 ends the work after the program. The function more, when
// set, gets the model's list last, after its checks have passed.
std::string modstore_readcatalogtrees(HostListSpace* space, uint32_t stateId, uint32_t progId, const std::string& model,
                                      bool fitted, LoadedDoc* doc, std::vector<DescRecord>* recs,
                                      const std::function<std::string(HostListSpace*, const HostList*)>& more) {
  // The program's records read as the XML form's are, with every check.
  if (std::string w = modstore_programrecords(space, progId, recs); !w.empty())
    return "its program entry is damaged: " + w;
  std::vector<DescRow> rows;
  double seq = 0;
  for (const DescRecord& r : *recs) {
    const std::vector<std::string> pieces = modstore_cutrows(r.value);
    // The sixth field says where a piece stands: 0 for a value in one piece, 1 for a piece with
    // more to follow, 2 for the last. Three pieces give 1, 1, 2. seq runs on across the records,
    // so the rows keep one common order.
    for (size_t i = 0; i < pieces.size(); ++i)
      rows.push_back({r.owner, r.type, r.subtype, r.name, seq++,
                      pieces.size() == 1 ? 0.0 : i + 1 < pieces.size() ? 1.0 : 2.0, 0.0, pieces[i]});
  }
  if (std::string w = modstore_readdoc(rows, nullptr, doc, false); !w.empty())
    return "its program entry is damaged: " + w;
  // The program entry is shared by the specification and the fitted model
  // of one name; the model's entry says which this is.
  doc->kind = fitted ? "Model" : "Spec";
  if (stateId == 0) return "";

  // The model's list, named after the model.
  const HostList* root = qzListFromId(stateId, space);
  // The root holds the list under the model's name, so an entry whose list has another name is
  // refused.
  uint32_t listId = 0;
  if (!root || qzListGetList(root, model.data(), (int32_t)model.size(), &listId) != 0)
    return "its entry holds no list for the model " + model;
  if (std::string w = modbm(space, listId, fitted, doc); !w.empty()) return "the stored model is damaged: " + w;
  if (more)
    if (std::string w = more(space, qzListFromId(listId, space)); !w.empty()) return "the stored model is damaged: " + w;
  return "";
}

// Reads the MODPARMS entry, or else MODSPEC, and leaves the program entry alone; doc thus has no
// more than the model's list gives. The results are 0, 1 for not there and -1 for other failures,
// as in modstore_readcatalogfull.
int32_t modstore_readcatalogstate(const StoreTarget& target, LoadedDoc* doc, std::string* why) {
  *doc = LoadedDoc{};
  StoreMemberLock shared;
  if (!shared.take(target.library, target.member, true, why)) return -1;
  const std::string base = target.library + "." + target.member + "." + target.model;
  OpenEntry state;
  bool fitted = true;
  if (int32_t st = modstore_openentry(base, "MODPARMS", kCatalogRead, &state, why); st != 0) {
    // As in the full reading, the specification is tried for a missing entry and not for one that
    // fails to open.
    if (st != kStatusMemberMissing) return -1;
    fitted = false;
    st = modstore_openentry(base, "MODSPEC", kCatalogRead, &state, why);
    if (st == kStatusMemberMissing) {
      if (why->find("entry") != std::string::npos)
        *why = "the catalog " + target.library + "." + target.member + " holds no entry " + target.model +
               ".MODPARMS or " + target.model + ".MODSPEC";
      return 1;
    }
    if (st != 0) return -1;
  }
  HostListSpace* space = modfmlink_space();
  if (!space) {
    *why = "no list space is available";
    return -1;
  }
  TreeGuard tree{space};
  if (std::string w = loadTree(space, state.handle, "Model State", base + "." + state.type, &tree.id); !w.empty()) {
    *why = w;
    return -1;
  }
  state.close();
  const HostList* root = qzListFromId(tree.id, space);
  uint32_t listId = 0;
  if (!root || qzListGetList(root, target.model.data(), (int32_t)target.model.size(), &listId) != 0) {
    *why = "its entry holds no list for the model " + target.model;
    return -1;
  }
  doc->kind = fitted ? "Model" : "Spec";
  if (std::string w = modbm(space, listId, fitted, doc); !w.empty()) {
    *why = "the stored model is damaged: " + w;
    return -1;
  }
  return 0;
}

void modstore_catalogloaded(const StoreTarget& target) {
  const std::string cat = target.library + "." + target.member;
  qzMsgPut(msg235::kDomain, msg235::kCatalogModelLoaded, {MsgArg::S(target.model.c_str()), MsgArg::S(cat.c_str())});
}

// Reports the refusal and stops the step. run may be null, in which case the message is all that
// happens.
void modstore_catalognotloaded(RunContext* run, const StoreTarget& target, const std::string& why) {
  const std::string cat = target.library + "." + target.member;
  // Reading the mark also clears it, so it softens the message of one refusal and not of the next.
  if (std::exchange(g_hostSaidWhy, false))
    qzLogPrintf(MsgSeverity::Note,
                "The model %s was not loaded from the catalog %s: %s. The step runs nothing and nothing of the stored "
                "models was loaded.",
                target.model.c_str(), cat.c_str(), why.c_str());
  else
    qzMsgPut(msg235::kDomain, msg235::kCatalogModelNotLoaded,
             {MsgArg::S(target.model.c_str()), MsgArg::S(cat.c_str()), MsgArg::S(why.c_str())});
  if (run && run->ps) run->ps->stop = 1;
}

// Copies the state and program trees of a model under a new name by changing the loaded trees and
// saving them. Returns 0, 1 when the state entry of the source is missing, and -1 for other
// failures, a missing program included.
int32_t modstore_copycatalogmodel(const StoreTarget& from, const StoreTarget& to, bool fitted, std::string* why) {
  const char* type = fitted ? "MODPARMS" : "MODSPEC";
  const std::string src = from.library + "." + from.member + "." + from.model;
  const std::string dst = to.library + "." + to.member + "." + to.model;
  HostListSpace* space = modfmlink_space();
  if (!space) {
    *why = "no list space is available";
    return -1;
  }
  // Both trees of the source are read whole before anything is written.
  TreeGuard state{space}, prog{space};
  {
    OpenEntry e;
    if (const int32_t st = modstore_openentry(src, type, kCatalogRead, &e, why); st != 0)
      return st == kStatusMemberMissing ? 1 : -1;
    if (std::string w = loadTree(space, e.handle, "Model State", src + "." + type, &state.id); !w.empty()) {
      *why = w;
      return -1;
    }
  }
  {
    OpenEntry e;
    if (modstore_openentry(src, "MODEL", kCatalogRead, &e, why) != 0) return -1;
    if (std::string w = loadTree(space, e.handle, "Model Program", src + ".MODEL", &prog.id); !w.empty()) {
      *why = w;
      return -1;
    }
  }
  // The model's list takes the new name, and with it its program entry's.
  HostList* root = qzListFromId(state.id, space);
  // Here the kind is asked for, so an item of that name which is not a list is not found. The
  // position is kept because the rename works by position.
  const int32_t at = root ? qzListFind(root, from.model.data(), (int32_t)from.model.size(), kListItemList, 1) : 0;
  uint32_t listId = 0;
  if (at < 1 || qzListItemId(root, at, &listId) != 0) {
    *why = "the entry " + src + "." + type + " holds no list for the model " + from.model;
    return -1;
  }
  HostList* m = qzListFromId(listId, space);
  const std::string modelFile = to.model + ".MODEL";
  // A "modelfile" item is brought in line with the new name when there is one; a list without it
  // does not gain one.
  if (!m || qzListRename(root, at, to.model.data(), (int32_t)to.model.size()) != 0 ||
      (qzListFind(m, "modelfile", 9, 0, 1) > 0 &&
       qzListPutText(m, modelFile.data(), (int32_t)modelFile.size(), "modelfile", 9) != 0)) {
    *why = "the model's list could not be renamed";
    return -1;
  }
  // The copy has no data set of observations of its own: the source's
  // stays the source's (a load would refuse a copy that names it).
  if (const int32_t obs = qzListFind(m, "obsdata", 7, 0, 1); obs > 0 && qzListRemove(m, obs) != 0) {
    *why = "the model's list could not be renamed";
    return -1;
  }
  auto write = [&](const char* entryType, const char* treeName, uint32_t id) -> bool {
    OpenEntry e;
    if (modstore_openentry(dst, entryType, kCatalogUpdate, &e, why) != 0) return false;
    // A result other than 0 is a failure. The entry is then closed with 1 instead of the 0 used
    // after a good save, and the handle is cleared so that it is not closed a second time.
    if (const int rc = qzListSaveEntry(space, treeName, (int32_t)std::strlen(treeName), id, e.handle)) {
      qzEntryClose(e.handle, 1);
      e.handle = nullptr;
      *why = "the entry " + dst + "." + entryType + " could not be written (list code " + std::to_string(rc) + ")";
      return false;
    }
    // The entry is closed by hand because OpenEntry::close drops that status, and a write that
    // fails at closing must be reported. The handle is taken out of e first, so e.close below has
    // just the catalog left to close.
    HostEntry* h = e.handle;
    e.handle = nullptr;
    if (const int st = qzEntryClose(h, 0)) {
      *why = "the entry " + dst + "." + entryType + " could not be closed (status " + std::to_string(st) + ")";
      return false;
    }
    if (const int st = e.close()) {
      *why = "the catalog " + to.library + "." + to.member + " could not be closed (status " + std::to_string(st) + ")";
      return false;
    }
    return true;
  };
  // The program goes first: if its write fails, no state entry is written that would name a
  // program which is not there.
  if (!write("MODEL", "Model Program", prog.id) || !write(type, "Model State", state.id)) return -1;
  return 0;
}

// Returns "" when there is nothing to object to, which includes a data set that cannot be opened,
// has no readable attribute or names no owner. A text comes back when another model is named as
// the owner.
std::string modstore_obscheck(const StoreTarget& target, const std::string& dataSet) {
  const size_t dot = dataSet.find('.');
  if (dot == std::string::npos) return "";
  const std::string lib = dataSet.substr(0, dot), mem = dataSet.substr(dot + 1);
  HostMemberRequest req;
  modmember_request(&req, lib, mem);
  req.mode = kModeRead;
  HostTable* t = nullptr;
  // A data set that is missing or cannot be opened is not the load's
  // concern: the load does not read it.
  if (qzTableOpenRead(&t, &req) != 0 || !t) return "";
  char attrs[512] = {0};
  HostTextBuf buf{attrs, sizeof attrs, 0};
  // The result is kept so that the table is closed whether or not the attribute could be read.
  const bool have = qzTableAttr(t, kAttrExtended, &buf) == 0;
  qzTableClose(t, 0);
  if (!have) return "";
  // The length is held to 511, one less than the buffer, so a longer reported length cannot lead
  // to reading past it.
  const std::string owner = modstore_obsowner(std::string(attrs, (size_t)std::min<int64_t>(buf.len, sizeof attrs - 1)));
  const std::string mine = target.library + "." + target.member + "." + target.model;
  // Both names are put in upper case first, so a difference in case does not make another owner.
  if (owner.empty() || asciiUpper(owner) == asciiUpper(mine)) return "";
  return "the data set of its observations " + dataSet + " holds the observations of the model " + owner;
}
