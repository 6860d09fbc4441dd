#include "patch_text.h"

#include <cstdio>
#include <vector>

#include "engine/patch.h"

namespace engine {

namespace {

// Line and column (in characters, from 1) of the byte at `offset`.
SourcePlace placeAt(std::string_view text, size_t offset,
                    const std::string& path) {
  int line = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  int column = 1;
  for (size_t i = lineStart; i < offset && i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) ++column;
  }
  return {path, line, column};
}

// The length of the UTF-8 character that starts at `i`, or 0 where none
// does: a stray continuation byte, an overlong form, a surrogate, a code
// point beyond U+10FFFF or a character cut short.
size_t characterLength(std::string_view text, size_t i) {
  auto byte = [&](size_t k) -> unsigned {
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
  };
  const unsigned lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned low = 0x80;  // the range of the second byte
  unsigned high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  for (size_t k = 1; k < length; ++k) {
    const unsigned next = byte(i + k);
    if (next < (k == 1 ? low : 0x80u) || next > (k == 1 ? high : 0xbfu)) {
      return 0;
    }
  }
  return length;
}

void checkUtf8(std::string_view text, const std::string& path) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = characterLength(text, i);
    if (length == 0) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "0x%02X",
                    static_cast<unsigned char>(text[i]));
      throw PatchError(placeAt(text, i, path),
                       std::string("the patch is not UTF-8 text: byte ") +
                           byte +
                           " begins no UTF-8 character here (save the file "
                           "as UTF-8)");
    }
    i += length;
  }
}

// Where a key's bare part ends.
bool endsKeyWord(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '#':
    case '"':
    case '\'':
    case '.':
    case '=':
    case ',':
    case '[':
    case ']':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

// Where the parser stops reading a value that is not a string, an array
// or an inline table (a number, a date, true): at a blank, a line break,
// ']', '}', ',' or '#'; dots, quotes and brackets before it are its own.
bool endsValueWord(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '#':
    case ',':
    case ']':
    case '}':
      return true;
    default:
      return false;
  }
}

// Follows the text as the parser reads it, up to the first place where the
// parser stops with an error: [headers] and dotted keys (bare words and
// quoted strings joined by dots), values after '=' and in arrays, strings
// and comments. The depth of a key is that of the table it lies in plus
// its parts; an inline table or array lies at the depth of its key, or one
// below the array it is in.
class KeyScanner {
 public:
  KeyScanner(std::string_view text, const std::string& path)
      : text_(text), path_(path) {}

  void run() {
    // A byte order mark does not make the first header a value.
    if (text_.substr(0, 3) == "\xef\xbb\xbf") pos_ = 3;
    while (pos_ < text_.size()) step();
  }

 private:
  // What the parser expects next.
  enum class Expect { Key, Value, End };

  struct Open {
    bool array;  // or an inline table
    int depth;   // of the table or array it opens
  };

  [[noreturn]] void fail(size_t offset, const std::string& message) const {
    throw PatchError(placeAt(text_, offset, path_), message);
  }

  // TOML allows characters beyond ASCII only in strings and comments; the
  // parser's test of whether one is a blank reaches a point it marks as
  // unreachable for most of them (U+00A1 to U+049A, for one).
  [[noreturn]] void failOutsideQuotes(size_t offset) const {
    fail(offset, quotedCharacter(offset) +
                     " outside quotes; a name with it must be quoted, as in "
                     "[modules.\"NAME\"]");
  }

  // The same test is made of the character after a backslash in a
  // multi-line string, and of the first one after a backslash that ends a
  // line (and the blanks and line breaks it skips).
  [[noreturn]] void failAfterBackslash(size_t offset) const {
    const unsigned code = codePoint(offset);
    char escape[16];
    if (code > 0xffff) {
      std::snprintf(escape, sizeof escape, "\\U%08X", code);
    } else {
      std::snprintf(escape, sizeof escape, "\\u%04X", code);
    }
    fail(offset, quotedCharacter(offset) +
                     " after a backslash in a multi-line string; write it "
                     "as " +
                     escape);
  }

  // "é" (U+00E9)
  std::string quotedCharacter(size_t offset) const {
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", codePoint(offset));
    return "\"" +
           std::string(text_.substr(offset, characterLength(text_, offset))) +
           "\" (" + code + ")";
  }

  unsigned codePoint(size_t offset) const {
    const size_t length = characterLength(text_, offset);
    const auto byte = [&](size_t k) {
      return static_cast<unsigned>(static_cast<unsigned char>(text_[k]));
    };
    static constexpr unsigned kLeadBits[] = {0x7f, 0x7f, 0x1f, 0x0f, 0x07};
    unsigned value = byte(offset) & kLeadBits[length];
    for (size_t k = 1; k < length; ++k) {
      value = (value << 6) | (byte(offset + k) & 0x3f);
    }
    return value;
  }

  int enclosingDepth() const {
    return open_.empty() ? headerDepth_ : open_.back().depth;
  }

  // What follows a ',' or a line break: the next element of an array, the
  // next key of an inline table or of the table.
  Expect afterSeparator() const {
    if (open_.empty()) return Expect::Key;
    return open_.back().array ? Expect::Value : Expect::Key;
  }

  void step() {
    const char c = text_[pos_];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++pos_;
      return;
    }
    if (c == '\n') {
      endKey();
      inHeader_ = false;
      lineStart_ = true;
      if (open_.empty()) expect_ = Expect::Key;
      ++pos_;
      return;
    }
    if (c == '#') {
      endKey();
      while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      return;
    }
    const bool lineStart = lineStart_;
    const bool afterEquals = afterEquals_;
    lineStart_ = false;
    afterEquals_ = false;
    if (expect_ == Expect::Key) {
      keyStep(c, lineStart);
    } else {
      valueStep(c, afterEquals);
    }
  }

  void keyStep(char c, bool lineStart) {
    switch (c) {
      case '"':
      case '\'': {
        const size_t start = pos_;
        skipString(c);
        part(start);
        return;
      }
      case '.':
        if (parts_ > 0 && !afterDot_) {
          afterDot_ = true;
        } else {
          endKey();
        }
        ++pos_;
        return;
      case '=':
        if (parts_ > 0) {
          checkKeyLength();
          keyDepth_ = enclosingDepth() + parts_;
          checkDepth(keyStart_, keyDepth_);
        }
        endKey();
        afterEquals_ = true;
        expect_ = Expect::Value;
        ++pos_;
        return;
      case '[':
        endKey();
        if (open_.empty() && lineStart) {
          inHeader_ = true;
          arrayHeader_ = pos_ + 1 < text_.size() && text_[pos_ + 1] == '[';
          pos_ += arrayHeader_ ? 2 : 1;
          checkHeaderStart();
        } else {
          ++pos_;  // the parser stops here
        }
        return;
      case ']':
        if (inHeader_) {
          if (parts_ > 0) checkKeyLength();
          headerDepth_ = parts_ + (arrayHeader_ ? 1 : 0);
          checkDepth(keyStart_, headerDepth_);
          inHeader_ = false;
          const bool doubled =
              arrayHeader_ && pos_ + 1 < text_.size() && text_[pos_ + 1] == ']';
          pos_ += doubled ? 2 : 1;
          endKey();
          expect_ = Expect::End;
          return;
        }
        close();
        return;
      case '}':
        close();
        return;
      case ',':
      case '{':
        endKey();
        ++pos_;
        return;
      default: {
        const size_t start = pos_;
        while (pos_ < text_.size() && !endsKeyWord(text_[pos_])) {
          if (static_cast<unsigned char>(text_[pos_]) >= 0x80) {
            failOutsideQuotes(pos_);
          }
          ++pos_;
        }
        part(start);
        return;
      }
    }
  }

  // The parser reads a header's first name without checking that one is
  // there: what follows the bracket (and blanks) must start a bare or
  // quoted name, or close the header.
  void checkHeaderStart() const {
    size_t at = pos_;
    while (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t')) ++at;
    const char c = at < text_.size() ? text_[at] : '\n';
    const bool starts = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                        c == '"' || c == '\'' || c == ']';
    if (!starts) {
      fail(at,
           "a table header names its table after the '[': bare letters, "
           "digits, '-' and '_', or a quoted name");
    }
  }

  void valueStep(char c, bool afterEquals) {
    switch (c) {
      case '"':
      case '\'':
        skipString(c);
        expect_ = Expect::End;
        return;
      case '[':
        open(true, afterEquals);
        expect_ = Expect::Value;
        return;
      case '{':
        open(false, afterEquals);
        expect_ = Expect::Key;
        return;
      case '}':
        // Where a list's next element belongs, the parser takes '}' as a
        // value it may never meet (its unreachable branch).
        if (!open_.empty() && open_.back().array) {
          fail(pos_, "'}' where the list needs a value or its closing ']'");
        }
        close();
        return;
      case ']':
        close();
        return;
      case ',':
        expect_ = afterSeparator();
        ++pos_;
        return;
      default:
        while (pos_ < text_.size() && !endsValueWord(text_[pos_])) {
          if (static_cast<unsigned char>(text_[pos_]) >= 0x80) {
            failOutsideQuotes(pos_);
          }
          ++pos_;
        }
        expect_ = Expect::End;
        return;
    }
  }

  // Strings as the parser reads them; one that runs to the end of a line
  // it may not cross ends there, where the parser stops with its error.
  void skipString(char quote) {
    const bool escapes = quote == '"';
    if (text_.compare(pos_, 3, std::string(3, quote)) == 0) {
      pos_ += 3;
      while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (escapes && c == '\\') {
          size_t next = pos_ + 1;
          while (next < text_.size() &&
                 (text_[next] == ' ' || text_[next] == '\t' ||
                  text_[next] == '\r' || text_[next] == '\n')) {
            ++next;
          }
          if (next < text_.size() &&
              static_cast<unsigned char>(text_[next]) >= 0x80) {
            failAfterBackslash(next);
          }
          pos_ += 2;
        } else if (c == quote &&
                   text_.compare(pos_, 3, std::string(3, quote)) == 0) {
          // Up to two quotes before the closing three belong to the text.
          while (pos_ < text_.size() && text_[pos_] == quote) ++pos_;
          return;
        } else {
          ++pos_;
        }
      }
      pos_ = text_.size();
      return;
    }
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') return;
      if (escapes && c == '\\' && pos_ + 1 < text_.size() &&
          text_[pos_ + 1] != '\n') {
        pos_ += 2;
      } else if (c == quote) {
        ++pos_;
        return;
      } else {
        ++pos_;
      }
    }
  }

  // A word or a quoted string that ends at pos_, starting or continuing a
  // dotted key.
  void part(size_t start) {
    if (afterDot_ && parts_ > 0) {
      ++parts_;
    } else {
      parts_ = 1;
      keyStart_ = start;
    }
    afterDot_ = false;
    keyEnd_ = pos_;
    if (parts_ > kMaxKeyParts) {
      fail(keyStart_, "a dotted key of more than " +
                          std::to_string(kMaxKeyParts) +
                          " parts; a patch needs no more than three");
    }
  }

  void checkKeyLength() const {
    if (keyEnd_ - keyStart_ > kMaxKeyLength) {
      fail(keyStart_,
           "a key longer than " + std::to_string(kMaxKeyLength) + " bytes");
    }
  }

  void checkDepth(size_t offset, int depth) const {
    if (depth > kMaxTableDepth) {
      fail(offset, "tables nested more than " + std::to_string(kMaxTableDepth) +
                       " deep (each part of a dotted key is a table)");
    }
  }

  void endKey() {
    parts_ = 0;
    afterDot_ = false;
  }

  // An array or an inline table: the value of the key before '=', or an
  // element of the array it is in.
  void open(bool array, bool afterEquals) {
    const int depth = afterEquals ? keyDepth_ : enclosingDepth() + 1;
    if (static_cast<int>(open_.size()) >= kMaxValueNesting) {
      fail(pos_, "arrays and inline tables nested more than " +
                     std::to_string(kMaxValueNesting) + " deep");
    }
    checkDepth(pos_, depth);
    open_.push_back({array, depth});
    ++pos_;
  }

  void close() {
    endKey();
    if (!open_.empty()) open_.pop_back();
    expect_ = Expect::End;
    ++pos_;
  }

  std::string_view text_;
  const std::string& path_;
  size_t pos_ = 0;
  Expect expect_ = Expect::Key;
  std::vector<Open> open_;    // arrays and inline tables not yet closed
  int headerDepth_ = 0;       // of the table the last [header] opened
  bool inHeader_ = false;     // between a header's brackets
  bool arrayHeader_ = false;  // [[...]]
  bool lineStart_ = true;     // nothing but blanks since the line began
  bool afterEquals_ = false;  // the last thing read was '='
  int keyDepth_ = 0;          // of the last key followed by '='
  // The dotted key being read: its parts so far, where it starts and ends,
  // and whether a dot asks for one more part.
  int parts_ = 0;
  size_t keyStart_ = 0;
  size_t keyEnd_ = 0;
  bool afterDot_ = false;
};

}  // namespace

void checkPatchText(std::string_view text, const std::string& path) {
  checkUtf8(text, path);
  KeyScanner(text, path).run();
}

}  // namespace engine
