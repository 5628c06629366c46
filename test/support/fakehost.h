// A recording, fault-injecting host context for unit tests of module code.
//
//   FakeHost host;            // installs itself (zur_main) and resets the record
//   ... call module code ...
//   EXPECT_EQ(host.messages.size(), 1);
//
// Every message, log line, internal error, raise and abort is recorded.
// qzProcAbort throws FakeAbort. Pools are real (calloc-backed) and can be
// told to fail after a number of allocations. Options and name-value
// settings are plain maps the test fills.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "host/catalogs.h"
#include "host/context.h"
#include "host/kernel.h"
#include "host/modvec.h"
#include "host/msg.h"
#include "host/options.h"
#include "host/pool.h"
#include "host/print.h"
#include "host/output.h"
#include "host/format.h"

struct FakeAbort {
  int code;
  int flag;
};

struct RecordedMessage {
  int domain;
  int number;
  MsgSeverity severity;
  std::vector<std::string> args;
  bool alt = false;  // came through the second message entry
};

class FakeHost {
 public:
  FakeHost();
  ~FakeHost();

  const HostContext* context() const { return &ctx_; }
  // Creates a pool whose allocations are recorded and can fail.
  HostPool* newPool();

  // Utility files live in memory; the next n writes succeed, then all
  // fail (-1: never fail). utilFilesOpen counts files not yet closed.
  void failUtilWritesAfter(long n, int status = -7) {
    failWritesAfter_ = n;
    utilWriteStatus_ = status;
  }
  int utilFilesOpen = 0;
  long failWritesAfter_ = -1;
  int utilWriteStatus_ = -7;  // what a failing utility-file write returns

  // The next n pool allocations succeed, then all fail (-1: never fail).
  void failAllocationsAfter(long n) { failAfter_ = n; }

  std::vector<RecordedMessage> messages;
  std::vector<std::string> logLines;       // "ERROR: text" etc.
  std::vector<std::string> internalErrors;
  std::vector<RecordedMessage> formatted;  // every qzMsgFormat request with its arguments
  std::vector<uint32_t> raises;
  std::vector<std::string> printed;        // finished listing lines
  std::string printLine;                   // the listing line being built
  std::vector<int> aborts;
  std::vector<std::string> destWrites;     // formatted destination writes ("alt:" first for the alternative writer)
  int pageEjects = 0;
  std::map<std::pair<int, int>, std::string> catalogue;  // texts for qzMsgTextGet and host strings from messages
  std::deque<std::string> hostStrings;     // storage of the host strings made
  static std::string text(const HostString* s);
  // Output objects: every message sent to a recording object, in order.
  // Objects created through an object slot (144, the first 0 of a 422,
  // 321, 784) are recording objects too. The objects return outputStatus.
  struct SentMessage {
    void* object;
    uint32_t id;
    std::vector<ObjAttr> attrs;
    std::vector<std::string> texts;  // host-string and counted-text values, "" for other kinds
  };
  std::vector<SentMessage> sent;
  int32_t outputStatus = 0;
  void* newOutputObject();
  std::deque<ObjHeader> outputObjects;
  std::map<std::string, std::string> options;     // name (upper case) -> value
  std::map<std::string, std::string> nameValues;  // name -> value
  std::map<std::string, std::string> sessionVars; // name -> text (numbers as %.17g)
  std::map<uint32_t, void*> vectors;
  uint32_t status = 0;
  uint32_t flags = 0;            // host flags word
  HostSysInfo sysInfo{};
  int (*collate)(const unsigned char*, const unsigned char*, size_t) = nullptr;

  // Offers the kernel's UTF-16 case mapper (towupper/towlower).
  void enableCaseMapper();
  // The collating compare is offered by default (memcmp, or `collate` when
  // set); switching it off leaves the module on the translation table.
  void setCollatingService(bool inForce);
  void setCollateTable(const unsigned char* weights256) { kernel_.collateTable = weights256; }
  // The kernel's default message sink (none unless a test installs one).
  void setDefaultSink(struct MsgSink* sink) { kernel_.defaultSink = sink; }
  // Direct access for tests that offer further kernel entries or a format service.
  HostKernel& kernelTable() { return kernel_; }
  void setFormat(const HostFormat* f) { ctx_.format = f; }
  // Families a test offers itself (null: the host has none).
  void setProgram(const HostProgram* p) { ctx_.program = p; }
  void setParser(const HostParser* p) { ctx_.parser = p; }
  void setSubmit(const HostSubmit* s) { ctx_.submit = s; }
  void setTables(const HostTables* t) { ctx_.tables = t; }
  // Host extensions loaded by name (none unless a test installs a table).
  void setExt(const HostExt* e) { ctx_.ext = e; }
  // Session anchors and slots (none unless a test installs a table).
  void setSession(const HostSession* s) { ctx_.session = s; }
  // Utility files and catalogs of another host (e.g. the stand-in's real files).
  void setCatalogs(const HostCatalogs* c) { ctx_.catalogs = c ? c : &catalogs_; }
  // Calls zur_main again, e.g. after changing `flags`.
  void reinstall();

  // Message numbers recorded for a domain, in order.
  std::vector<int> numbers(int domain = 235) const;

  static FakeHost* current();
  bool allocationAllowed();
  long failAfter_ = -1;

 private:
  HostContext ctx_{};
  HostKernel kernel_{};
  HostPoolFamily pools_{};
  HostMsg msg_{};
  HostOptions options_{};
  HostCatalogs catalogs_{};
  HostPrint print_{};
  HostOutput output_{};
  std::vector<HostPool*> ownedPools_;
};

// Size in bytes of an open utility file of the fake host.
int64_t fakeUtilFileSize(HostUtilFile* file);
