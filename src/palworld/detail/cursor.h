// The walker over a decompressed GVAS payload: a read position over the one buffer, readers of
// the format's pieces and the property tags. Nothing is copied but the texts it reads and the
// 16-byte ids; the offsets it reports are positions in that buffer.
//
// A failure is thrown as FormatError at once and caught by recoverFormat at the entry point of
// the walk; nothing outside the component sees the exception.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "palworld/save.h"

namespace kv::palworld::detail {

// Every early end of the data, also a size, length or count that points past it.
inline constexpr std::string_view kOverrun =
    "save data ended sooner than its structure said it would";

// An unreadable or unsupported save; Msg is the sentence for the user.
class FormatError : public std::exception {
 public:
  explicit FormatError(std::string msg) : msg_(std::move(msg)) {}
  const std::string& Msg() const { return msg_; }
  const char* what() const noexcept override { return msg_.c_str(); }

 private:
  std::string msg_;
};

[[noreturn]] inline void failFormat(std::string msg) { throw FormatError(std::move(msg)); }

// Runs a walk and turns its FormatError into the returned error (the message alone).
template <class F>
auto recoverFormat(F&& walk) -> Result<decltype(walk())> {
  try {
    if constexpr (std::is_void_v<decltype(walk())>) {
      walk();
      return {};
    } else {
      return walk();
    }
  } catch (const FormatError& e) {
    return Fail(e.Msg());
  }
}

// One property tag up to and including its size; `more` is false for the closing "None".
struct Tag {
  std::string name;
  std::string type;
  std::int64_t size = 0;
  bool more = false;
};

class Cursor {
 public:
  explicit Cursor(std::string_view buf, std::int64_t pos = 0) : buf_(buf), pos_(pos) {}

  std::int64_t pos() const { return pos_; }
  std::int64_t size() const { return static_cast<std::int64_t>(buf_.size()); }

  // Fails unless the position is not negative and n more bytes lie before the end.
  void need(std::int64_t n) const;
  void skip(std::int64_t n);

  std::uint8_t u8();
  std::uint32_t u32();
  std::int32_t i32();
  std::int64_t i64();
  // A length-prefixed text: 8-bit with a positive length, UTF-16LE with a negative one; the
  // last character (the terminator) is dropped whatever it holds.
  std::string fstring();
  Guid readGuid();
  // The GUID flag, and the 16-byte GUID that follows a flag other than 0.
  void optionalGuid();

  // The GVAS header up to the first property tag.
  void skipFileHeader();
  Tag nextProperty();
  // The extra header fields of `type`, the GUID flag and the body of `size` bytes.
  void skipPropertyBody(std::string_view type, std::int64_t size);
  // Tags and bodies up to and including the next "None".
  void skipPropertyList();
  // Right after a "StructProperty" tag: its struct type name; the position is then at the
  // struct's body.
  std::string enterStruct();
  // enterStruct of a struct that must be a "Guid"; the position is then at its 16 id bytes.
  void requireGuidStruct(std::string_view label);

 private:
  template <class T>
  T little();

  std::string_view buf_;
  std::int64_t pos_;
};

}  // namespace kv::palworld::detail
