// The stored forms of an error model take the codes of the distribution
// table and nothing else: the catalog form's reader and the XML form's
// check accept a distribution and a CDF distribution exactly where the
// row says a stored model may hold it, and refuse the same operand counts
// the statement refuses, row by row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/lists.h"
#include "tarvelix/frame/distkind.h"
#include "tarvelix/store/catalog/read.h"
#include "tarvelix/store/xml/readrecords.h"
#include "test/store/hosted/list_tree_fixture.h"

namespace {

// An error model of `equations` equations with `operands` operands (the
// first a name, the rest numbers), of distribution `dist` and CDF
// distribution `cdf` (-1: none).
struct Model {
  int32_t dist = kDistNormal, cdf = -1;
  int equations = 1, operands = 1;
};

struct StoredCodes : listtree::ListTreeTest {
  StoredCodes() : ListTreeTest("tvx-distkind-") {}

  // The catalog form's reason to refuse the model ("" when read).
  std::string catalogWhy(const Model& m) {
    HostList* est = nullptr;
    const uint32_t id = qzListCreate(&est, space, 'T');
    HostList* e = sub(sub(est, "cdf"), "errormodel0");
    HostList* eq = sub(e, "eq");
    for (int i = 0; i < m.equations; ++i) text(eq, "", "Y" + std::to_string(i + 1));
    qzListAddShort(e, (int16_t)m.dist, -1, "dist", 4);
    HostList* parms = sub(e, "parms");
    for (int k = 0; k < m.operands; ++k) {
      if (k == 0) text(parms, "", "S");
      else qzListAddDouble(parms, k, -1, "", 0);
    }
    if (m.cdf != -1) qzListAddShort(e, (int16_t)m.cdf, -1, "cdfdist", 7);
    std::vector<LoadedErrorModel> out;
    const std::string why = modbm_errormodels(space, est, &out);
    qzListDelete(qzListFromId(id, space), 1, space);
    EXPECT_EQ(out.size(), why.empty() ? 1u : 0u);
    return why;
  }
  // The XML form's reason to refuse it (its check of the read model).
  static std::string xmlWhy(const Model& m) {
    LoadedErrorModel em;
    for (int i = 0; i < m.equations; ++i) em.equations.push_back("Y" + std::to_string(i + 1));
    em.distribution = m.dist;
    em.cdfDistribution = m.cdf;
    for (int k = 0; k < m.operands; ++k) {
      LoadedOperand o;
      if (k == 0) o.name = "S";
      else o.value = k;
      em.operands.push_back(o);
    }
    return modstore_checkerrormodel(em);
  }
};

// The operands a row's statement of one equation takes.
int operandsFor(const DistKindDef* d) { return d && d->operands == DistOperands::PerTermAndDf ? 2 : 1; }

TEST_F(StoredCodes, BothFormsTakeExactlyTheCodesTheRowsAllow) {
  for (int32_t code = -2; code <= kErrDistCodes + 1; ++code) {
    SCOPED_TRACE(code);
    const DistKindDef* d = distkind_find(code);
    // As the distribution.
    const Model asDist{code, -1, 1, operandsFor(d)};
    const bool distOk = d && d->storedAsDistribution();
    const std::string cat = catalogWhy(asDist), xml = xmlWhy(asDist);
    EXPECT_EQ(cat.empty(), distOk) << cat;
    EXPECT_EQ(xml.empty(), distOk) << xml;
    // As the CDF distribution of a normal one (-1: none given).
    const Model asCdf{kDistNormal, code, 1, 1};
    const bool cdfOk = code == -1 || (d && d->storedAsCdf());
    const std::string catCdf = catalogWhy(asCdf), xmlCdf = xmlWhy(asCdf);
    EXPECT_EQ(catCdf.empty(), cdfOk) << catCdf;
    EXPECT_EQ(xmlCdf.empty(), cdfOk) << xmlCdf;
  }
}

// What the statement refuses, a stored model is refused for, in both
// forms: too few operands (the likelihood and CAUCHY, whose parameters
// have defaults, excepted), a t without exactly one degrees-of-freedom
// operand more than equations, a likelihood that is not a name, a host law
// over two equations.
TEST_F(StoredCodes, BothFormsRefuseTheOperandsTheStatementRefuses) {
  const struct {
    int32_t dist;
    int equations, operands;
    bool ok;
  } cases[] = {
      {kDistNormal, 2, 1, false},  {kDistNormal, 2, 2, true},   {kDistNormal, 1, 3, true},
      {kDistT, 2, 2, false},       {kDistT, 2, 3, true},        {kDistT, 1, 3, false},
      {kDistGeneral, 2, 1, true},  {kDistGeneral, 1, 0, false}, {kDistCauchy, 1, 0, true},
      {kDistCauchy, 2, 2, false},  {kDistUniform, 1, 0, false}, {kDistUniform, 1, 2, true},
      {kDistUniform, 2, 2, false}, {kDistPoisson, 2, 2, false}, {kDistLogLog, 1, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(distkind_find(c.dist)->word) + ": " + std::to_string(c.equations) + " equations, " +
                 std::to_string(c.operands) + " operands");
    const Model m{c.dist, -1, c.equations, c.operands};
    const std::string cat = catalogWhy(m), xml = xmlWhy(m);
    EXPECT_EQ(cat.empty(), c.ok) << cat;
    EXPECT_EQ(xml.empty(), c.ok) << xml;
  }
}

}  // namespace
