// msggen: turns the message catalogue (one file per domain,
// minihost/msg/catalog/<domain>.msg) into msg_codes.h, one named constant per
// message, so that a call site reads qzMsgPut(kDomain, msg235::kNoConvergence).
//
//   msggen OUT.h FILE.msg...
//
// Catalogue line format (blank lines and lines starting with # are skipped):
//   NUMBER SEVERITY NAME: TEXT
// NUMBER is a positive integer, SEVERITY one of E, W, N, NAME an identifier
// in mixed case (an upper-case letter first, at least one lower-case letter;
// emitted as kNAME) followed by a colon, TEXT the rest of the line and not
// empty. The domain is the file's base name. Within a domain
// every number and every name is given once; the generator refuses the
// catalogue (exit status 1, file:line: reason on stderr) otherwise. The first
// comment line of a file describes its domain.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Message {
  long number;
  char severity;
  std::string name;
  std::string text;
};

struct Domain {
  long number;
  std::string about;
  std::vector<Message> messages;
};

int g_errors = 0;

void fail(const std::string& where, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", where.c_str(), why.c_str());
  ++g_errors;
}

// The name of a "NAME:" column, or "" when the token is not one.
std::string nameOf(const std::string& token) {
  if (token.size() < 2 || token.back() != ':' || !std::isupper((unsigned char)token[0])) return {};
  const std::string s = token.substr(0, token.size() - 1);
  bool lower = false;
  for (char c : s) {
    if (!std::isalnum((unsigned char)c)) return {};
    lower = lower || std::islower((unsigned char)c);
  }
  return lower ? s : std::string();
}

// The domain number from a path ".../235.msg"; -1 when the base name is not a number.
long domainOf(const std::string& path) {
  size_t b = path.find_last_of('/');
  b = b == std::string::npos ? 0 : b + 1;
  const size_t e = path.rfind(".msg");
  if (e == std::string::npos || e <= b) return -1;
  const std::string base = path.substr(b, e - b);
  if (base.empty() || base.size() > 9) return -1;
  for (char c : base)
    if (!std::isdigit((unsigned char)c)) return -1;
  return std::stol(base);
}

bool readDomain(const std::string& path, Domain& d) {
  d.number = domainOf(path);
  if (d.number <= 0) {
    fail(path, "the file name is not a domain number (NNN.msg)");
    return false;
  }
  std::ifstream in(path);
  if (!in) {
    fail(path, "cannot be read");
    return false;
  }
  std::map<long, int> numbers;
  std::map<std::string, int> names;
  std::string line;
  for (int ln = 1; std::getline(in, line); ++ln) {
    const std::string where = path + ":" + std::to_string(ln);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line[0] == '#') {
      if (d.about.empty()) {
        const size_t b = line.find_first_not_of("# ");
        if (b != std::string::npos) d.about = line.substr(b);
      }
      continue;
    }
    std::istringstream ls(line);
    std::string num, sev, token;
    ls >> num >> sev >> token;
    const std::string name = nameOf(token);
    std::string text;
    std::getline(ls, text);
    const size_t tb = text.find_first_not_of(' ');
    text = tb == std::string::npos ? "" : text.substr(tb);
    bool digits = !num.empty() && num.size() <= 9;
    for (char c : num) digits = digits && std::isdigit((unsigned char)c);
    if (!digits || std::stol(num) <= 0) {
      fail(where, "the line does not start with a message number: " + line);
      continue;
    }
    if (sev != "E" && sev != "W" && sev != "N") {
      fail(where, "the severity is not E, W or N: " + line);
      continue;
    }
    if (name.empty()) {
      fail(where, "the message has no name (NAME: in mixed case after the severity): " + line);
      continue;
    }
    if (text.empty()) {
      fail(where, "the message " + name + " has no text");
      continue;
    }
    const long n = std::stol(num);
    if (auto [it, fresh] = numbers.emplace(n, ln); !fresh) {
      fail(where, "number " + num + " given twice in domain " + std::to_string(d.number) + " (first at line " +
                      std::to_string(it->second) + ")");
      continue;
    }
    if (auto [it, fresh] = names.emplace(name, ln); !fresh) {
      fail(where, "name " + name + " given twice in domain " + std::to_string(d.number) + " (first at line " +
                      std::to_string(it->second) + ")");
      continue;
    }
    d.messages.push_back({n, sev[0], name, text});
  }
  return true;
}

// A catalogue text as a one-line comment (shortened, no line splice).
std::string commentOf(const Message& m) {
  std::string t = m.text.size() > 90 ? m.text.substr(0, 87) + "..." : m.text;
  while (!t.empty() && t.back() == '\\') t.pop_back();
  return std::string(1, m.severity) + " " + t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: msggen OUT.h FILE.msg...\n");
    return 2;
  }
  std::vector<Domain> domains;
  std::map<long, std::string> seenDomain;
  for (int i = 2; i < argc; ++i) {
    Domain d;
    if (!readDomain(argv[i], d)) continue;
    if (auto [it, fresh] = seenDomain.emplace(d.number, argv[i]); !fresh) {
      fail(argv[i], "domain " + std::to_string(d.number) + " also read from " + it->second);
      continue;
    }
    domains.push_back(std::move(d));
  }
  if (g_errors) return 1;

  std::ostringstream o;
  o << "// Generated by tools/msggen from minihost/msg/catalog/*.msg. Do not edit.\n"
       "// One namespace per message domain: kDomain is the domain's number, kNAME\n"
       "// the number of the message NAME of its catalogue file.\n"
       "#pragma once\n";
  for (const Domain& d : domains) {
    o << "\n";
    if (!d.about.empty()) o << "// " << d.about << "\n";
    o << "namespace msg" << d.number << " {\ninline constexpr int kDomain = " << d.number << ";\n";
    for (const Message& m : d.messages)
      o << "inline constexpr int k" << m.name << " = " << m.number << ";  // " << commentOf(m) << "\n";
    o << "}  // namespace msg" << d.number << "\n";
  }
  // Write only when the text changed, so that an unchanged catalogue does not
  // rebuild every file that includes the header.
  const std::string text = o.str();
  {
    std::ifstream old(argv[1], std::ios::binary);
    std::ostringstream prev;
    prev << old.rdbuf();
    if (old && prev.str() == text) return 0;
  }
  std::ofstream out(argv[1], std::ios::binary);
  out << text;
  if (!out) {
    std::fprintf(stderr, "%s: cannot be written\n", argv[1]);
    return 1;
  }
  return 0;
}
