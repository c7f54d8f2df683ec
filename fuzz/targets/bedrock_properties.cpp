// A Bedrock server's server.properties through the managed rewrite that turns the single-port
// mode on and off. Whatever the file holds, the lines the rewrite does not own (comments,
// unknown keys, odd bytes, each line's own ending) come back byte-exact, turning the mode on and
// then off gives back the file as it was, and rewriting the result again changes nothing. The
// first byte (one value in sixteen, as the disk is slow) also sends the file through the guarded
// replacement on disk (BOM, backups, a second start that must not write); the rest is the file.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"
#include "fuzz.h"
#include "tunnel/nethernet/properties.h"
#include "tunnel/nethernet/properties_lines.h"
#include "tunnel/nethernet/sdp.h"

namespace nn = kv::tunnel::nethernet;

KV_FUZZ_TOKENS("server-udp-ports=", "server-udp-ports =", " \t", "19132",
               "server-port=", "server-ip=", "level-name=", "\n", "\r\n", "\r", "#", "=",
               "\xef\xbb\xbf", std::string(nn::kSinglePortPrefix), std::string(nn::kLegacyBegin),
               std::string(nn::kLegacyEnd), std::string(nn::kLegacySavedPrefix),
               std::string(nn::kLegacyFinalNewline), "c2VydmVyLXVkcC1wb3J0cz0xOTEzMgo=",
               "c2VydmVyLXVkcC1wb3J0cz0xOTEzMg==", "bGV2ZWwtbmFtZT1TYXZlZCBXb3JsZAo=", "==")

namespace {

using Lines = std::vector<std::string_view>;

bool managedComment(std::string_view line) { return line.starts_with(nn::kSinglePortPrefix); }

bool legacyLine(std::string_view line) {
  std::string_view body = nn::lineBody(line);
  return body == nn::kLegacyBegin || body == nn::kLegacyEnd || body == nn::kLegacyFinalNewline ||
         line.starts_with(nn::kLegacySavedPrefix);
}

// A line that belongs to the user alone: the rewrite must never touch it.
bool userLine(std::string_view line) {
  return !managedComment(line) && !legacyLine(line) && !nn::activeUDPPortsLine(line);
}

Lines userLines(std::string_view text) {
  Lines out;
  for (auto line : nn::splitLines(text)) {
    if (userLine(line)) out.push_back(line);
  }
  return out;
}

std::string show(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

[[noreturn]] void fail(std::string_view what, std::string_view text, std::string_view got) {
  kv::fuzz::Fail(std::string(what) + "\n  file: \"" + show(text) + "\"\n  got:  \"" + show(got) +
                 "\"");
}

// Rewriting what a rewrite gave must succeed and change nothing.
void checkSettled(std::string_view text, const std::string& once, bool single_port) {
  auto twice = nn::rewriteBedrockSinglePort(once, single_port);
  if (!twice) fail("a rewrite refuses its own result: " + twice.error().What(), text, once);
  if (*twice != once) fail("a second rewrite changed the result", once, *twice);
}

void checkInMemory(std::string_view text) {
  bool legacy = false, comments = false;
  for (auto line : nn::splitLines(text)) {
    legacy = legacy || legacyLine(line);
    comments = comments || managedComment(line);
  }
  auto on = nn::rewriteBedrockSinglePort(text, true);
  auto off = nn::rewriteBedrockSinglePort(text, false);
  if (on) checkSettled(text, *on, true);
  if (off) checkSettled(text, *off, false);
  // Older managed lines are cleaned up first and give back what they saved: the strict rules
  // below hold for what the current rewrite writes, and only UTF-8 files reach it.
  if (legacy || !kv::base::IsValidUTF8(text)) return;

  if (!on) fail("turning the mode on refused: " + on.error().What(), text, "");
  // On: each active server-udp-ports line becomes the comment that holds it, in its place;
  // every other line stays as it was.
  Lines in = nn::splitLines(text), out = nn::splitLines(*on);
  if (in.size() != out.size()) fail("turning the mode on changed the number of lines", text, *on);
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (!nn::activeUDPPortsLine(in[i])) {
      if (out[i] != in[i]) fail("turning the mode on changed a line it does not own", text, *on);
      continue;
    }
    std::string comment = std::string(nn::kSinglePortPrefix) + kv::base::Base64Encode(in[i]) +
                          std::string(nn::lineTerminator(in[i]));
    if (out[i] != comment) fail("an active line was not kept in its comment", text, *on);
  }

  if (!comments) {
    // Nothing managed in the file: off has nothing to do, and on then off is the file again.
    if (!off || *off != text)
      fail("turning the mode off changed a file it never managed", text,
           off ? *off : off.error().What());
    auto back = nn::rewriteBedrockSinglePort(*on, false);
    if (!back || *back != text) {
      fail("on then off did not give the file back", text, back ? *back : back.error().What());
    }
    return;
  }
  // Off gives back saved lines; the user's own lines stay, in order, byte for byte.
  if (off && userLines(*off) != userLines(text)) {
    fail("turning the mode off changed the user's lines", text, *off);
  }
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The same through the file a start replaces: a refused write leaves the file alone, a start
// with the mode already set writes nothing, and on then off gives back every byte.
void checkOnDisk(std::string_view bytes) {
  static kv::fuzz::Scratch scratch("bedrock_properties");
  const std::string& folder = scratch.Fresh();
  std::string path = folder + "/server.properties";
  kv::fuzz::WriteFile(path, bytes);

  auto apply = [&](bool single_port) -> kv::Result<bool> {
    std::string before = readAll(path);
    auto wrote = nn::writeBedrockSinglePort(path, before, single_port);
    if (!wrote && readAll(path) != before) fail("a refused rewrite changed the file", before, "");
    if (wrote && !*wrote && readAll(path) != before) {
      fail("a rewrite that wrote nothing changed the file", before, readAll(path));
    }
    return wrote;
  };
  auto on = apply(true);
  if (!on) return;
  std::string after_on = readAll(path);
  auto again = apply(true);
  if (!again) {
    fail("a second start refused the file the first wrote: " + again.error().What(), bytes,
         after_on);
  }
  if (*again) fail("a second start in single-port mode wrote the file", bytes, after_on);

  std::string_view text = bytes;
  if (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
  bool plain = true;
  for (auto line : nn::splitLines(text))
    plain = plain && !managedComment(line) && !legacyLine(line);
  auto off = apply(false);
  if (plain && (!off || readAll(path) != bytes)) {
    fail("on then off on disk did not give the file back", bytes, readAll(path));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv::fuzz::Input in(data, size);
  std::uint8_t pick = in.Byte();
  checkInMemory(in.Rest());
  if ((pick & 15) == 1) checkOnDisk(in.Rest());
  return 0;
}
