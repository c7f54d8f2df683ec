// The pure parts of the support proxy: which operations are admitted, media types and the
// relayed Content-Disposition.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kv::webpanel::detail {

struct SupportOperation {
  bool admitted = false;
  bool download = false;
};
// GET status, messages, files/<id>/<id>, media/<id>/<digit>, media/<id>/a<id>; POST tickets,
// messages, logs, close, tests. An id is 17 to 20 ASCII digits.
SupportOperation supportOperation(std::string_view operation, bool post);

struct MediaType {
  std::string type;                           // lower case
  std::map<std::string, std::string> params;  // keys lower case
};
// "type/subtype; key=value; key=\"quoted\"" (or a bare disposition type such as "attachment"
// when `bare_type` is set); nothing for text that does not follow the grammar or repeats a key.
// An RFC 2231 "key*=utf-8''..." value is decoded under "key".
std::optional<MediaType> parseMediaType(std::string_view text, bool bare_type = false);
// The type and its parameters in key order, values quoted or encoded as needed.
std::string formatMediaType(const MediaType& m);

inline constexpr std::size_t kSupportJSONBodyCap = 327680;
inline constexpr std::size_t kSupportMultipartBodyCap = 105906176;
inline constexpr std::size_t kSupportDownloadRelayCap = 20971520;
inline constexpr std::size_t kSupportRelayCap = 1048576;

}  // namespace kv::webpanel::detail
