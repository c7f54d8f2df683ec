// Another program of the user's holding one of the program's lock files, as the program's own
// locks do (an exclusive lock on the file's first byte): fake_lock_holder <file>. It prints
// "held" once it has the lock and keeps it until its standard input ends.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 2) {
    std::fprintf(stderr, "usage: fake_lock_holder <file>\n");
    return 2;
  }
  HANDLE h = ::CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "open: error %lu\n", ::GetLastError());
    return 1;
  }
  OVERLAPPED at_start{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at_start)) {
    std::fprintf(stderr, "lock: error %lu\n", ::GetLastError());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  char buf[256];
  DWORD got = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) {
  }
  return 0;
}
