/*
 * Wraps generated code into short lines, writes it to a host job and runs it on request. A context
 * is opened first, passed to one or more run calls and closed at the end; it holds the job and how
 * far it has come. Each run call wraps its whole text before writing, so a refused text leaves the
 * job untouched. Settings go to the host before the code that reads them is run.
 */
#include "tarvelix/frame/modsubmit.h"

#include <cstring>
#include <new>

#include "host/msg.h"
#include "host/options.h"
#include "host/print.h"
#include "host/submit.h"

namespace {
constexpr int kDomain = 167;
}

bool modsubmit_wrap(std::string_view text, std::string* out, int64_t* badLength) {
  out->clear();
  out->reserve(text.size() + text.size() / kSubmitLineMax + 1);
  size_t lineStart = 0;       // in out
  size_t lastBlank = std::string::npos;  // in out, within the current line
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      out->push_back(c);
      lineStart = out->size();
      lastBlank = std::string::npos;
      quote = 0;  // a literal never spans lines of generated code
      continue;
    }
    // The line is full and another character is coming. With the last usable blank at offset 200,
    // the blank becomes the newline, 200 characters stay and the 55 after it begin the next line.
    // The output keeps its length, since the blank is overwritten.
    if (out->size() - lineStart == static_cast<size_t>(kSubmitLineMax)) {
      if (lastBlank == std::string::npos) {
        size_t end = text.find('\n', i);
        // Adds the uncopied part up to the newline: a 300-character line without blanks stops at
        // 256 with 44 left, giving 300.
        size_t rest = (end == std::string_view::npos ? text.size() : end) - i;
        *badLength = static_cast<int64_t>(out->size() - lineStart + rest);
        return false;
      }
      (*out)[lastBlank] = '\n';
      lineStart = lastBlank + 1;
      lastBlank = std::string::npos;
    }
    if (quote) {
      if (c == quote) quote = 0;  // a doubled quote closes and reopens
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ' ') {
      // Taken before the push, so this is the index the blank is about to get in out.
      lastBlank = out->size();
    }
    out->push_back(c);
  }
  return true;
}

// Returns null after a message when memory or the job cannot be had; otherwise the caller owns the
// context and ends it with modsubmit_close.
SubmitContext* modsubmit_open(void* tag) {
  auto* ctx = new (std::nothrow) SubmitContext{};
  if (!ctx) {
    qzMsgPut(kDomain, 2700, {MsgArg::I(static_cast<int64_t>(sizeof(SubmitContext))),
                             MsgArg::S("internal code submission")});
    return nullptr;
  }
  ctx->tag = tag;
  int32_t status = 0;
  ctx->job = qzSubmitJobOpen("CMPSUBM", &ctx->existed, &status);
  if (!ctx->job) {
    qzMsgPut(kDomain, status == static_cast<int32_t>(kStatusNoService) ? 2706 : 2707);
    delete ctx;
    return nullptr;
  }
  return ctx;
}

int32_t modsubmit_run(const char* text, int64_t length, SubmitContext* ctx, int32_t runFlag, int32_t nSettings,
                      const SubmitSetting* settings, int32_t trace) {
  // Comes before the run flag is looked at, so an empty text never starts a run, even for code
  // written earlier.
  if (length == 0) return 0;
  if (!ctx || !text) return static_cast<int32_t>(kStatusNoService);
  size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  std::string code;
  int64_t bad = 0;
  if (!modsubmit_wrap(std::string_view(text, n), &code, &bad)) {
    qzMsgPut(kDomain, 2708, {MsgArg::I(bad), MsgArg::N(text, static_cast<int32_t>(n > 300 ? 300 : n))});
    return 1;
  }
  // The host calls below take the length as a 32-bit integer.
  if (code.size() > 0x7fffffffu) return static_cast<int32_t>(kStatusNoService);
  if (trace == -1)
    qzLogPrintf(MsgSeverity::Note, "SUBMITTING: %.*s", static_cast<int>(code.size()), code.c_str());
  else if (trace != 0) {
    std::string line = "SUBMITTING: " + code;
    qzPrintText(0, line.data(), line.size());
    qzPrintLineEnd();
  }
  // Settings passed with a write-only call are ignored; they belong on the call that runs the
  // code.
  if (runFlag && nSettings > 0 && settings) {
    for (const char* opt : {"LINESIZE", "PAGESIZE"}) {
      double v = 0;
      if (qzOptionNumber(opt, &v) == 0 && qzSubmitSetNumber(ctx->job, opt, v, 0) != 0)
        qzMsgPut(kDomain, 2703, {MsgArg::S(opt)});
    }
    for (int32_t i = 0; i < nSettings; ++i) {
      const SubmitSetting& s = settings[i];
      int rc;
      if (s.kind == 0 || s.kind == 1)
        rc = qzSubmitSetNumber(ctx->job, s.name, s.number, s.kind == 0 ? 4 : 0);
      else if (s.kind == 2)
        rc = qzSubmitSetText(ctx->job, s.name, s.text ? s.text : "",
                             s.text ? static_cast<int32_t>(std::strlen(s.text)) : 0);
      else {
        // An unknown kind or a refused setting is reported, but the remaining settings and the run
        // still go ahead.
        qzMsgPut(kDomain, 2701, {MsgArg::S(s.name ? s.name : "")});
        continue;
      }
      if (rc != 0) qzMsgPut(kDomain, 2703, {MsgArg::S(s.name ? s.name : "")});
    }
  }
  int rc = qzSubmitWrite(ctx->job, code.data(), static_cast<int32_t>(code.size()));
  if (rc != 0) {
    qzMsgPut(kDomain, 2709);
    return rc;
  }
  rc = qzSubmitWriteEnd(ctx->job);
  if (rc != 0) {
    qzMsgPut(kDomain, 2710);
    return rc;
  }
  if (!runFlag) {
    ctx->state = 1;
    return 0;
  }
  int32_t completion = 0;
  rc = qzSubmitRun(ctx->job, &completion);
  // Set before the status is checked, so a failed run also counts as run.
  ctx->state = 2;
  if (rc != 0) {
    qzMsgPut(kDomain, 2712);
    return rc;
  }
  // Only a negative completion is a failure; a positive one, such as 4, still returns 0.
  if (completion < 0) {
    qzMsgPut(kDomain, 2711);
    qzMsgPut(kDomain, 2712);
    return completion;
  }
  return 0;
}

void modsubmit_close(SubmitContext* ctx) {
  if (!ctx) return;
  if (ctx->job) qzSubmitClose(ctx->job, ctx->existed);
  delete ctx;
}
