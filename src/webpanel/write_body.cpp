#include "webpanel/detail/write_body.h"

#include <cstdint>
#include <regex>

#include "base/strings.h"

namespace kv::webpanel::detail {

namespace {

// Decoded content is handed on in pieces of this size.
constexpr std::size_t kChunk = 64 * 1024;
// Longer keys match nothing; a longer path is no path of a server folder.
constexpr std::size_t kMaxKey = 256;
constexpr std::size_t kMaxPath = 64 * 1024;
constexpr std::size_t kMaxScalar = 64;
// Nesting of skipped values, as for every bounded body.
constexpr std::size_t kMaxDepth = 64;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool scalarChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
         c == '-' || c == '.';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Status WriteBodyDecoder::Feed(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (state_ == State::kBad) return Ok();
    // Plain runs of a text go in one piece.
    if (in_string_ && escape_ == 0 && !want_low_) {
      size_t j = i;
      while (j < bytes.size() && bytes[j] != '"' && bytes[j] != '\\' &&
             static_cast<unsigned char>(bytes[j]) >= 0x20) {
        ++j;
      }
      if (j > i) {
        if (auto st = emit(bytes.substr(i, j - i)); !st) return st;
        i = j;
        continue;
      }
    }
    if (auto st = byte(bytes[i]); !st) return st;
    ++i;
  }
  return Ok();
}

Status WriteBodyDecoder::Finish() {
  if (state_ != State::kBad && !scalar_.empty()) {
    // A body that is a bare scalar is no object either way.
    bad();
  }
  if (state_ != State::kDone) bad();
  return flush();
}

Status WriteBodyDecoder::byte(char c) {
  if (in_string_) return stringByte(c);
  if (!scalar_.empty()) {
    if (scalarChar(c)) {
      if (scalar_.size() >= kMaxScalar) return bad(), Ok();
      scalar_ += c;
      return Ok();
    }
    if (!scalarEnd()) return bad(), Ok();
    scalar_.clear();
    if (auto st = valueDone(); !st) return st;
  }
  if (skipping_) {
    if (c == '"') {
      in_string_ = true;
      into_ = Into::kNone;
    } else if (c == '{' || c == '[') {
      if (nest_.size() >= kMaxDepth) return bad(), Ok();
      nest_.push_back(c);
    } else if (c == '}' || c == ']') {
      if (nest_.back() != (c == '}' ? '{' : '[')) return bad(), Ok();
      nest_.pop_back();
      if (nest_.empty()) {
        skipping_ = false;
        return valueDone();
      }
    }
    return Ok();
  }
  if (blank(c)) return Ok();
  switch (state_) {
    case State::kStart:
      if (c != '{') return bad(), Ok();
      state_ = State::kKeyOrEnd;
      return Ok();
    case State::kKeyOrEnd:
      if (c == '}') {
        state_ = State::kDone;
        return Ok();
      }
      [[fallthrough]];
    case State::kKey:
      if (c != '"') return bad(), Ok();
      in_string_ = true;
      into_ = Into::kKey;
      key_.clear();
      return Ok();
    case State::kColon:
      if (c != ':') return bad(), Ok();
      state_ = State::kValue;
      return Ok();
    case State::kValue:
      if (c == '"') {
        in_string_ = true;
        if (base::EqualFold(key_, "path")) {
          into_ = Into::kPath;
          pending_path_.clear();
        } else if (base::EqualFold(key_, "content")) {
          into_ = Into::kContent;
          chunk_.clear();
          has_content_ = true;
          if (sink_.begin) {
            if (auto st = sink_.begin(); !st) return st;
          }
        } else {
          into_ = Into::kNone;
        }
        return Ok();
      }
      if (c == '{' || c == '[' || scalarChar(c)) {
        // A later value of a key that is no text empties it, as in a decoded object.
        if (base::EqualFold(key_, "path")) path_.clear();
        if (base::EqualFold(key_, "content")) {
          has_content_ = true;
          chunk_.clear();
          if (sink_.begin) {
            if (auto st = sink_.begin(); !st) return st;
          }
        }
        if (scalarChar(c)) {
          scalar_ += c;
        } else {
          skipping_ = true;
          nest_.push_back(c);
        }
        return Ok();
      }
      return bad(), Ok();
    case State::kAfterValue:
      if (c == ',') {
        state_ = State::kKey;
      } else if (c == '}') {
        state_ = State::kDone;
      } else {
        bad();
      }
      return Ok();
    case State::kDone:
    case State::kBad:
      bad();
      return Ok();
  }
  return Ok();
}

Status WriteBodyDecoder::stringByte(char c) {
  if (escape_ == 0) {
    if (want_low_ && c != '\\') return bad(), Ok();
    if (c == '\\') {
      escape_ = 1;
      return Ok();
    }
    if (static_cast<unsigned char>(c) < 0x20) return bad(), Ok();
    if (c != '"') return emit(std::string_view(&c, 1));
    // The text ends.
    in_string_ = false;
    if (skipping_) return Ok();
    Into was = into_;
    into_ = Into::kNone;
    if (was == Into::kKey) {
      state_ = State::kColon;
      return Ok();
    }
    if (was == Into::kPath) path_ = pending_path_;
    if (was == Into::kContent) {
      if (auto st = flush(); !st) return st;
    }
    return valueDone();
  }
  if (escape_ == 1) {
    if (want_low_ && c != 'u') return bad(), Ok();
    escape_ = 0;
    switch (c) {
      case '"': return emit("\"");
      case '\\': return emit("\\");
      case '/': return emit("/");
      case 'b': return emit("\b");
      case 'f': return emit("\f");
      case 'n': return emit("\n");
      case 'r': return emit("\r");
      case 't': return emit("\t");
      case 'u':
        escape_ = 2;
        hex_ = 0;
        return Ok();
      default:
        return bad(), Ok();
    }
  }
  int d = hexDigit(c);
  if (d < 0) return bad(), Ok();
  hex_ = hex_ * 16 + static_cast<std::uint32_t>(d);
  if (++escape_ < 6) return Ok();
  escape_ = 0;
  if (want_low_) {
    if (hex_ < 0xDC00 || hex_ > 0xDFFF) return bad(), Ok();
    want_low_ = false;
    return emitCodePoint(0x10000 + ((high_ - 0xD800) << 10) + (hex_ - 0xDC00));
  }
  if (hex_ >= 0xD800 && hex_ <= 0xDBFF) {
    high_ = hex_;
    want_low_ = true;
    return Ok();
  }
  if (hex_ >= 0xDC00 && hex_ <= 0xDFFF) return bad(), Ok();
  return emitCodePoint(hex_);
}

Status WriteBodyDecoder::emitCodePoint(std::uint32_t cp) {
  std::string bytes;  // at most four: kept in the string itself
  base::AppendUTF8(bytes, cp);
  return emit(bytes);
}

Status WriteBodyDecoder::emit(std::string_view bytes) {
  switch (into_) {
    case Into::kKey:
      if (key_.size() + bytes.size() <= kMaxKey) {
        key_.append(bytes);
      } else {
        key_ = std::string(kMaxKey + 1, '\0');  // matches no key
      }
      return Ok();
    case Into::kPath:
      if (pending_path_.size() + bytes.size() > kMaxPath) return bad(), Ok();
      pending_path_.append(bytes);
      return Ok();
    case Into::kContent:
      chunk_.append(bytes);
      if (chunk_.size() >= kChunk) return flush();
      return Ok();
    case Into::kNone:
      return Ok();
  }
  return Ok();
}

Status WriteBodyDecoder::flush() {
  if (chunk_.empty() || !sink_.write) return chunk_.clear(), Ok();
  Status st = sink_.write(chunk_);
  chunk_.clear();
  return st;
}

bool WriteBodyDecoder::scalarEnd() {
  if (scalar_ == "true" || scalar_ == "false" || scalar_ == "null") return true;
  static const std::regex number(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");
  return std::regex_match(scalar_, number);
}

Status WriteBodyDecoder::valueDone() {
  state_ = State::kAfterValue;
  return Ok();
}

}  // namespace kv::webpanel::detail
