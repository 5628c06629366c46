// The stand-in parser's tokenizer over a procedure's keyword table.
//
// The table tells what a typed word may be: scan() reads the next lexeme
// and lists its readings ("candidates") in order of preference, each with
// its terminal and the text it spans. The parser takes the first reading
// that the grammar accepts where it stands, so a keyword where a name is
// expected is read as a name ("T", "TIME", "WEIGHT"), "TYPE =" is the
// single token "TYPE=" only where that token is wanted, and "2SLS" is the
// keyword, not a number.
//
// Words match case-insensitively, with or without a trailing "$" of the
// stored keyword. ";" is the statement end ENDJB. Comments /* ... */ are
// skipped. Nothing here allocates per character or reads past the text, and
// a lexeme allocates nothing: its readings are held in place and their
// texts are views of the program text (the contents of a quoted string with
// a doubled quote, the one text that is not, is kept by the lexer).
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "minihost/parse/tables.h"

namespace minihost::parse {

// Terminal numbers of the token classes (entry + 1).
enum : int {
  kTermEndjb = 1, kTermNamex, kTermQs, kTermInt, kTermNbr, kTermCompound, kTermFmt, kTermDate,
  kTermTime, kTermDatetime, kTermMissing, kTermVliteral, kTermCatname, kTermQords,
  kTermEnd = 770,
};

struct Candidate {
  int term = 0;
  size_t end = 0;          // offset just past the text it spans
  std::string_view text;   // as written (a string's contents without quotes); lives as long as the lexer
  double number = 0;       // numbers, dates and times
  bool isNumber = false;
};

// The readings of one lexeme, held in place: a word has at most nine.
class Candidates {
 public:
  static constexpr size_t kMost = 12;
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  void push_back(const Candidate& c) {
    if (n_ == kMost) throw std::logic_error("more readings of a lexeme than the lexer holds");
    at_[n_++] = c;
  }
  const Candidate& operator[](size_t i) const { return at_[i]; }
  const Candidate& front() const { return at_[0]; }
  const Candidate* begin() const { return at_; }
  const Candidate* end() const { return at_ + n_; }

 private:
  Candidate at_[kMost];
  size_t n_ = 0;
};

struct Lexeme {
  size_t start = 0;
  int line = 1;
  int column = 1;
  bool eof = false;
  bool bad = false;        // a character or literal that nothing can read
  std::string error;       // why it is bad
  Candidates candidates;
};

class Lexer {
 public:
  Lexer(const Tables& tables, std::string text);

  // Skips blanks and comments, then reads the lexeme at the current offset.
  Lexeme scan();
  // Moves past a reading of the last scanned lexeme.
  void advance(size_t end);
  size_t offset() const { return pos_; }
  void setOffset(size_t pos);
  // Line and column of an offset (1-based).
  void position(size_t off, int& line, int& column) const;
  const std::string& text() const { return text_; }
  // Skips to just after the next ";" (or the end); false at the end.
  bool skipPastSemicolon();
  // At a statement start: a comment statement "* ... ;" is skipped.
  void skipCommentStatements();
  // Reads a plain word at the current offset without moving (upper case), or "".
  std::string peekWord(size_t* end = nullptr) const;

  // The keyword entry a typed word reads as, or -1 (case-insensitive, with
  // or without the stored trailing "$").
  int keywordEntry(std::string_view typedUpper) const;

 private:
  void skipBlanks();
  bool atOpenComment() const;   // a "/*" here is never closed
  void readWord(Lexeme& lx);
  void readNumber(Lexeme& lx);
  void readString(Lexeme& lx);
  void readPunct(Lexeme& lx);
  void addKeyword(Lexeme& lx, int entry, size_t end, std::string_view written);
  // The keyword entry of the text in upper case, with `suffix` after it, or -1.
  int keywordOf(std::string_view typed, char suffix = 0) const;
  std::string_view span(size_t from, size_t to) const { return std::string_view(text_).substr(from, to - from); }

  const Tables& tables_;
  std::string text_;
  size_t pos_ = 0;
  std::vector<size_t> lineStarts_;
  mutable size_t lineHint_ = 0;   // the line of the last position asked for
  struct WordHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, int, WordHash, std::equal_to<>> words_;   // upper-case text -> entry
  size_t maxWord_ = 1;   // the longest keyword
  // By upper-case first character, a bit per length (1..63) of the keywords
  // that begin with it: most words and numbers are no keyword, and this
  // says so without a look-up.
  uint64_t lengthsByFirst_[256] = {};
  size_t maxPunct_ = 1;
  std::deque<std::string> bodies_;   // quoted strings' contents that differ from their text
};

// Date and time literals; false when the text is not one.
bool parseDateLiteral(const std::string& s, double& days);
bool parseTimeLiteral(const std::string& s, double& seconds);
bool parseDateTimeLiteral(const std::string& s, double& seconds);

}  // namespace minihost::parse
