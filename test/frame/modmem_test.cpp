/*
 * Tests the module's memory routines and the block pools used beside them. The three modmem calls
 * share counters and a stop flag in ps: modmem_alloc and modmem_poolalloc add to bytesRequested,
 * and modmem_suballoc packs small pieces into chunks and keeps chunkLeft and chunkBytes. They
 * differ in what a failed allocation does, which the fake host provokes on demand. A cmpmblock
 * pool hands out pieces of larger blocks, keeps its blocks over a reset and releases them when
 * destroyed.
 */
#include "tarvelix/frame/modmem.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tarvelix/frame/offered.h"
#include "tarvelix/frame/runctx.h"
#include "test/support/fakehost.h"

namespace {

// A run with zeroed counters and a pool of its own, so each test can compare absolute counts.
struct RunFixture {
  FakeHost host;
  ProcState ps{};
  RunContext run{};
  RunFixture() {
    run.ps = &ps;
    run.pool = host.newPool();
  }
};

}  // namespace

TEST(ModMem, NonPositiveRequestsReturnNullAndCountNothing) {
  RunFixture r;
  for (int64_t n : {0, -1, -100}) {
    EXPECT_EQ(modmem_alloc(n, &r.run), nullptr);
    EXPECT_EQ(modmem_poolalloc(r.run.pool, n, &r.run), nullptr);
    EXPECT_EQ(modmem_suballoc(&r.run, n), nullptr);
  }
  EXPECT_EQ(r.ps.bytesRequested, 0u);
  EXPECT_EQ(r.ps.chunkBytes, 0u);
  EXPECT_TRUE(r.host.messages.empty());
}

TEST(ModMem, AllocationsAreZeroFilledAndCounted) {
  RunFixture r;
  auto* a = static_cast<unsigned char*>(modmem_alloc(100, &r.run));
  auto* b = static_cast<unsigned char*>(modmem_poolalloc(r.run.pool, 50, &r.run));
  ASSERT_TRUE(a && b);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(a[i], 0);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(b[i], 0);
  EXPECT_EQ(r.ps.bytesRequested, 150u);
}

TEST(ModMem, SuballocPacksChunksOf2048) {
  RunFixture r;
  auto* a = static_cast<unsigned char*>(modmem_suballoc(&r.run, 1000));
  auto* b = static_cast<unsigned char*>(modmem_suballoc(&r.run, 1048));
  // 1000 and 1048 fill a chunk of 2048 exactly. Nothing is rounded, so a piece may start at any
  // address.
  EXPECT_EQ(b, a + 1000);  // same chunk, unaligned packing
  EXPECT_EQ(r.ps.chunkLeft, 0);
  EXPECT_EQ(r.ps.chunkBytes, 2048u);
  auto* c = static_cast<unsigned char*>(modmem_suballoc(&r.run, 1));
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c, b + 1048);
  EXPECT_EQ(r.ps.chunkBytes, 4096u);
  // The one-byte request found nothing left and opened a second chunk, leaving 2047.
  EXPECT_EQ(r.ps.chunkLeft, 2047);
}

TEST(ModMem, SuballocOpensNewChunkWhenRequestDoesNotFit) {
  RunFixture r;
  auto* a = static_cast<unsigned char*>(modmem_suballoc(&r.run, 1000));
  auto* b = static_cast<unsigned char*>(modmem_suballoc(&r.run, 1049));
  ASSERT_TRUE(a && b);
  // After the first piece 1048 bytes are left, one too few. They are abandoned, and the new chunk
  // keeps 2048 - 1049 = 999.
  EXPECT_NE(b, a + 1000);
  EXPECT_EQ(r.ps.chunkBytes, 4096u);
  EXPECT_EQ(r.ps.chunkLeft, 2048 - 1049);
}

TEST(ModMem, SuballocRefusesRequestLargerThanAChunk) {
  RunFixture r;
  EXPECT_EQ(modmem_suballoc(&r.run, 2049), nullptr);
  EXPECT_EQ(r.ps.stop, 1);
  EXPECT_EQ(r.ps.print.memoryUse, 1);
  EXPECT_EQ(r.host.numbers(), std::vector<int>{125});
  // The size is checked first, so no chunk is opened for a request that cannot fit.
  EXPECT_EQ(r.ps.chunkBytes, 0u);
  // exactly one chunk still works
  r.ps.stop = 0;
  EXPECT_NE(modmem_suballoc(&r.run, 2048), nullptr);
}

TEST(ModMem, SuballocChunkFailureSetsStopWithoutMessage) {
  RunFixture r;
  r.host.failAllocationsAfter(0);
  EXPECT_EQ(modmem_suballoc(&r.run, 10), nullptr);
  EXPECT_EQ(r.ps.stop, 1);
  EXPECT_EQ(r.ps.print.memoryUse, 1);
  // The caller sees only the null result and the stop flag, unlike the oversized request, which
  // also gives message 125.
  EXPECT_TRUE(r.host.messages.empty());
}

TEST(ModMem, CallerPoolFailureIssues125OnceAndSetsStop) {
  RunFixture r;
  r.host.failAllocationsAfter(0);
  EXPECT_EQ(modmem_poolalloc(r.run.pool, 64, &r.run), nullptr);
  EXPECT_EQ(modmem_poolalloc(r.run.pool, 64, &r.run), nullptr);
  EXPECT_EQ(r.host.numbers(), std::vector<int>{125});  // second one: stop flag already set
  EXPECT_EQ(r.ps.stop, 1);
  EXPECT_EQ(r.ps.print.memoryUse, 1);
  EXPECT_EQ(r.ps.bytesRequested, 128u);  // counted whether or not it succeeded
  EXPECT_TRUE(r.host.aborts.empty());
}

TEST(ModMem, RunPoolFailureAbortsWith1016) {
  RunFixture r;
  r.host.failAllocationsAfter(0);
  // A failure of the run's own pool does not come back as null: after message 125 the step aborts.
  // The fake host throws where the real abort would not return.
  try {
    modmem_alloc(64, &r.run);
    FAIL() << "modmem_alloc returned after a failed run-pool allocation";
  } catch (const FakeAbort& a) {
    EXPECT_EQ(a.code, 1016);
  }
  EXPECT_EQ(r.host.numbers(), std::vector<int>{125});
}

TEST(ModMem, RunPoolFailureWhileStoppingAbortsWithoutMessage) {
  RunFixture r;
  r.ps.stop = 1;
  r.host.failAllocationsAfter(0);
  EXPECT_THROW(modmem_alloc(8, &r.run), FakeAbort);
  // A stop flag that is already set silences the message but does not prevent the abort.
  EXPECT_TRUE(r.host.messages.empty());
}

TEST(CmpmBlock, BlockSizeIsRoundedAndClamped) {
  FakeHost host;
  struct Case {
    int32_t asked;
    uint32_t got;
  } cases[] = {{10, 1000}, {200000, 100000}, {1001, 1008}, {100000, 100000}, {100001, 100000}, {4000, 4000}};
  for (const Case& c : cases) {
    CmpmBlockRequest req{host.newPool(), c.asked, 0};
    CmpmBlockPool* p = cmpmblock_create(&req);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->blockSize, c.got) << "asked " << c.asked;
    cmpmblock_destroy(p);
  }
}

TEST(CmpmBlock, AllocRoundsToEightAndRefusesOversize) {
  FakeHost host;
  CmpmBlockRequest req{host.newPool(), 200000, 0};
  CmpmBlockPool* p = cmpmblock_create(&req);
  // The pool was asked for 200000 but its blocks hold 100000, and a piece must fit in one block.
  EXPECT_EQ(cmpmblock_alloc(p, 100001), nullptr);
  auto* a = static_cast<unsigned char*>(cmpmblock_alloc(p, 3));
  auto* b = static_cast<unsigned char*>(cmpmblock_alloc(p, 3));
  EXPECT_EQ(b, a + 8);
  cmpmblock_destroy(p);
}

TEST(CmpmBlock, TableGrowsPast100BlocksAndKeepsEarlierBlocks) {
  FakeHost host;
  // Without a parent the pool makes its own, stores it in the request and remembers that it owns
  // it.
  CmpmBlockRequest req{nullptr, 1000, 1};
  CmpmBlockPool* p = cmpmblock_create(&req);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->ownsSubPool);
  EXPECT_NE(req.parent, nullptr);
  std::vector<unsigned char*> firsts;
  for (int i = 0; i < 150; ++i) {
    auto* b = static_cast<unsigned char*>(cmpmblock_alloc(p, 1000));
    ASSERT_NE(b, nullptr);
    // Each piece fills a whole block, and its own byte value shows later whether growing the table
    // lost or overwrote an earlier block.
    std::memset(b, i & 0xFF, 1000);
    firsts.push_back(b);
  }
  // The table of blocks went from 100 entries to 200 when the 101st block was needed.
  EXPECT_EQ(p->capacity, 200);
  for (int i = 0; i < 150; ++i) EXPECT_EQ(firsts[i][999], i & 0xFF) << i;
  cmpmblock_destroy(p);
}

TEST(CmpmBlock, ResetOfZeroFillingPoolHandsOutZeros) {
  FakeHost host;
  // The last field asks for zero filling.
  CmpmBlockRequest req{host.newPool(), 1000, 1};
  CmpmBlockPool* p = cmpmblock_create(&req);
  auto* a = static_cast<unsigned char*>(cmpmblock_alloc(p, 800));
  // 800 bytes do not fit in the 200 left of the first block, so this piece lies in a second one.
  auto* b = static_cast<unsigned char*>(cmpmblock_alloc(p, 800));
  std::memset(a, 0xFF, 800);
  std::memset(b, 0xFF, 800);
  // A reset rewinds to the first block and keeps them all. The bytes written above must still be
  // gone when the pieces are handed out again.
  cmpmblock_reset(p);
  auto* a2 = static_cast<unsigned char*>(cmpmblock_alloc(p, 800));
  auto* b2 = static_cast<unsigned char*>(cmpmblock_alloc(p, 800));
  EXPECT_EQ(a2, a);
  EXPECT_EQ(b2, b);  // the second block is reused, not reallocated
  for (int i = 0; i < 800; ++i) ASSERT_EQ(a2[i] | b2[i], 0);
  cmpmblock_destroy(p);
}
