// A parsed statement built by hand for unit tests of the module's statement
// handling: its slots and option records are filled the way the host's list
// actions and the action callback fill them.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "host/parser.h"

// Builds a statement in memory through chained calls that append to what is already there. List
// calls fill a slot's own vector, then publish its pointer and count through sync; options form a
// linked chain hung from slot 0. The node points into this object's storage, so the object must
// outlive its use.
struct TestStmt {
  StmtData data{};
  StmtNode node{};
  std::vector<std::vector<SlotItem>> items = std::vector<std::vector<SlotItem>>(kStmtSlots);
  std::deque<std::string> texts;  // stable storage for item texts
  // Appending to a deque leaves earlier records in place, which the next links and slot 0's handle
  // rely on.
  std::deque<OptionRecord> opts;

  TestStmt() { node.data = &data; }
  TestStmt(uint8_t code, const char* name) : TestStmt() {
    node.code = code;
    // Blank-padded to 8 bytes without a terminator, and cut if longer: "ABC" is followed by 5
    // blanks.
    std::memset(node.name, ' ', 8);
    std::memcpy(node.name, name, std::min<size_t>(std::strlen(name), 8));
  }
  // A copy's node.data and slot pointers would still refer to the source object.
  TestStmt(const TestStmt&) = delete;
  TestStmt& operator=(const TestStmt&) = delete;

  // Must follow each append, since growth can move the vector's buffer and leave the slot's
  // pointer stale.
  void sync(int k) {
    data.slot[k].present = 1;
    data.slot[k].items = items[k].data();
    data.slot[k].value.count = (int64_t)items[k].size();
  }
  TestStmt& names(int k, std::initializer_list<std::string> ns) {
    for (const std::string& n : ns) {
      texts.push_back(n);
      SlotItem it{};
      it.kind = kItemName;
      it.text = texts.back().c_str();
      items[k].push_back(it);
    }
    sync(k);
    return *this;
  }
  TestStmt& numbers(int k, std::initializer_list<double> vs) {
    for (double v : vs) {
      SlotItem it{};
      it.kind = kItemNumber;
      it.number = v;
      items[k].push_back(it);
    }
    sync(k);
    return *this;
  }
  TestStmt& number(int k, double v) {
    data.slot[k].present = 1;
    data.slot[k].value.number = v;
    return *this;
  }
  TestStmt& pair(int k, int32_t index, double code) {
    SlotItem it{};
    it.kind = kItemPair;
    it.index = index;
    it.number = code;
    items[k].push_back(it);
    sync(k);
    return *this;
  }
  TestStmt& opt(int code, int32_t constant, int kind = kOptConst) {
    OptionRecord& o = opts.emplace_back();
    // The zeroed next ends the chain until a later call links its record here.
    std::memset(&o, 0, sizeof o);
    o.code = code;
    o.kind = kind;
    o.value.constant = constant;
    if (opts.size() > 1) opts[opts.size() - 2].next = &o;
    data.slot[0].present = 1;
    data.slot[0].value.handle = &opts.front();
    return *this;
  }
};
