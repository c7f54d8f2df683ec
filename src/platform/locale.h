// The user's language and region setting.
#pragma once

#include <string>

namespace kv::platform {

// The user's locale as a language tag such as "pt-BR" or "de"; "" when none is set or the
// setting names no language (the neutral "C" locale). Read afresh on every call.
std::string LocaleName();

// Makes the program read and write text as UTF-8 (the character type of its C locale), so that
// libraries that convert names through the locale handle every language. Called once at start.
void UseUTF8Text();

// The calling thread reads and writes text as UTF-8 while this object lives, whatever the
// program's locale; for library calls that convert names through the locale (archive entry
// names). Restores the thread's previous setting when it goes.
class ScopedUTF8Text {
 public:
  ScopedUTF8Text();
  ~ScopedUTF8Text();
  ScopedUTF8Text(const ScopedUTF8Text&) = delete;
  ScopedUTF8Text& operator=(const ScopedUTF8Text&) = delete;

 private:
  void* own_ = nullptr;    // the UTF-8 locale made for this scope
  void* saved_ = nullptr;  // the thread's setting before it
};

}  // namespace kv::platform
