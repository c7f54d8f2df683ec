// Text rules of the Cfx.re forum: entity decoding, titles, paid detection, the plain text of a
// post, and a post's HTML reduced to a subset that is safe to show in a browser. Pure
// functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv::sources {

// HTML character references decoded: decimal and hexadecimal ones and the named ones of text
// (amp, lt, gt, quot, apos, nbsp, dashes, quotes, ellipsis and the like). Unknown or broken
// references stay as they are.
std::string DecodeHTMLEntities(std::string_view text);

// Emoji short codes (":fire:") removed, runs of two or more blanks made one, trimmed.
std::string cleanCfxTitle(std::string_view title);

// Paid when a tag, trimmed, is "paid" (any case) or the entity-decoded title holds "[paid]"
// (any case, blanks allowed inside the brackets).
bool cfxIsPaid(const std::vector<std::string>& tags, std::string_view title);

// The first post's HTML as one line of plain text: quoted, code, table and similar blocks,
// attachment captions, pictures and image size captions left out, tags removed, entities
// decoded, emoji short codes removed, blanks collapsed.
std::string cfxCookedToPlainText(std::string_view html);

// A post's HTML as a safe subset: text re-escaped; a fixed set of formatting tags kept without
// attributes; links and pictures kept only with an http or https address (a "/" path taken
// below `base_url`); scripts, styles, frames, forms and every other element or attribute
// dropped (the content of harmless unknown elements kept as text).
std::string SanitizeCfxHTML(std::string_view html, std::string_view base_url);

}  // namespace kv::sources
