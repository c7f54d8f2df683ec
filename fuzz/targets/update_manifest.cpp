// What the update check reads from the release host: the versions document, and the redirects
// a release file's fetch follows (a Location read against the address it came from, then the
// rule for which addresses release files may come from). Versions compare as an order.
#include <string>

#include "fuzz.h"
#include "update/check.h"
#include "update/detail/fetch.h"

KV_FUZZ_TOKENS("{\"cli\":{\"version\":\"3.37.8.0\",\"required\":true}}", "\"cli\"", "\"version\"",
               "\"required\"", "null", "true", "https://", "http://", "//", "/", "../", "?", "#",
               "127.0.0.1", ":443", "@", ".", "3.37.8.0", "v")

namespace update = kv::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv::fuzz::Input in(data, size);
  std::string from(in.Until(kv::fuzz::kSplit));
  std::string location(in.Until(kv::fuzz::kSplit));
  std::string body(in.Rest());

  (void)update::detail::ParseVersionsDocument(body);

  std::string to = update::detail::ResolveLocation(from, location);
  for (bool loopback : {false, true}) {
    if (!update::detail::ReleaseURLAllowed(to, loopback)) continue;
    std::string scheme = to.substr(0, to.find(':'));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "https" && !(loopback && scheme == "http")) {
      kv::fuzz::Fail("a release address allowed over " + scheme);
    }
    if (!loopback && scheme == "http") kv::fuzz::Fail("plain http allowed off the loopback");
  }

  int ab = update::CompareVersion(from, location);
  int ba = update::CompareVersion(location, from);
  if ((ab > 0) != (ba < 0) || (ab == 0) != (ba == 0)) kv::fuzz::Fail("versions compare unevenly");
  if (update::CompareVersion(from, from) != 0) kv::fuzz::Fail("a version differs from itself");
  return 0;
}
