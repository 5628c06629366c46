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
// skipped. Nothing here allocates per character or reads past the text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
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
  std::string text;        // as written (a string's contents without quotes)
  double number = 0;       // numbers, dates and times
  bool isNumber = false;
};

struct Lexeme {
  size_t start = 0;
  int line = 1;
  int column = 1;
  bool eof = false;
  bool bad = false;        // a character or literal that nothing can read
  std::string error;       // why it is bad
  std::vector<Candidate> candidates;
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
  int keywordEntry(const std::string& typedUpper) const;

 private:
  void skipBlanks();
  bool atOpenComment() const;   // a "/*" here is never closed
  void readWord(Lexeme& lx);
  void readNumber(Lexeme& lx);
  void readString(Lexeme& lx);
  void readPunct(Lexeme& lx);
  void addKeyword(Lexeme& lx, int entry, size_t end, const std::string& written);

  const Tables& tables_;
  std::string text_;
  size_t pos_ = 0;
  std::vector<size_t> lineStarts_;
  std::unordered_map<std::string, int> words_;   // upper-case text -> entry
  size_t maxPunct_ = 1;
};

// Date and time literals; false when the text is not one.
bool parseDateLiteral(const std::string& s, double& days);
bool parseTimeLiteral(const std::string& s, double& seconds);
bool parseDateTimeLiteral(const std::string& s, double& seconds);

}  // namespace minihost::parse
