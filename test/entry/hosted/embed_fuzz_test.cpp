// The request lists of an embedding module are outside input: after one FIT
// through the interface, randomly shaped lists go through the fit
// statistics slot (37, which walks the caller's "estimate" and "test"
// items) and through the statistics reader ("RESID", "RESE"). Nothing may
// crash; every result is 0, 1 or a list-service code; every answer written
// has its documented shape; every record read has a symbol. CI runs about
// a second; TVX_FUZZ_SECONDS runs longer.
#include <chrono>
#include <cstdlib>
#include <random>

#include "test/entry/hosted/embed_session.h"

namespace {

using embedtest::Session;

const char* kProgram =
    "model data=d.klein;\n"
    "   parms a0-a3;\n"
    "   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
    "   estimate 'sum' a1 + a2, a3 * 2;\n"
    "   test a1 = a2;\n"
    "   test a1 = 0, a3 = 1 / wald lm;\n";

struct Fuzzer {
  Session& s;
  std::mt19937 rng;

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  std::string text() {
    const char* pieces[] = {"RESID.CONSUMP", "CONSUMP", "", "1x", "a b", "RESID.", "_EST0", "x;y", "\xff",
                            "ESTIMATE", "rese", "test", "A0", std::string(300, 'Q').c_str()};
    return std::string(pieces[pick(13)]);
  }
  const char* name() {
    const char* names[] = {"estimate", "test", "RESE", "RESID", "Estimates", "EST_ANSWER", "TEST_ANSWER",
                           "CONSUMP", "DF", "SSE", "Durbin", nullptr, "x"};
    return names[pick(13)];
  }
  // A list of random items, lists below it down to `depth`.
  uint32_t list(int depth) {
    HostList* l = nullptr;
    const uint32_t id = qzListCreate(&l, s.space, 'T');
    const int n = pick(5);
    for (int i = 0; i < n; ++i) {
      const char* nm = name();
      const int32_t len = nm ? (int32_t)std::strlen(nm) : 0;
      switch (depth > 0 ? pick(5) : pick(3)) {
        case 0: qzListAddDouble(l, pick(2) ? kMissing : (double)pick(100) - 50, -1, nm, len); break;
        case 1: {
          const std::string t = text();
          qzListAddText(l, t.data(), (int32_t)t.size(), -1, nm, len);
          break;
        }
        case 2: qzListAddInt(l, pick(1000), -1, nm, len); break;
        case 3: qzListAddList(l, list(depth - 1), -1, nm, len); break;
        default: qzListAddArray(l, list(depth - 1), nm, len); break;
      }
    }
    return id;
  }
  // A request list whose "estimate", "test", "RESE" and "RESID" items are
  // each present or not, of the right kind or not.
  uint32_t request() {
    const uint32_t id = list(2);
    HostList* root = qzListFromId(id, s.space);
    for (const char* nm : {"estimate", "test", "RESE", "RESID"}) {
      if (pick(3) == 0) continue;
      if (pick(4) == 0) qzListAddDouble(root, 1, -1, nm, (int32_t)std::strlen(nm));
      else qzListAddList(root, list(2), -1, nm, (int32_t)std::strlen(nm));
    }
    return id;
  }
};

bool documentedResult(int32_t rc) { return rc >= 0 && rc <= kListNoService; }

// The first `statements` items of the caller's `items` list (those paired
// with a statement) each hold an answer of the documented shape.
void checkAnswers(Session& s, HostList* root, const char* items, const char* answer, int32_t statements) {
  uint32_t id = 0;
  if (qzListGetList(root, items, (int32_t)std::strlen(items), &id) != 0) return;
  HostList* l = qzListFromId(id, s.space);
  for (int32_t pos = 1; l && pos <= qzListCount(l) && pos <= statements; ++pos) {
    uint32_t child = 0;
    ASSERT_EQ(qzListItemId(l, pos, &child), 0);
    HostList* item = qzListFromId(child, s.space);
    ASSERT_NE(item, nullptr);
    uint32_t a = 0;
    ASSERT_EQ(qzListGetList(item, answer, (int32_t)std::strlen(answer), &a), 0);
    HostList* got = qzListFromId(a, s.space);
    ASSERT_NE(got, nullptr);
    for (int32_t k = 1; k <= qzListCount(got); ++k) {
      HostListItem it{};
      ASSERT_EQ(qzListItem(got, k, &it), 0);
      if (std::string(answer) == "EST_ANSWER") {
        EXPECT_EQ(it.kind, kListItemText);
      } else {
        EXPECT_EQ(it.kind, kListItemDouble);
      }
    }
  }
}

TEST(EmbeddedFitFuzz, RequestListsOfAnyShape) {
  Session s;
  minihost::EmbeddedSession host(s.cfg);
  CompilerInstance ci{};
  ASSERT_EQ(s.create(&ci), 0);
  ASSERT_TRUE(host.submit(&ci, kProgram)) << s.log();
  ASSERT_EQ(s.run(&ci, s.request()), 0) << s.log();
  auto fitstats = s.slot<int32_t (*)(CompilerInstance*, void*, void*)>(kSlotFitStats);

  double seconds = 1.0;
  if (const char* e = std::getenv("TVX_FUZZ_SECONDS")) seconds = std::atof(e);
  Fuzzer f{s, std::mt19937(20261216)};
  int rounds = 0, answered = 0, read = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds || rounds < 200) {
    ++rounds;
    const uint32_t id = f.request();
    HostList* root = qzListFromId(id, s.space);
    const int32_t rc = fitstats(&ci, s.space, root);
    EXPECT_TRUE(documentedResult(rc)) << rc;
    if (rc == 0) {
      ++answered;
      checkAnswers(s, root, "estimate", "EST_ANSWER", 1);
      checkAnswers(s, root, "test", "TEST_ANSWER", 2);
    }
    EmbedStatsRead got{};
    const int32_t rr = modembed_readstats(root, ci.run, s.space, &got);
    EXPECT_TRUE(documentedResult(rr)) << rr;
    for (int32_t i = 0; i < got.residuals.count; ++i) EXPECT_NE(got.residuals.items[i], nullptr);
    int32_t records = 0;
    for (const EmbedEqRecord* r = got.first; r; r = r->next) ++records;
    uint32_t rese = 0;
    if (qzListGetList(root, "RESE", 4, &rese) == 0) {
      EXPECT_LE(records, qzListCount(qzListFromId(rese, s.space)));
    }
    if (rr == 0) ++read;
    qzListDelete(root, 1, s.space);
    if (HasFatalFailure()) break;
  }
  // Both paths saw lists they accepted whole as well as ones they refused.
  EXPECT_GT(answered, 0);
  EXPECT_LT(answered, rounds);
  EXPECT_GT(read, 0);
  s.close(&ci);
}

}  // namespace

namespace {

// Request lists that carry a model: the items the run rebuilds the model
// from, each present or not, of the right kind or not, holding names,
// numbers, garbage or nested lists. A submission is read and run with each;
// nothing may crash, the result is 0 or 1, a refused list runs nothing
// (no results written), and a reset readies the instance every time.
struct ModelFuzzer {
  Session& s;
  std::mt19937 rng;

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  std::string word() {
    const char* good[] = {"CONSUMP", "WAGES", "A0", "A1", "A2", "NEWPARM", "corpProf", "YEAR", "INVEST", "y"};
    const char* odd[] = {"0.5", "-3", "1x", "", "a b", "x;y", "RESID.CONSUMP", "a1+1", "\xff", "2sls"};
    return pick(8) ? good[pick(10)] : odd[pick(10)];
  }
  void addText(HostList* l, const char* nm) {
    const std::string t = word();
    qzListAddText(l, t.data(), (int32_t)t.size(), -1, nm, nm ? (int32_t)std::strlen(nm) : 0);
  }
  // A list of n words or numbers (mostly words).
  uint32_t values(int n) {
    HostList* l = nullptr;
    const uint32_t id = qzListCreate(&l, s.space, 'T');
    for (int i = 0; i < n; ++i) {
      if (pick(12) == 0) qzListAddDouble(l, pick(3) ? (double)pick(20) - 10 : kMissing, -1, nullptr, 0);
      else addText(l, nullptr);
    }
    return id;
  }
  // Under `name`: a list of values, a text, a number, or nothing.
  void item(HostList* parent, const char* name, int n) {
    const int32_t len = (int32_t)std::strlen(name);
    switch (pick(10)) {
      case 0: case 1: case 2: return;
      case 3: qzListAddDouble(parent, 1, -1, name, len); return;
      case 4: addText(parent, name); return;
      default: qzListAddList(parent, values(n), -1, name, len); return;
    }
  }
  uint32_t request() {
    HostList* root = nullptr;
    const uint32_t id = qzListCreate(&root, s.space, 'T');
    for (const char* nm : {"endo", "exog", "fiteqs", "instr", "idvars", "outvars", "equation"})
      if (pick(3) == 0) item(root, nm, pick(4));
    if (pick(4) == 0) {
      HostList* r = nullptr;
      qzListAddList(root, qzListCreate(&r, s.space, 'T'), -1, "Restrict", 8);
      if (pick(2)) qzListAddList(r, values(1), -1, "restrict1", 9);
    }
    if (pick(3) == 0) {
      HostList* b = nullptr;
      qzListAddList(root, qzListCreate(&b, s.space, 'T'), -1, "bounds", 6);
      for (int k = pick(3); k > 0; --k) {
        HostList* one = nullptr;
        qzListAddList(b, qzListCreate(&one, s.space, 'T'), -1, "bound", 5);
        for (const char* nm : {"eqbnds1", "eqbnds2", "strtbnds1", "strtbnds2", "bounds"})
          if (pick(12)) qzListAddList(one, values(pick(2) + (pick(6) == 0)), -1, nm, (int32_t)std::strlen(nm));
      }
    }
    if (pick(5) == 0) {
      item(root, "Estimates", 2);
      return id;
    }
    HostList* est = nullptr;
    qzListAddList(root, qzListCreate(&est, s.space, 'T'), -1, "Estimates", 9);
    const int p = pick(4);
    item(est, "parm", p);
    item(est, "parmest", pick(3) ? p : pick(5));
    if (pick(4) == 0) item(est, "parmcov", pick(7));
    if (pick(3) == 0) {
      HostList* m = nullptr;
      qzListAddList(est, qzListCreate(&m, s.space, 'T'), -1, "est_method", 10);
      for (const char* nm : {"ols", "2sls", "sur"})
        if (pick(3) == 0) addText(m, nm);
    }
    if (pick(3) == 0) {
      HostList* d = nullptr;
      qzListAddList(est, qzListCreate(&d, s.space, 'T'), -1, "data_options", 12);
      for (const char* nm : {"data=", "out=", "outall", "outresid", "outlags"})
        if (pick(2)) pick(4) ? addText(d, nm) : (void)qzListAddDouble(d, pick(2), -1, nm, (int32_t)std::strlen(nm));
    }
    if (pick(6) == 0) {
      HostList* iv = nullptr;
      qzListAddList(est, qzListCreate(&iv, s.space, 'T'), -1, "interval", 8);
      const char* t = pick(2) ? "YEAR" : "fortnight";
      qzListAddText(iv, t, (int32_t)std::strlen(t), -1, "INTERVAL", 8);
    }
    if (pick(8) == 0) {
      HostList* c = nullptr;
      qzListAddList(est, qzListCreate(&c, s.space, 'T'), -1, "cdf", 3);
      qzListAddList(c, values(1), -1, "errormodel0", 11);
    }
    return id;
  }
};

TEST(EmbeddedFitFuzz, ModelRequestListsOfAnyShape) {
  Session s;
  minihost::EmbeddedSession host(s.cfg);
  CompilerInstance ci{};
  ASSERT_EQ(s.create(&ci), 0);
  const std::string program = "model data=d.klein;\n parms a0-a2;\n consump = a0 + a1*corpProf + a2*wages;\n";
  double seconds = 1.0;
  if (const char* e = std::getenv("TVX_FUZZ_SECONDS")) seconds = std::atof(e);
  ModelFuzzer f{s, std::mt19937(20261217)};
  qzListSpaceGet(&s.space);
  qzListSpaceInit(s.space);
  int rounds = 0, fitted = 0, refused = 0;
  size_t seen = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds || rounds < 100) {
    ++rounds;
    ASSERT_TRUE(host.submit(&ci, program)) << s.log();
    const uint32_t id = f.request();
    const int32_t rc = s.run(&ci, id);
    const std::string log = s.log().substr(seen);
    seen += log.size();
    ASSERT_TRUE(rc == 0 || rc == 1) << rc << log;
    if (log.find("cannot be rebuilt from the request list") != std::string::npos) {
      ++refused;
      EXPECT_EQ(rc, 1);
      EXPECT_EQ(s.sub(id, {"RESE"}), nullptr) << log;
      EXPECT_EQ(modembed_lastresults(&ci), nullptr);
    }
    if (rc == 0) ++fitted;
    ASSERT_EQ(s.reset(&ci), 0) << log;
    qzListDelete(qzListFromId(id, s.space), 1, s.space);
  }
  // Lists were both taken whole and refused.
  EXPECT_GT(fitted, 0);
  EXPECT_GT(refused, 0);
  std::printf("%d lists: %d fitted, %d refused by the rebuild\n", rounds, fitted, refused);
  s.close(&ci);
}

}  // namespace
