#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "minihost/core/host.h"

namespace minihost {

namespace {

std::map<uint32_t, ModuleVector*> g_vectors;
RaiseHandler g_raiseHandler = nullptr;
void* g_raiseData = nullptr;
std::map<std::string, std::string> g_nameValues;
std::map<std::string, std::string> g_sessionVars;

int vectorRegister(uint32_t id, void* vector, void*) {
  g_vectors[id] = static_cast<ModuleVector*>(vector);
  return 0;
}

int vectorDeregister(uint32_t id) { return g_vectors.erase(id) ? 0 : 1; }

const char* faultName(uint32_t code) {
  switch (code) {
    case kFaultDomain: return "domain error in a power";
    case kFaultOverflow: return "floating-point overflow";
    case kFaultDivZero: return "floating-point division by zero";
    case kFaultInvalid: return "invalid floating-point operation";
    default: return "floating-point fault";
  }
}

void raise(uint32_t code) {
  if (g_raiseHandler) {
    g_raiseHandler(code, g_raiseData);
    return;
  }
  char buf[128];
  std::snprintf(buf, sizeof buf, "%s (code 0x%08X).", faultName(code), code);
  logLine(MsgSeverity::Error, buf);
  throw FaultRaised{code};
}

uint16_t caseMap(uint16_t unit, int toUpper) {
  const wint_t r = toUpper ? std::towupper(unit) : std::towlower(unit);
  return r > 0xFFFF ? unit : (uint16_t)r;
}

HostPool* subPoolCreate(const char* name, const void*) { return kPools.create(name, 4096, 4096); }

double clockSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

int nameValueGet(const char* name, char* buf, size_t cap, size_t* len) {
  std::string key = name ? name : "";
  std::string value;
  if (upper(key.substr(0, 6)) == "OSENV.") {
    const char* v = std::getenv(key.c_str() + 6);
    if (!v) return 1;
    value = v;
  } else {
    auto it = g_nameValues.find(upper(key));
    if (it == g_nameValues.end()) return 1;
    value = it->second;
  }
  if (len) *len = value.size();
  if (buf && cap) {
    const size_t n = std::min(cap - 1, value.size());
    std::memcpy(buf, value.data(), n);
    buf[n] = 0;
  }
  return 0;
}

int nameValueSet(const char* name, const char* value, size_t len) {
  if (!name) return 1;
  g_nameValues[upper(name)] = std::string(value ? value : "", value ? len : 0);
  return 0;
}

// Session variables keep their value as text; a number is kept in the
// shortest form that reads back as the same double.
int sessionVarSetText(const char* name, size_t nameLen, const char* text, size_t len) {
  if (!name) return 1;
  g_sessionVars[upper(std::string(name, nameLen))] = std::string(text ? text : "", text ? len : 0);
  return 0;
}

int sessionVarSetNumber(const char* name, size_t nameLen, double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", value);
  return sessionVarSetText(name, nameLen, buf, std::strlen(buf));
}

const HostSysInfo* sysInfo() {
  static HostSysInfo info = [] {
    HostSysInfo s{};
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx")) s.features |= kCpuAvx;
    if (__builtin_cpu_supports("avx2")) s.features |= kCpuAvx2;
    if (__builtin_cpu_supports("fma")) s.features |= kCpuFma;
    if (__builtin_cpu_supports("rdrnd")) s.features |= kCpuRdrand;
    s.cpuCount = std::max(1u, std::thread::hardware_concurrency());
    std::strncpy(s.machine, "x86_64", sizeof s.machine - 1);
    return s;
  }();
  return &info;
}

// The bytes a line of the kernel's memory summary gives as available:
// "MemAvailable:", blanks, a whole number and "kB", nothing else; false
// for any other line.
bool availableLine(const std::string& line, uint64_t& bytes) {
  static constexpr std::string_view kKey = "MemAvailable:";
  if (line.compare(0, kKey.size(), kKey) != 0) return false;
  size_t at = kKey.size();
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  uint64_t kb = 0;
  const size_t digits = at;
  for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at) {
    const uint64_t d = (uint64_t)(line[at] - '0');
    kb = kb > (UINT64_MAX - d) / 10 ? UINT64_MAX : kb * 10 + d;
  }
  if (at == digits) return false;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  if (line.compare(at, std::string::npos, "kB") != 0) return false;
  bytes = kb > UINT64_MAX / 1024 ? UINT64_MAX : kb * 1024;
  return true;
}

// The memory the system can still give without swapping: the
// MemAvailable line of the kernel's memory summary, 0 when it has none
// that reads. Tests of the paths that depend on it name another summary
// file in TARVELIX_TEST_MEMINFO.
uint64_t systemMemoryAvailable() {
  const char* path = std::getenv("TARVELIX_TEST_MEMINFO");
  std::ifstream in(path && *path ? path : "/proc/meminfo", std::ios::binary);
  std::string line;
  uint64_t bytes = 0;
  while (std::getline(in, line))
    if (availableLine(line, bytes)) return bytes;
  return 0;
}

// What the process may still take: the memory the system has available
// (not the machine's total, much of which other processes hold), and no
// more than its address-space limit less its size now; the machine's
// memory when neither is known.
uint64_t memoryAvailable() {
  const long page = sysconf(_SC_PAGESIZE);
  uint64_t room = systemMemoryAvailable();
  rlimit lim{};
  if (getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    uint64_t size = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      unsigned long pages = 0;
      if (std::fscanf(f, "%lu", &pages) == 1 && page > 0) size = (uint64_t)pages * (uint64_t)page;
      std::fclose(f);
    }
    const uint64_t underLimit = (uint64_t)lim.rlim_cur > size ? (uint64_t)lim.rlim_cur - size : 1;
    room = room > 0 ? std::min(room, underLimit) : underLimit;
  }
  if (room > 0) return room;
  const long pages = sysconf(_SC_PHYS_PAGES);
  return pages > 0 && page > 0 ? (uint64_t)pages * (uint64_t)page : 0;
}

}  // namespace

ModuleVector* registeredVector(uint32_t id) {
  auto it = g_vectors.find(id);
  return it == g_vectors.end() ? nullptr : it->second;
}

bool sessionVar(const std::string& name, std::string& value) {
  auto it = g_sessionVars.find(upper(name));
  if (it == g_sessionVars.end()) return false;
  value = it->second;
  return true;
}

void setRaiseHandler(RaiseHandler h, void* data) {
  g_raiseHandler = h;
  g_raiseData = data;
}

const HostKernel kKernel = {vectorRegister, vectorDeregister, raise, caseMap, subPoolCreate, nullptr,
                            clockSeconds, nameValueGet, nameValueSet, sysInfo, nullptr, nullptr,
                            // filled in when the session starts
                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            memoryAvailable};

void installSessionVars(HostKernel& k) {
  k.sessionVarSetText = sessionVarSetText;
  k.sessionVarSetNumber = sessionVarSetNumber;
}

}  // namespace minihost
