// Test support of the random-number engine: a fake host whose default sink
// records every line and every coded message as text (the coded messages
// through the engine's own code texts), and streams made the way the
// procedure's creators make them.
#pragma once
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/msg.h"
#include "tarvelix/rng/rng.h"
#include "tarvelix/rng/rngcommon.h"
#include "tarvelix/rng/rngtable.h"
#include "test/support/fakehost.h"

namespace rngtest {

// printf over a UTF-16 format (the sink's forms: flags, width, precision
// with *, h/l/ll, d i u x X g f s S %).
inline std::string format16(const char16_t* f, va_list ap) {
  std::string out;
  while (f && *f) {
    if (*f != u'%') {
      out += (char)*f++;
      continue;
    }
    std::string spec = "%";
    ++f;
    while (*f && std::strchr("-+ #0", (char)*f)) spec += (char)*f++;
    int prec = -1;
    bool dot = false;
    while ((*f >= u'0' && *f <= u'9') || *f == u'.' || *f == u'*') {
      if (*f == u'.') {
        dot = true;
        spec += '.';
      } else if (*f == u'*') {
        const int v = va_arg(ap, int);
        spec += std::to_string(v);
        if (dot) prec = v;
      } else {
        spec += (char)*f;
        if (dot) prec = (prec < 0 ? 0 : prec * 10) + (*f - u'0');
      }
      ++f;
    }
    std::string len;
    while (*f && std::strchr("hlL", (char)*f)) len += (char)*f++;
    const char conv = (char)*f++;
    char buf[512];
    switch (conv) {
      case '%': out += '%'; break;
      case 'd':
      case 'i':
        std::snprintf(buf, sizeof buf, (spec + "lld").c_str(),
                      len == "ll" ? va_arg(ap, long long) : len == "l" ? (long long)va_arg(ap, long) : (long long)va_arg(ap, int));
        out += buf;
        break;
      case 'u':
      case 'x':
      case 'X':
        std::snprintf(buf, sizeof buf, (spec + "ll" + conv).c_str(),
                      len == "ll" ? va_arg(ap, unsigned long long)
                      : len == "l" ? (unsigned long long)va_arg(ap, unsigned long)
                                   : (unsigned long long)va_arg(ap, unsigned));
        out += buf;
        break;
      case 'g':
      case 'f':
      case 'e':
        std::snprintf(buf, sizeof buf, (spec + conv).c_str(), va_arg(ap, double));
        out += buf;
        break;
      case 's': {
        const char* s = va_arg(ap, const char*);
        std::string t = s ? s : "(null)";
        if (prec >= 0 && (size_t)prec < t.size()) t.resize((size_t)prec);
        out += t;
        break;
      }
      case 'S': {
        const char16_t* s = va_arg(ap, const char16_t*);
        std::string t;
        for (int i = 0; s && s[i] && (prec < 0 || i < prec); ++i) t += (char)s[i];
        out += t;
        break;
      }
      default: out += '?';
    }
  }
  return out;
}

struct SinkLine {
  int32_t level;
  uint32_t code;   // 0 for a formatted line
  std::string text;
};

// The host's default sink, recording.
struct RecordingSink {
  MsgSink sink{&ops};
  MsgSinkOps ops{};
  std::vector<SinkLine> lines;
  int32_t refuseWith = 0;   // status returned by putCode when nonzero

  RecordingSink() {
    ops.format = [](MsgSink*, const char16_t* f, uint32_t, char16_t* buf, int64_t size, int64_t* needed, va_list ap) {
      const std::string t = format16(f, ap);
      if (needed) *needed = (int64_t)t.size() + 1;
      for (int64_t i = 0; i + 1 < size && i < (int64_t)t.size(); ++i) buf[i] = (char16_t)t[(size_t)i], buf[i + 1] = 0;
      return 0;
    };
    ops.putf = [](MsgSink* s, int32_t level, const char16_t* f, int64_t, va_list ap) {
      self(s)->lines.push_back({level, 0, format16(f, ap)});
      return 0;
    };
    ops.putCode = [](MsgSink* s, int32_t level, uint32_t code, va_list ap) {
      const char16_t* text = rngCodeText(code);
      self(s)->lines.push_back({level, code, text ? format16(text, ap) : std::string()});
      return self(s)->refuseWith;
    };
  }
  static RecordingSink* self(MsgSink* s) {
    return reinterpret_cast<RecordingSink*>(reinterpret_cast<char*>(s) - offsetof(RecordingSink, sink));
  }
  std::vector<uint32_t> codes() const {
    std::vector<uint32_t> c;
    for (const SinkLine& l : lines)
      if (l.code) c.push_back(l.code);
    return c;
  }
  int count(uint32_t code) const {
    int n = 0;
    for (const SinkLine& l : lines) n += l.code == code;
    return n;
  }
  std::vector<std::string> plain() const {
    std::vector<std::string> t;
    for (const SinkLine& l : lines)
      if (!l.code) t.push_back(l.text);
    return t;
  }
};

// A fake host without RDRAND, a recording default sink and a clock that
// moves on every reading.
struct RngHost {
  FakeHost host;
  RecordingSink sink;
  RngHost() {
    host.setDefaultSink(&sink.sink);
    host.sysInfo.features = 0;   // no RDRAND
    host.kernelTable().clockSeconds = [] {
      static double t = 1.7e9;
      return t += 0.001;
    };
  }
  void set(const std::string& name, const std::string& value) { host.nameValues[name] = value; }
};

// A stream record prepared as the creators prepare it.
struct StreamBox {
  RngStream s{};
  explicit StreamBox(uint64_t seed = 0, const char* method = nullptr) {
    std::memset(static_cast<void*>(&s), 0, sizeof s);
    s.method = &s.methodStore;
    s.state = s.stateAux1 = s.stateAux2 = s.stateStore;
    s.drawCount = 1;
    s.seed = seed;
    s.methodRequest = method;
  }
  RngStream* operator->() { return &s; }
  RngStream* get() { return &s; }
};

// A method's descriptor with its state, outside any stream.
struct Method {
  RngMethodDesc d{};
  alignas(16) uint8_t state[kRngStateStoreBytes] = {};
  explicit Method(RngRegisterFn reg) { reg(&d, 0); }
  void* st() { return state; }
};

}  // namespace rngtest
