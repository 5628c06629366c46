// A session of the stand-in host with the module registered, for the tests
// that play an embedding module: slots 30 to 34 and 37 reached as the
// embedding module reaches them, the request lists built and read through
// the host's typed lists, and the same program run through the command.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/compiler.h"
#include "host/lists.h"
#include "host/missing.h"
#include "minihost/embedded.h"
#include "minihost/minihost.h"
#include "minihost/output/document.h"
#include "tarvelix/entry/modembed.h"
#include "tarvelix/entry/modentry.h"
#include "tarvelix/frame/hostlink.h"
#include "tarvelix/frame/runctx.h"
#include "test/e2e/json_support.h"

namespace embedtest {


namespace fs = std::filesystem;

// One session of the stand-in host with the module registered; the log is
// kept.
class Session {
 public:
  Session() {
    dir_ = fs::temp_directory_path() / ("tvx_embed_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "work");
    fs::create_directories(dir_ / "lib");
    log_ = std::tmpfile();
    listing_ = std::tmpfile();
    oldLog_ = minihost::config().log;
    oldListing_ = minihost::config().listing;
    minihost::config().log = log_;
    minihost::config().listing = listing_;
    minihost::resetCounters();
    // The output objects of an earlier session in this process (the
    // stand-in keeps them until its process ends) are not this session's.
    minihost::outputReset();
    static char arg[] = "t";
    zur_main(minihost::context(), arg);
    EXPECT_EQ(modentry_register(), 0);
    mod.vector = const_cast<ModuleVector*>(modentry_vector());
    cfg.work = (dir_ / "work").string();
    cfg.libs.push_back({"d", TVX_DATA_DIR});
    cfg.libs.push_back({"t", (dir_ / "lib").string()});
  }
  ~Session() {
    minihost::config().log = oldLog_;
    minihost::config().listing = oldListing_;
    std::fclose(log_);
    std::fclose(listing_);
    modentry_deregister();
    hostlink_sethost(nullptr, nullptr);
    fs::remove_all(dir_);
  }
  void member(const std::string& name, const std::string& csv) { std::ofstream(dir_ / "lib" / (name + ".csv")) << csv; }
  std::string log() {
    std::fflush(log_);
    std::rewind(log_);
    std::string s;
    char buf[512];
    while (std::fgets(buf, sizeof buf, log_)) s += buf;
    return s;
  }
  // The program through the command's own path; the output objects as JSON.
  std::string command(const std::string& program) {
    const fs::path file = dir_ / "p.tvx";
    const fs::path json = dir_ / "out.json";
    std::ofstream(file) << program;
    minihost::SessionConfig c = cfg;
    c.json = json.string();
    status = minihost::runPrograms(mod, c, {file.string()});
    std::ifstream in(json);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  template <class Fn>
  Fn slot(int k) {
    return reinterpret_cast<Fn>(mod.vector->slot[k]);
  }
  int32_t create(CompilerInstance* ci) { return slot<SlotEmbedCreate>(kSlotEmbedCreate)(ci); }
  // A request list (with an empty "Estimates" list when asked for).
  uint32_t request(bool estimates = true) {
    qzListSpaceGet(&space);
    qzListSpaceInit(space);
    HostList* root = nullptr;
    const uint32_t id = qzListCreate(&root, space, 'T');
    if (estimates) {
      HostList* e = nullptr;
      qzListAddList(root, qzListCreate(&e, space, 'T'), -1, "Estimates", 9);
    }
    return id;
  }
  int32_t run(CompilerInstance* ci, uint32_t list, int32_t flags = kEmbedRunFit) {
    int32_t rc = -1;
    if (minihost::callSlot([&] { rc = slot<SlotEmbedRun>(kSlotEmbedRun)((int32_t)list, space, ci, nullptr, flags); }) != 0)
      return -2;
    return rc;
  }
  // The sub-list at a path of names below list `id`; null when absent.
  HostList* sub(uint32_t id, std::initializer_list<const char*> path) {
    HostList* l = qzListFromId(id, space);
    for (const char* n : path) {
      uint32_t child = 0;
      if (!l || qzListGetList(l, n, (int32_t)std::strlen(n), &child) != 0) return nullptr;
      l = qzListFromId(child, space);
    }
    return l;
  }
  double number(HostList* l, const char* name) {
    double v = NAN;
    if (!l || qzListGetDouble(l, name, (int32_t)std::strlen(name), &v, nullptr) != 0) return NAN;
    return v;
  }
  // The texts or the numbers of a list's items, in order.
  std::vector<std::string> texts(HostList* l) {
    std::vector<std::string> v;
    for (int32_t i = 1; l && i <= qzListCount(l); ++i) {
      HostListItem it{};
      if (qzListItem(l, i, &it) == 0 && it.kind == kListItemText) v.emplace_back(it.text, it.textLen);
    }
    return v;
  }
  std::vector<double> numbers(HostList* l) {
    std::vector<double> v;
    for (int32_t i = 1; l && i <= qzListCount(l); ++i) {
      HostListItem it{};
      if (qzListItem(l, i, &it) == 0 && it.kind == kListItemDouble) v.push_back(it.number);
    }
    return v;
  }

  HostListSpace* space = nullptr;
  int32_t reset(CompilerInstance* ci) { return slot<SlotEmbedReset>(kSlotEmbedReset)(ci); }
  void close(CompilerInstance* ci) { slot<SlotEmbedClose>(kSlotEmbedClose)(ci); }

  minihost::LoadedModule mod;
  minihost::SessionConfig cfg;
  int status = 0;

 private:
  fs::path dir_;
  std::FILE* log_ = nullptr;
  std::FILE* listing_ = nullptr;
  std::FILE* oldLog_ = nullptr;
  std::FILE* oldListing_ = nullptr;
};

}  // namespace embedtest
