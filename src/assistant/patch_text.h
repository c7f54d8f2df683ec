// Server files as text for the assistant's patches: a revision names the exact bytes, four
// encodings are told apart by their byte order marks and written back the same way, line
// endings are detected, chosen and converted, a proposal shows as a plain diff, and patched
// bytes are validated by file kind. Plain functions: no files, no state, no locks.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kv::assistant {

// The revision of a file that does not exist.
inline constexpr std::string_view kRevisionMissing = "missing";

inline constexpr std::string_view kEncodingUTF8 = "utf-8";
inline constexpr std::string_view kEncodingUTF8BOM = "utf-8-bom";
inline constexpr std::string_view kEncodingUTF16LE = "utf-16le-bom";
inline constexpr std::string_view kEncodingUTF16BE = "utf-16be-bom";

// "missing" when the file does not exist, else the lower-case hex SHA-256 of its bytes.
std::string aiPatchRevision(std::string_view bytes, bool exists);

struct AiDecodedText {
  std::string text;      // UTF-8, without the byte order mark
  std::string encoding;  // one of the encoding names above
};

// The text of a file's bytes. Refuses odd-length or badly paired UTF-16, text that is not
// UTF-8, and control characters other than tab, line feed and carriage return.
Result<AiDecodedText> aiPatchDecode(std::string_view bytes);
// The bytes of `text` (UTF-8) in the named encoding, with its byte order mark.
Result<std::string> aiPatchEncode(std::string_view text, std::string_view encoding);

// "CRLF", "CR", "LF", "none" or "mixed".
std::string aiPatchLineEnding(std::string_view text);
// "CRLF", "CR" or "LF": the kind to use for new text. Ties go to CRLF, then to LF.
std::string aiPatchPreferredLineEnding(std::string_view text);
// Every line break of `text` as the named kind ("CRLF", "CR"; anything else keeps LF).
std::string aiPatchNormalize(std::string_view text, std::string_view ending);

// The display diff: both headers, every old line with "-", every new line with "+".
std::string aiPatchDiff(std::string_view path, std::string_view old_text,
                        std::string_view new_text);

// The sentence that says what was checked of the patched bytes of the server-relative
// `path` (XML, JSON and server.properties have their own checks), or the failure.
Result<std::string> aiPatchValidate(std::string_view path, std::string_view bytes);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool aiPatchValidUTF8(std::string_view text);
// The number of characters (code points) of `text`; a byte that starts no valid sequence
// counts as one.
size_t aiPatchCharCount(std::string_view text);

}  // namespace kv::assistant
