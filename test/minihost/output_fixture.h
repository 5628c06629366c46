// Captures the stand-in host's listing and log in memory, clears the
// output document, and sends protocol messages the way the module does
// (walking the object's class chain).
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "host/output.h"
#include "minihost/core/host.h"
#include "minihost/output/document.h"
#include "minihost/output/service.h"

struct OutputCapture {
  char* listBuf = nullptr;
  size_t listLen = 0;
  char* logBuf = nullptr;
  size_t logLen = 0;
  std::FILE* oldList;
  std::FILE* oldLog;
  OutputCapture() {
    minihost::context();
    oldList = minihost::config().listing;
    oldLog = minihost::config().log;
    minihost::config().listing = open_memstream(&listBuf, &listLen);
    minihost::config().log = open_memstream(&logBuf, &logLen);
    minihost::outputReset();
    // Start on a fresh page so that page breaks do not depend on earlier tests.
    minihost::kPrint.newPage();
    std::fflush(minihost::config().listing);
    skip = listLen;
  }
  size_t skip = 0;
  ~OutputCapture() {
    std::fclose(minihost::config().listing);
    std::fclose(minihost::config().log);
    minihost::config().listing = oldList;
    minihost::config().log = oldLog;
    free(listBuf);
    free(logBuf);
    minihost::outputReset();
  }
  std::string listing() {
    minihost::printFlush();
    std::fflush(minihost::config().listing);
    return std::string(listBuf + skip, listLen - skip);
  }
  std::string log() {
    std::fflush(minihost::config().log);
    return std::string(logBuf, logLen);
  }
};

inline int32_t send(void* object, uint32_t id, std::vector<ObjAttr>& attrs) {
  for (const ObjClass* c = static_cast<ObjHeader*>(object)->cls; c; c = c->parent)
    for (const ObjMsgEntry* e = c->buckets[id & c->mask]; e; e = e->next)
      if (e->id == id) return e->method.handler(object, e->context, e->method.value, (int32_t)attrs.size(), attrs.data());
  return kObjNoHandler;
}

inline int32_t send(void* object, uint32_t id, std::vector<ObjAttr>&& attrs = {}) { return send(object, id, attrs); }

// Sends and returns the object that came back in the first object slot.
inline void* sendFor(void* object, uint32_t id, std::vector<ObjAttr> attrs) {
  if (send(object, id, attrs) < 0) return nullptr;
  for (const ObjAttr& a : attrs)
    if (a.kind == kAttrObject && (a.code == 144 || a.code == 0 || a.code == 321) && a.value.p) return a.value.p;
  return nullptr;
}
