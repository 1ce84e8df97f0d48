#include "database/toml_nesting.h"

#include <vector>

namespace tarnvale {

namespace {

class NestingScan {
 public:
  explicit NestingScan(std::string_view text) : text_(text) {}

  // Throws NestingExcess at the first character that goes past
  // kMaxTomlNesting.
  void run() {
    if (text_.starts_with("\xEF\xBB\xBF")) i_ = 3;  // a byte-order mark, as the parser skips it
    while (i_ < text_.size()) {
      char c = text_[i_];
      if (c == '\n') {
        newline();
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
        continue;
      }
      if (c == '#') {
        while (i_ < text_.size() && text_[i_] != '\n') ++i_;
        continue;
      }
      if (c == '"' || c == '\'') {
        statement_start_ = false;
        skip_string(c);
        continue;
      }
      if (statement_start_ && c == '[') {
        header();
        continue;
      }
      statement_start_ = false;
      if (in_key_) key_char(c);
      else value_char(c);
      ++i_;
    }
  }

 private:
  struct Open {
    char kind;       // '[' or '{'
    uint32_t depth;  // the container's own depth
  };

  void newline() {
    ++i_;
    ++line_;
    line_start_ = i_;
    if (open_.empty()) {  // a new statement; arrays may span lines
      statement_start_ = true;
      in_key_ = true;
      key_base_ = table_depth_;
      segments_ = 0;
    }
  }

  void check(uint64_t depth) {
    if (depth <= kMaxTomlNesting) return;
    throw NestingExcess{line_, text_.substr(line_start_, i_ - line_start_)};
  }

  // "[a.b]" or "[[a.b]]": values below it start at two levels per segment.
  void header() {
    statement_start_ = false;
    ++i_;
    uint64_t segments = 1;
    while (i_ < text_.size() && text_[i_] != ']' && text_[i_] != '\n') {
      char c = text_[i_];
      if (c == '"' || c == '\'') {
        skip_string(c);
        continue;
      }
      if (c == '.') {
        ++segments;
        check(2 * segments);
      }
      ++i_;
    }
    table_depth_ = static_cast<uint32_t>(2 * segments);
    key_base_ = table_depth_;
    while (i_ < text_.size() && text_[i_] == ']') ++i_;
  }

  void key_char(char c) {
    if (c == '.') {
      ++segments_;
      check(uint64_t{key_base_} + segments_ + 1);
    } else if (c == '=') {
      in_key_ = false;
      depth_ = key_base_ + segments_ + 1;
      check(depth_);
      segments_ = 0;
    } else if (c == '}' && !open_.empty() && open_.back().kind == '{') {
      close();  // an empty inline table, or one that ends after a comma
    }
  }

  void value_char(char c) {
    if (c == '[' || c == '{') {
      open_.push_back(Open{c, depth_});
      if (c == '[') {
        ++depth_;  // the elements
        check(depth_);
      } else {
        in_key_ = true;
        key_base_ = depth_;
        segments_ = 0;
      }
    } else if (c == ',' && !open_.empty()) {
      if (open_.back().kind == '[') {
        depth_ = open_.back().depth + 1;
      } else {
        in_key_ = true;
        key_base_ = open_.back().depth;
        segments_ = 0;
      }
    } else if ((c == ']' || c == '}') && !open_.empty() &&
               open_.back().kind == (c == ']' ? '[' : '{')) {
      close();
    }
  }

  void close() {
    depth_ = open_.back().depth;
    open_.pop_back();
    in_key_ = false;  // after a value: a comma or the end follows
  }

  bool triple_at(size_t at, char quote) const {
    return at + 2 < text_.size() && text_[at] == quote && text_[at + 1] == quote &&
           text_[at + 2] == quote;
  }

  // Skips a string of any of the four kinds, counting the lines inside it.
  void skip_string(char quote) {
    if (triple_at(i_, quote)) {
      i_ += 3;
      while (i_ < text_.size()) {
        char c = text_[i_];
        if (c == '\\' && quote == '"') {
          i_ += 2;  // an escape; a line-ending backslash is followed by '\n'
          if (i_ <= text_.size() && text_[i_ - 1] == '\n') {
            line_start_ = i_;
            ++line_;
          }
          continue;
        }
        if (c == '\n') {
          ++line_;
          line_start_ = i_ + 1;
        }
        if (triple_at(i_, quote)) {
          i_ += 3;
          // Up to two more quotes belong to the content.
          for (int k = 0; k < 2 && i_ < text_.size() && text_[i_] == quote; ++k) ++i_;
          return;
        }
        ++i_;
      }
      return;
    }
    ++i_;
    while (i_ < text_.size() && text_[i_] != '\n') {
      char c = text_[i_];
      if (c == '\\' && quote == '"' && i_ + 1 < text_.size() && text_[i_ + 1] != '\n') {
        i_ += 2;
        continue;
      }
      ++i_;
      if (c == quote) return;
    }
  }

  std::string_view text_;
  size_t i_ = 0;
  uint32_t line_ = 1;
  size_t line_start_ = 0;
  bool statement_start_ = true;
  bool in_key_ = true;
  uint32_t table_depth_ = 0;  // of the last table header
  uint32_t key_base_ = 0;     // depth of the table the current key is in
  uint64_t segments_ = 0;     // dots so far in the current key
  uint32_t depth_ = 0;        // depth of the value being read
  std::vector<Open> open_;    // arrays and inline tables not yet closed
};

}  // namespace

std::optional<NestingExcess> find_excess_nesting(std::string_view text) {
  try {
    NestingScan(text).run();
  } catch (const NestingExcess& excess) {
    return excess;
  }
  return std::nullopt;
}

}  // namespace tarnvale
