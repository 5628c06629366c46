/*
 * Checks the module's entry points against a fake host: the image block from zur_main, the
 * registration of the slot vector, the version record, the stored host flags and context, and the
 * calls made through vector slots. Each test builds its own FakeHost first, and the tests then
 * read back what the module left in it, such as registered vectors or written log lines. Slots are
 * held untyped, so a test casts one to its signature before calling it.
 */
#include "tarvelix/entry/modentry.h"
#include "tarvelix/frame/hostlink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tarvelix/entry/offered.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/vecops.h"
#include "test/support/fakehost.h"

TEST(ModEntry, ImageBlockLayoutAndDescriptor) {
  FakeHost host;
  static char arg[] = "x";
  const ImageInfo* im = zur_main(host.context(), arg);
  ASSERT_NE(im, nullptr);
  // The marker text fills 22 bytes, so bytes 22 and 23 are zero padding up to 24.
  EXPECT_EQ(std::memcmp(im->marker, "QOR_Image_Information=", 22), 0);
  EXPECT_EQ(im->marker[22], 0);
  EXPECT_EQ(im->marker[23], 0);
  EXPECT_EQ(im->magic, 0xB0BDEBEDu);
  EXPECT_EQ(im->eight, 8u);
  EXPECT_STREQ(im->level, "001");
  // The descriptor pointer refers to the block's own list, which holds one entry and ends with a
  // null.
  ASSERT_EQ(im->descriptors, im->list);
  ASSERT_NE(im->list[0], nullptr);
  EXPECT_EQ(im->list[1], nullptr);
  const ModuleDescriptor* d = im->list[0];
  EXPECT_EQ(d->zero, 0);
  EXPECT_EQ(d->ones, 0xFFFF);
  EXPECT_EQ(d->w1, 0x400u);
  EXPECT_EQ(d->w2, 0x400u);
  EXPECT_STREQ(d->name, "tarvelix");
  EXPECT_EQ(d->entry, &modentry_register);
}

TEST(ModEntry, EntryRegistersVectorWithHostArgumentAndSlot0Deregisters) {
  FakeHost host;
  ASSERT_EQ(modentry_register(), 0);
  // Fatal on failure, because the vector looked up next is dereferenced.
  ASSERT_EQ(host.vectors.count(0x70100), 1u);
  auto* v = static_cast<const ModuleVector*>(host.vectors[0x70100]);
  EXPECT_EQ(v, modentry_vector());
  for (unsigned char b : v->reserved) EXPECT_EQ(b, 0);
  for (int i = 0; i < kModuleVectorSlots; ++i) EXPECT_NE(v->slot[i], nullptr) << "slot " << i;
  // Slots 11 and 12 share one function, while slot 10 has its own.
  EXPECT_EQ(v->slot[11], v->slot[12]);
  EXPECT_NE(v->slot[10], v->slot[11]);
  auto dereg = reinterpret_cast<SlotDeregister>(v->slot[0]);
  EXPECT_EQ(dereg(), 0);
  EXPECT_EQ(host.vectors.count(0x70100), 0u);
}

TEST(ModEntry, VersionRecordIs208BytesWithZeroTail) {
  FakeHost host;
  unsigned char buf[240];
  // The fill makes stray writes visible: the 32 bytes from 208 to 239 must still hold 0xAB
  // afterwards.
  std::memset(buf, 0xAB, sizeof buf);
  qzvercn1(buf);
  for (int i = 208; i < 240; ++i) ASSERT_EQ(buf[i], 0xAB) << "wrote past 208 bytes at " << i;
  VersionRecord r;
  std::memcpy(&r, buf, sizeof r);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(r.zero[i], 0u);
  EXPECT_STREQ(r.productLine, "kym");
  EXPECT_STREQ(r.productLine2, "kym");
  EXPECT_STREQ(r.versionWord, "version");
  EXPECT_STREQ(r.separator, "::");
  // The 26-character prefix checked next leaves 39 characters after it.
  EXPECT_EQ(std::strlen(r.hotfixField), 65u);
  EXPECT_EQ(std::strncmp(r.hotfixField, "QOR_VERSION_HOTFIX_NUMBER=", 26), 0);
  EXPECT_EQ(std::strlen(r.descField), 65u);
  EXPECT_EQ(std::strlen(r.scrambled19), 19u);
  EXPECT_EQ(std::strlen(r.scrambled29), 29u);
  EXPECT_EQ(std::strlen(r.buildToken), 5u);
  EXPECT_GT(r.buildTime, 1600000000u);
}

TEST(ModEntry, KeepsHostFlagsWord) {
  FakeHost host;
  host.flags = 0x20;
  // The flags changed after the host was constructed, so it is installed again before the module's
  // copy is read.
  host.reinstall();
  EXPECT_EQ(hostlink_hostflags(), 0x20u);
  EXPECT_EQ(qzContext(), host.context());
}

TEST(ModEntry, EmbeddedCreateRefusesNoInstance) {
  FakeHost host;
  auto create = reinterpret_cast<int32_t (*)(CompilerInstance*)>(modentry_vector()->slot[kSlotEmbedCreate]);
  EXPECT_EQ(create(nullptr), 1);
  auto run = reinterpret_cast<int32_t (*)(int32_t, void*, CompilerInstance*, void*, int32_t)>(
      modentry_vector()->slot[kSlotEmbedRun]);
  // The null third argument is the instance; the refusal is the return value 1, as for create.
  EXPECT_EQ(run(0, nullptr, nullptr, nullptr, 0x80), 1);
}

namespace {

// A host operation that records its run and the sinks installed around it.
struct CapturedOp : HostOperation {
  bool ran = false;
  int installs = 0;
  HostEventSink* sink = nullptr;
  CapturedOp() {
    // Clears only the base part, so the members initialised above keep their values. It must
    // precede the assignments below, which would otherwise be wiped; callbacks not assigned stay
    // null.
    std::memset(static_cast<HostOperation*>(this), 0, sizeof(HostOperation));
    prepare = [](HostOperation*, HostOperation*, uint32_t, void*) -> uint8_t { return 1; };
    setSink = [](HostOperation* self, uint32_t, int32_t, HostEventSink* s, void*, void*, void*, void*,
                 void*) -> int32_t {
      auto* op = static_cast<CapturedOp*>(self);
      ++op->installs;
      op->sink = s;
      return 0;
    };
    run = [](HostOperation* self) {
      auto* op = static_cast<CapturedOp*>(self);
      op->ran = true;
      // Without an installed sink nothing is written, so the text reaching the host's log proves
      // that the sink was in place during the run.
      if (op->sink) {
        const std::u16string t = u"NOTE: inside the operation";
        op->sink->line(op->sink, t.data(), (int64_t)t.size(), 2);
      }
    };
  }
};

}  // namespace

// The operation object a SOLVE's options may carry runs its word 13 with
// the host's messages captured into the log; without options or an
// operation nothing runs.
TEST(ModEntry, RunCapturedRunsTheOperationsWord13) {
  FakeHost host;
  RunContext run{};
  EXPECT_EQ(modrun_runcaptured(&run), 0);
  SolveOptions so{};
  run.sopts = &so;
  EXPECT_EQ(modrun_runcaptured(&run), 0);
  CapturedOp op;
  // The operation is reached through a table of pointers, of which only entry 13 is set.
  HostOperation* table[14] = {};
  table[13] = &op;
  so.operation = table;
  EXPECT_EQ(modrun_runcaptured(&run), 0);
  EXPECT_TRUE(op.ran);
  EXPECT_EQ(op.installs, 2);      // installed, then removed after the run
  // The last setSink call passed null, so the operation keeps no pointer to the sink after the
  // run.
  EXPECT_EQ(op.sink, nullptr);
  ASSERT_FALSE(host.destWrites.empty());
  EXPECT_NE(host.destWrites.back().find("inside the operation"), std::string::npos);
}
