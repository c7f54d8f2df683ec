// The file manager over a live panel: confinement against hostile requests, the plain
// operations, downloads and archives checked with the system's own zip tools, and extraction.
#include "webpanel/detail/files.h"

#include <fmt/format.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#endif

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "base/strings.h"
#include "local/startscript.h"
#include "platform/file_modes.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/archive_writer.h"
#include "support/run_binary.h"
#include "support/temp_config.h"
#include "webpanel/files_fixture.h"

namespace kv::webpanel::testing {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;
using kv::testing::ArchiveEntry;
using kv::testing::ArchiveFormat;
using kv::testing::ReadAll;
using kv::testing::RunCommand;
using kv::testing::WriteAll;
using kv::testing::WriteArchive;

// Feeds resolveLexical a server root and a requested path and compares the answer with the path
// relative to that root. The work is on text alone: none of these folders exists, so links are
// left to the tests on a live panel further down.
TEST(FilePaths, ResolveBelowTheRoot) {
  // In want, an empty string means the root itself and nullopt means refused. The two must stay
  // apart, because a caller that took a refusal for "" would act on the whole server folder.
  struct Case {
    std::string base, requested;
    std::optional<std::string> want;
  };
  // Dots are resolved first and the result is then compared with the base. "a/../../x" goes to
  // /r/srv/a, back to /r/srv, then to /r and ends at /r/x, outside, so it is refused. "../srv/x"
  // also leaves but comes back to /r/srv/x and gives "x", while "../srv2/x" shares only the
  // letters of the name. The row with a NUL passes its length, 10, since a plain literal would end
  // at the NUL and test just "a".
  const Case cases[] = {
      {"/r/srv", "", ""},
      {"/r/srv", "/", ""},
      {"/r/srv", ".", ""},
      {"/r/srv", "\\", ""},
      {"/r/srv", "/../x", std::nullopt},
      {"/r/srv", "..\\x", std::nullopt},
      {"/r/srv", "a/../../x", std::nullopt},
      {"/r/srv", "a/../b", "b"},
      {"/r/srv", "C:/Windows", "C:/Windows"},
      {"/r/srv", "\\\\host\\share\\x", "host/share/x"},
      // Names differ in case alone where the system's names have case.
      {"/r/srv", "../SRV/x",
       platform::kSystemPathRules == platform::PathRules::kWindows ? std::optional<std::string>("x")
                                                                   : std::nullopt},
      {"/r/srv", "../srv/x", "x"},
      {"/r/srv", "../srv2/x", std::nullopt},
      {"/r/srv/", "//world///level.dat", "world/level.dat"},
      {"/r/srv", std::string("a\0/../../x", 10), std::nullopt},
      {"  ", "x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::resolveLexical(c.base, c.requested), c.want) << c.requested;
  }
}

TEST(FilePaths, ComparisonsAndAddresses) {
  // samePath ignores case and a closing slash on all systems, while pathWithin below follows the
  // case rule of the system. The copy test relies on the first: "/world" to "/World" is refused as
  // the same item everywhere.
  EXPECT_TRUE(detail::samePath("world", "World/"));
  EXPECT_FALSE(detail::samePath("world", "world2"));
  // Case counts where the system's names have case.
  EXPECT_EQ(detail::pathWithin("world", "WORLD/backup"),
            platform::kSystemPathRules == platform::PathRules::kWindows);
  // The folder comes first and the candidate second, and a folder counts as within itself.
  // Swapping the arguments turns the answer round, as "world/a" against "world" shows two lines
  // down.
  EXPECT_TRUE(detail::pathWithin("world", "world/backup"));
  EXPECT_TRUE(detail::pathWithin("world", "world"));
  // "worldly/x" begins with the letters of "world" but goes on without a separator, so a bare
  // prefix comparison would wrongly accept it.
  EXPECT_FALSE(detail::pathWithin("world", "worldly/x"));
  EXPECT_FALSE(detail::pathWithin("world/a", "world"));

  // Pairs a remote address, port included, with the verdict expected from isLoopback.
  struct Addr {
    std::string remote;
    bool loopback;
  };
  // The whole 127 block counts, as do ::1 and an IPv4 loopback address mapped into IPv6.
  // "localhost:80" is false because it is a name and not an address. "127.0.0.1.evil" and
  // "1127.0.0.1" hold the digits of a loopback address and must not pass through a search for part
  // of the text.
  const Addr addrs[] = {{"127.0.0.1:5000", true},  {"127.9.8.7:1", true},
                        {"[::1]:80", true},        {"[::ffff:127.0.0.1]:80", true},
                        {"192.168.1.2:80", false}, {"[::ffff:10.0.0.1]:80", false},
                        {"localhost:80", false},   {"127.0.0.1.evil:80", false},
                        {"1127.0.0.1:80", false},  {"", false}};
  for (const auto& a : addrs) {
    // Only remote_addr is filled in, so the verdict has to come from the peer's address and cannot
    // depend on a header.
    net::Request req;
    req.remote_addr = a.remote;
    EXPECT_EQ(detail::isLoopback(req), a.loopback) << a.remote;
  }

  // The name holds a quote, a line break and a letter outside ASCII. The plain filename drops the
  // quote, CR and LF and turns the two bytes of the accented letter into one underscore. The
  // encoded form keeps them all as %22, %0D%0A and %C3%A9. A raw line break here would end the
  // header and let the rest of the name start a new one.
  std::string h = detail::attachmentHeader("a\"b\r\nX-Evil: 1 é.txt");
  EXPECT_EQ(h.find('\r'), std::string::npos);
  EXPECT_EQ(h.find('\n'), std::string::npos);
  EXPECT_TRUE(h.starts_with("attachment; filename=\"abX-Evil: 1 _.txt\"; filename*=UTF-8''")) << h;
  EXPECT_NE(h.find("a%22b%0D%0AX-Evil%3A%201%20%C3%A9.txt"), std::string::npos) << h;
}

// Every hostile request is refused, and nothing outside the root is read, written or removed.
TEST_F(FilesTest, HostileRequestsStayInsideTheRoot) {
  fs::create_directories(Outside() + "/deep");
  // SECRET and DEEP are marker texts: the loop at the end searches each reply for them, so a leak
  // shows up even when a request fails with the expected status.
  WriteAll(Outside() + "/secret.txt", "SECRET");
  WriteAll(Outside() + "/deep/x.txt", "DEEP");
  Put("plain.txt", "inside");
  Put("world/level.dat", "level");
  // Wine makes neither symbolic links nor named pipes: there the cases that need them are left
  // out, and the platform's tests check that a reparse point is refused.
  constexpr bool kPlanted =
#ifdef _WIN32
      false;
#else
      // This value finishes the kPlanted declaration begun above the #ifdef. The links and the
      // pipe are made in the same branch, so the flag is true exactly where they exist.
      true;
  fs::create_symlink(Outside() + "/secret.txt", Root() + "/link_file");
  fs::create_symlink(Outside(), Root() + "/link_dir");
  fs::create_symlink("..", Root() + "/world/up");
  // Opening a pipe for reading normally waits until somebody writes to it. A handler that opened
  // this one like a plain file would hang instead of answering 400.
  ASSERT_EQ(::mkfifo((Root() + "/pipe").c_str(), 0644), 0);
#endif
  // Taken after everything is planted and before the first request, so any difference at the end
  // comes from the requests.
  const auto outside_before = Tree(Outside());

  // The harmless ok.txt stands before the entry that climbs out. An extraction that wrote entries
  // as it met them would leave ok.txt behind, and the checks after the loop look for exactly that.
  std::string dotdot = Zip({{.name = "ok.txt", .data = "x"}, {.name = "../evil.txt", .data = "E"}});
  std::string absolute = Zip({{.name = "/abs-evil.txt", .data = "E"}});
  std::string symlink = Zip({{.name = "l", .type = ArchiveEntry::kSymlink, .link = "/etc/passwd"}});
  std::string dup = Zip({{.name = "d.txt", .data = "1"}, {.name = "d.txt", .data = "2"}});
  // 2 << 20 is 2 MiB of zeros, which compress to a tiny archive: the refusal has to come from the
  // unpacked size, since the file itself is small.
  std::string bomb = Zip({{.name = "zeros.bin", .data = std::string(2 << 20, '\0')}});
  std::string many;
  {
    std::vector<ArchiveEntry> e;
    // 60 entries are more than the 50 the fixture allows. That is noticed while the archive is
    // listed, so the answer is 400, where trouble during the extraction itself gives 500.
    for (int i = 0; i < 60; ++i) e.push_back({.name = "f" + std::to_string(i), .data = "x"});
    many = Zip(e);
  }
  for (const auto& [name, zip] : {std::pair{"dotdot.zip", dotdot},
                                  {"abs.zip", absolute},
                                  {"sym.zip", symlink},
                                  {"dup.zip", dup},
                                  {"bomb.zip", bomb},
                                  {"many.zip", many}}) {
    // The archives are copied into the server folder because extract takes a path below the root.
    // Only the first pair in the list spells out its type, and the other rows are converted to it.
    fs::copy_file(zip, Root() + "/" + name);
  }

  // Each request is wrapped in a function, so building the table sends nothing. The loop below
  // runs the requests in table order and checks the reply against status and, if given, error.
  struct Case {
    std::string what;
    std::function<Reply()> call;
    int status;
    std::string error;  // "" when any
    bool planted = false;  // needs the links and the pipe above
  };
  const std::string pipe = "/pipe";
  std::vector<Case> cases = {
      {"read ../", [&] { return Get("read", "../outside/secret.txt"); }, 400, "Invalid path."},
      {"read encoded /",
       [&] { return owner_->Get(Api("read") + "?path=..%2Foutside%2Fsecret.txt"); }, 400,
       "Invalid path."},
      {"read encoded \\",
       [&] { return owner_->Get(Api("read") + "?path=..%5Coutside%5Csecret.txt"); }, 400,
       "Invalid path."},
      // Below the root by that name; on Windows its drive ("C:") is no name a file may have.
      {"read absolute", [&] { return Get("read", Outside() + "/secret.txt"); },
       kPlanted ? 404 : 400, kPlanted ? "File not found." : "Invalid path."},
      {"read link to file", [&] { return Get("read", "/link_file"); }, 400, "Invalid path.", true},
      {"read through link to folder", [&] { return Get("read", "/link_dir/secret.txt"); }, 400,
       "Invalid path.", true},
      {"read through link to parent", [&] { return Get("read", "/world/up/plain.txt"); }, 400,
       "Invalid path.", true},
      {"read a FIFO", [&] { return Get("read", pipe); }, 400, "Invalid path.", true},
      {"list link to folder", [&] { return Get("", "/link_dir"); }, 400, "Invalid path.", true},
      {"download link", [&] { return Get("download", "/link_file"); }, 400, "", true},
      {"download FIFO", [&] { return Get("download", pipe); }, 400, "", true},
      {"download-folder link", [&] { return Get("download-folder", "/link_dir"); }, 400, "", true},
      {"write through link",
       [&] {
         // new.txt does not exist, so it is the linked parent that must stop the write. Had it
         // gone through, the comparison of the outside tree at the end would find the new file.
         return Post("write", {{"path", "/link_dir/new.txt"}, {"content", "x"}});
       },
       400, "Invalid path.", true},
      {"write onto link",
       [&] {
         return Post("write", {{"path", "/link_file"}, {"content", "x"}});
       },
       400, "Invalid path.", true},
      {"write ../",
       [&] {
         return Post("write", {{"path", "../outside/new.txt"}, {"content", "x"}});
       },
       400, "Invalid path."},
      {"mkdir through link",
       [&] {
         return Post("mkdir", {{"path", "/link_dir/sub"}});
       },
       400, "Invalid path.", true},
      {"delete through link",
       [&] {
         // Something below a link cannot be deleted, but the link itself can, as the last block of
         // this test shows. Only the parents of the item are held against a delete.
         return Post("delete", {{"path", "/link_dir/secret.txt"}});
       },
       400, "Symbolic-link paths are not supported.", true},
      {"delete ../",
       [&] {
         return Post("delete", {{"path", "../outside"}});
       },
       400, "Invalid path."},
      {"delete the root",
       [&] {
         // "." resolves to the root and is a valid path for listing, so delete needs a refusal of
         // its own, with its own message.
         return Post("delete", {{"path", "."}});
       },
       400, "Cannot delete the server root."},
      {"copy from link",
       [&] {
         return Post("copy", {{"from", "/link_file"}, {"to", "/copy.txt"}});
       },
       400, "Invalid path.", true},
      {"copy from ../",
       [&] {
         return Post("copy", {{"from", "../outside"}, {"to", "/stolen"}});
       },
       400, "Invalid path."},
      {"copy into link",
       [&] {
         return Post("copy", {{"from", "/plain.txt"}, {"to", "/link_dir/p.txt"}});
       },
       400, "Invalid path.", true},
      {"rename out through link",
       [&] {
         return Post("rename", {{"from", "/plain.txt"}, {"to", "/link_dir/p.txt"}});
       },
       400, "Invalid path.", true},
      {"rename in from outside",
       [&] {
         return Post("rename", {{"from", "/link_dir/secret.txt"}, {"to", "/s.txt"}});
       },
       400, "Invalid path.", true},
      {"archive link",
       [&] {
         return Post("archive", {{"path", "/link_dir"}});
       },
       400, "Invalid path.", true},
      {"archive a folder holding a link to its parent",
       [&] {
         // /world itself is a proper folder and passes the path check. The link inside it is met
         // only while the folder is walked, hence 500 here and 400 in the row above.
         return Post("archive-batch", {{"paths", {"/world"}}, {"directory", "/"}});
       },
       500, "symbolic links cannot be archived", true},
      {"select link",
       [&] {
         return Post("download-batch", {{"paths", {"/link_file"}}});
       },
       400, "Invalid file selection.", true},
      {"select ../",
       [&] {
         return Post("download-batch", {{"paths", {"../outside"}}});
       },
       400, "Invalid file selection."},
      {"reveal ../",
       [&] {
         return Post("reveal", {{"path", "../outside"}});
       },
       400, "Invalid path."},
      {"extract ../ entry",
       [&] {
         return Post("extract", {{"path", "/dotdot.zip"}});
       },
       500, "archive contains an unsafe path"},
      {"extract absolute entry",
       [&] {
         return Post("extract", {{"path", "/abs.zip"}});
       },
       500, "archive contains an unsafe path"},
      {"extract symlink entry",
       [&] {
         return Post("extract", {{"path", "/sym.zip"}});
       },
       500, "archive contains a symbolic link"},
      {"extract duplicates",
       [&] {
         return Post("extract", {{"path", "/dup.zip"}});
       },
       500, ""},
      {"extract a bomb",
       [&] {
         return Post("extract", {{"path", "/bomb.zip"}});
       },
       500, ""},
      {"extract too many entries",
       [&] {
         return Post("extract", {{"path", "/many.zip"}});
       },
       400, ""},
      {"extract through link",
       [&] {
         return Post("extract", {{"path", "/link_dir/x.zip"}});
       },
       400, "Select a ZIP archive.", true},
      {"upload ../",
       [&] {
         return PostRaw(Api("upload") + "?path=/&rel=" + Escape("../../outside/up.txt"), "UP");
       },
       400, "Invalid path."},
      {"upload through link",
       [&] { return PostRaw(Api("upload") + "?path=/link_dir&rel=up.txt", "UP"); }, 400,
       "Symbolic-link paths are not supported.", true},
      {"upload-zip ../ entry",
       [&] { return PostRaw(Api("upload-zip") + "?path=/in", ReadAll(dotdot)); }, 500,
       "archive contains an unsafe path"},
      {"upload-zip into link",
       [&] { return PostRaw(Api("upload-zip") + "?path=/link_dir", ReadAll(dotdot)); }, 400,
       "Invalid path.", true},
  };
  for (const auto& c : cases) {
    // Rows that need a link or the pipe are passed over where none could be made; without them the
    // names would be missing and the request would test something else.
    if (c.planted && !kPlanted) continue;
    Reply r = c.call();
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.Error(), c.error) << c.what;
    }
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << c.what;
    EXPECT_EQ(r.body.find("DEEP"), std::string::npos) << c.what;
  }

  EXPECT_EQ(Tree(Outside()), outside_before);
  EXPECT_EQ(ReadAll(Outside() + "/secret.txt"), "SECRET");
  // Looks at the places where the entries "../evil.txt" and "/abs-evil.txt" would land if their
  // names were used as written, since neither need be within the tree compared above.
  EXPECT_FALSE(fs::exists(config_.Root() + "/servers/evil.txt"));
  EXPECT_FALSE(fs::exists("/abs-evil.txt"));
  EXPECT_FALSE(fs::exists(Root() + "/ok.txt")) << "a refused archive wrote nothing";
  EXPECT_FALSE(fs::exists(Root() + "/zeros.bin"));
  EXPECT_FALSE(HasStaging(Root()));
  // Refused uploads and archives must clean up after themselves in the panel's temporary folder
  // too, not just in the server folder.
  EXPECT_TRUE(fs::is_empty(Tmp()));

  if (kPlanted) {
    // A link itself may be deleted; what it points to stays.
    EXPECT_EQ(Post("delete", {{"path", "/link_dir"}}).status, 200);
    // symlink_status looks at the link itself. A plain exists() follows it, so it would also
    // report "gone" if the target had been deleted and the link left dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Root() + "/link_dir")));
    EXPECT_EQ(Tree(Outside()), outside_before);
  }
}

// Paths spelled the way Windows reads them: its separator, a drive, a UNC share or a "\\?\"
// path, device names, streams, trailing dots and blanks. None reaches outside the server
// folder anywhere; on Windows, where each names a file other than the one written (or a
// device, which would hold a worker or swallow a save), every one is refused and nothing in the
// folder changes. Elsewhere they are plain names, answered as such (0: any answer).
TEST_F(FilesTest, WindowsSpellingsOfAPathReachNothingElse) {
  fs::create_directories(platform::PathFromUTF8(Outside()));
  WriteAll(Outside() + "/secret.txt", "SECRET");
  Put("plain.txt", "inside");
  Put("world/level.dat", "level");
  const auto outside_before = Tree(Outside());
  // Compared only under the Windows rules, where all of these requests are refused. Elsewhere
  // several of them succeed and create files with these names.
  const auto inside_before = Tree(Root());
  // The secret by this system's own spelling of its path ("C:\\...\\outside\\secret.txt").
  const std::string secret = NormalPath(Outside() + "/secret.txt");
  // Writes a text that differs from both files planted above. If a spelling such as "/plain.txt."
  // reached plain.txt, the content checks at the end would read "changed" instead of "inside".
  auto write = [&](const std::string& path) {
    return Post("write", {{"path", path}, {"content", "changed"}});
  };
  // The posix member is the status wanted where these are ordinary names. Under the Windows rules
  // it is not used, and either 400 or 404 will do.
  struct Case {
    std::string what;
    std::function<Reply()> call;
    int posix;
  };
  // The order of the rows matters off Windows. "/plain.txt." is read while it does not exist
  // (404), then written, and later deleted with 200 because of that write. Likewise "rename onto
  // CON" makes the file that the next row renames. In the UNC row, substr(3) cuts the drive
  // prefix, such as "C:\", from the secret's path.
  const std::vector<Case> cases = {
      {"..\\ out", [&] { return Get("read", "..\\outside\\secret.txt"); }, 400},
      {"..\\ out below a folder",
       [&] { return Get("read", "world\\..\\..\\outside\\secret.txt"); }, 400},
      {"drive-relative ..", [&] { return Get("read", "C:..\\outside\\secret.txt"); }, 0},
      {"absolute with its drive", [&] { return Get("read", secret); }, 0},
      {"\\\\?\\ path", [&] { return Get("read", "\\\\?\\" + secret); }, 0},
      {"UNC share", [&] { return Get("read", "\\\\127.0.0.1\\C$\\" + secret.substr(3)); }, 0},
      {"read CON", [&] { return Get("read", "/CON"); }, 404},
      {"read conin$", [&] { return Get("read", "/conin$"); }, 404},
      {"read nul.txt", [&] { return Get("read", "/nul.txt"); }, 404},
      {"read COM1 in a folder", [&] { return Get("read", "/world/COM1"); }, 404},
      {"read aux with a blank", [&] { return Get("read", "/aux .json"); }, 404},
      {"read a stream", [&] { return Get("read", "/plain.txt::$DATA"); }, 404},
      {"read a trailing dot", [&] { return Get("read", "/plain.txt."); }, 404},
      {"download a trailing blank", [&] { return Get("download", "/plain.txt "); }, 0},
      {"write NUL", [&] { return write("/NUL"); }, 200},
      {"write lpt1.log", [&] { return write("/world/lpt1.log"); }, 200},
      {"write a stream", [&] { return write("/plain.txt:hidden"); }, 200},
      {"write a trailing dot", [&] { return write("/plain.txt."); }, 200},
      {"write a trailing blank", [&] { return write("/world/level.dat "); }, 200},
      {"mkdir COM1", [&] { return Post("mkdir", {{"path", "/COM1"}}); }, 200},
      {"rename onto CON",
       [&] { return Post("rename", {{"from", "/world/level.dat"}, {"to", "/CON"}}); }, 200},
      {"rename into a stream",
       [&] { return Post("rename", {{"from", "/CON"}, {"to", "/plain.txt:ads"}}); }, 0},
      {"copy onto nul.txt",
       [&] { return Post("copy", {{"from", "/plain.txt"}, {"to", "/nul.txt"}}); }, 200},
      {"delete a trailing dot", [&] { return Post("delete", {{"path", "/plain.txt."}}); }, 200},
      {"delete a folder's trailing dot", [&] { return Post("delete", {{"path", "/world."}}); }, 0},
      {"upload con.txt",
       [&] { return PostRaw(Api("upload") + "?path=/&rel=" + Escape("con.txt"), "UP"); }, 200},
  };
  for (const auto& c : cases) {
    Reply r = c.call();
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << c.what;
    if (platform::kSystemPathRules == platform::PathRules::kWindows) {
      EXPECT_TRUE(r.status == 400 || r.status == 404) << c.what << ": " << r.status << " " << r.body;
    } else if (c.posix != 0) {
      EXPECT_EQ(r.status, c.posix) << c.what << ": " << r.body;
    }
  }
  EXPECT_EQ(Tree(Outside()), outside_before);
  EXPECT_EQ(ReadAll(Outside() + "/secret.txt"), "SECRET");
  if (platform::kSystemPathRules == platform::PathRules::kWindows) {
    EXPECT_EQ(Tree(Root()), inside_before);
    EXPECT_EQ(ReadAll(Root() + "/plain.txt"), "inside");
    EXPECT_EQ(ReadAll(Root() + "/world/level.dat"), "level");
  }
  EXPECT_FALSE(HasStaging(Root()));
}

// A folder swapped for a link to the outside while copies run: no copy ever holds an outside
// byte, and no staging item stays.
TEST_F(FilesTest, LinkSwappedInDuringCopies) {
#ifdef _WIN32
  GTEST_SKIP() << "the folder trades places with a symbolic link";
#else
  fs::create_directories(Outside());
  WriteAll(Outside() + "/data.txt", "SECRET");
  Put("src/sub/data.txt", "inside");
  fs::create_symlink(Outside(), Root() + "/swap-link");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // One round takes four renames: sub steps aside to held, the link takes its place, the link
    // goes back, and sub returns. A copy can therefore find the real folder, the link to the
    // outside, or nothing at src/sub. Failed renames are ignored through ec, so the loop keeps
    // going when a step does not work.
    const std::string sub = Root() + "/src/sub", held = Root() + "/held";
    while (!stop.load()) {
      std::error_code ec;
      fs::rename(sub, held, ec);
      fs::rename(Root() + "/swap-link", sub, ec);
      fs::rename(sub, Root() + "/swap-link", ec);
      fs::rename(held, sub, ec);
    }
  });
  // Each copy gets a new target name, because an existing one would be answered 409 without
  // copying. Success and the listed failures are all fine here, since the outcome depends on
  // timing; what counts is the content checked after the loop.
  for (int i = 0; i < 40; ++i) {
    std::string to = "/copy" + std::to_string(i);
    Reply r = Post("copy", {{"from", "/src"}, {"to", to}});
    EXPECT_TRUE(r.status == 200 || r.status == 400 || r.status == 404 || r.status == 500) << r.body;
  }
  // The flag must be set before join, or the swapper would run on and join would not return. The
  // tree is walked only after the join, when nothing moves any more.
  stop = true;
  swapper.join();
  for (const auto& item : Tree(Root())) {
    // Only the copies are examined: src and held keep the real file, and swap-link leads outside
    // by design.
    if (item.ends_with("data.txt") && item.starts_with("copy")) {
      EXPECT_EQ(ReadAll(Root() + "/" + item), "inside") << item;
    }
    EXPECT_FALSE(item.starts_with("copy") && item.ends_with("@")) << item;
  }
  EXPECT_FALSE(HasStaging(Root()));
  EXPECT_EQ(ReadAll(Outside() + "/data.txt"), "SECRET");
#endif
}

// Walks the plain operations in one folder, each step building on the last: /gamma.txt is later
// renamed onto /Beta.txt, and /m is made, used as a rename target and then deleted. Moving a step
// changes what the later ones find.
TEST_F(FilesTest, ListReadWriteAndFolders) {
  Put("gamma.txt", "g");
  Put("Beta.txt", "bb");
  Put("alpha/x", "");
  Put("Zed/x", "");
  auto r = Get("", "/");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  EXPECT_EQ(j["path"], "/");
  EXPECT_EQ(j["root"], true);
  EXPECT_EQ(j["hideSystem"], true);
  std::vector<std::string> names;
  // The order within folders and within files ignores case: alpha stands before Zed, although a
  // comparison of bytes would put the capital first. The item numbers used below rest on this
  // order: 0 is alpha and 2 is Beta.txt.
  for (const auto& item : j["items"]) names.push_back(item["name"]);
  // Folders first; the fake server's start script is a file.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Zed", "Beta.txt", "gamma.txt",
                                             local::NativeStartScriptName()}));
  EXPECT_EQ(j["items"][2]["path"], "/Beta.txt");
  EXPECT_EQ(j["items"][2]["size"], 2);
  EXPECT_EQ(j["items"][0]["dir"], true);
  EXPECT_EQ(j["items"][0]["size"], 0);
  EXPECT_EQ(j["items"][2]["modified"].get<std::string>().size(), 20u);
  EXPECT_EQ(Get("", "/alpha/x").Error(), "Folder not found.");
  auto empty = Get("", "/alpha");
  EXPECT_TRUE(empty.Json()["items"].is_array());
  EXPECT_EQ(empty.Json()["root"], false);

  // Exactly 4 MiB may be edited; one byte more may not. Invalid UTF-8 reads as U+FFFD.
  Put("big.txt", std::string(4 << 20, 'a'));
  EXPECT_EQ(Get("read", "/big.txt").status, 200);
  Put("big.txt", std::string((4 << 20) + 1, 'a'));
  auto big = Get("read", "/big.txt");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.Error(), "File too large to edit in the browser.");
  // The literal is split because \x takes in all hex digits that follow, and b is one: written
  // together it would be a single escape. The explicit length 3 covers the bytes a, 0xFF and b.
  Put("bin.txt", std::string("a\xff"
                             "b",
                             3));
  EXPECT_EQ(Get("read", "/bin.txt").Json()["content"],
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(Get("read", "/alpha").Error(), "File not found.");

  // Write: parents made, content exact, 0644, replaced through a staged file; keys in capitals.
  auto w = owner_->Post(Api("write"), R"({"PATH": "/new/dir/cfg.txt", "Content": "a\r\nb"})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(ReadAll(Root() + "/new/dir/cfg.txt"), "a\r\nb");
#ifndef _WIN32  // permission bits are POSIX's
  EXPECT_EQ(fs::status(Root() + "/new/dir/cfg.txt").permissions() & fs::perms::all,
            fs::perms(0644));
#endif
  EXPECT_EQ(Post("write", {{"path", "/new/dir/cfg.txt"}, {"content", "c"}}).status, 200);
  EXPECT_EQ(ReadAll(Root() + "/new/dir/cfg.txt"), "c");
  // A body that cannot be parsed leaves the path empty, and an empty path means the root. Writing
  // a file over a folder then fails with 500, just as it does for /alpha on the next line.
  EXPECT_EQ(owner_->Post(Api("write"), "not json").status, 500) << "the root itself";
  EXPECT_EQ(Post("write", {{"path", "/alpha"}, {"content", "c"}}).status, 500);
  EXPECT_TRUE(fs::is_directory(Root() + "/alpha"));
  // The body cap answers in JSON.
  auto huge = Post("write", {{"path", "/h.txt"}, {"content", std::string(17 << 20, 'x')}});
  EXPECT_EQ(huge.status, 413);
  EXPECT_FALSE(huge.Error().empty());

  EXPECT_EQ(Post("mkdir", {{"path", "/m/n/o"}}).status, 200);
  // Making a folder that already exists succeeds, so the same request can be repeated without an
  // error.
  EXPECT_EQ(Post("mkdir", {{"path", "/m/n/o"}}).status, 200);
  EXPECT_TRUE(fs::is_directory(Root() + "/m/n/o"));
  EXPECT_EQ(Post("mkdir", {{"path", "/gamma.txt/x"}}).Error(), "Invalid path.");

  // Rename replaces a file, never a folder.
  EXPECT_EQ(Post("rename", {{"from", "/gamma.txt"}, {"to", "/Beta.txt"}}).status, 200);
  EXPECT_EQ(ReadAll(Root() + "/Beta.txt"), "g");
  // The target /m is a folder with content, so the rename must fail and leave it in place; the
  // delete of /m further down still expects to find it.
  EXPECT_EQ(Post("rename", {{"from", "/Beta.txt"}, {"to", "/m"}}).status, 500);
  EXPECT_EQ(Post("rename", {{"from", "/nothing"}, {"to", "/x"}}).Error(), "Not found.");
  EXPECT_FALSE(HasStaging(Root()));

  EXPECT_EQ(Post("delete", {{"path", "/m"}}).status, 200);
  EXPECT_FALSE(fs::exists(Root() + "/m"));
  EXPECT_EQ(Post("delete", {{"path", "/m"}}).Error(), "Not found.");
}

TEST_F(FilesTest, CopyIsWholeOrNothing) {
  Put("world/level.dat", "level");
  Put("world/region/r.0.0", std::string(600 * 1024, 'r'));
  // The private mode is set on the source so that the copy can be told from a newly written file:
  // level.bak must come out as 0600 and not as the 0644 a fresh save gets.
  EXPECT_TRUE(kv::platform::SetMode(Root() + "/world/level.dat", kv::platform::kPrivateFileMode));
  // /saves does not exist yet, so the copy also has to make the parent of its target.
  ASSERT_EQ(Post("copy", {{"from", "/world"}, {"to", "/saves/world-copy"}}).status, 200);
  EXPECT_EQ(ReadAll(Root() + "/saves/world-copy/region/r.0.0"), std::string(600 * 1024, 'r'));
  ASSERT_EQ(Post("copy", {{"from", "/world/level.dat"}, {"to", "/level.bak"}}).status, 200);
  EXPECT_EQ(ReadAll(Root() + "/level.bak"), "level");
#ifndef _WIN32  // permission bits are POSIX's
  EXPECT_EQ(fs::status(Root() + "/level.bak").permissions() & fs::perms::all, fs::perms(0600));
#endif

  struct Case {
    std::string from, to;
    int status;
    std::string error;
  };
  // The third row needs /level.bak, which the copy above has just made. The first guards against a
  // copy that walks into its own output, and the second is refused on all systems, even where
  // /world and /World could be two folders.
  const Case cases[] = {
      {"/world", "/world/backup", 400, "A folder cannot be copied inside itself."},
      {"/world", "/World", 400, "Source and destination are the same."},
      {"/world", "/level.bak", 409, "An item with that name already exists."},
      {"/missing", "/x", 404, "Not found."},
  };
  for (const auto& c : cases) {
    auto r = Post("copy", {{"from", c.from}, {"to", c.to}});
    EXPECT_EQ(r.status, c.status) << c.from << " → " << c.to;
    EXPECT_EQ(r.Error(), c.error);
  }
#ifndef _WIN32
  // A folder that holds a link fails part-way and leaves no trace.
  fs::create_symlink("/etc", Root() + "/world/zz-link");
  auto r = Post("copy", {{"from", "/world"}, {"to", "/other"}});
  EXPECT_EQ(r.status, 500);
  // A link named directly as the source is refused with 400 before any work starts. This one turns
  // up inside the folder during the copy, hence 500, and what was already copied must go.
  EXPECT_EQ(r.Error(), "symbolic links cannot be copied");
  EXPECT_FALSE(fs::exists(Root() + "/other"));
#endif
  EXPECT_FALSE(HasStaging(Root()));
}

TEST_F(FilesTest, GateAndReveal) {
  // Three callers: nobody signed in gets 401, a friend reaches the files of server 11, where the
  // permission is held, and the same friend is turned away from server 14. A permission on one
  // server must not carry over to another.
  Browser anon = NewBrowser();
  EXPECT_EQ(anon.Get(Api() + "?path=/").status, 401);
  Browser fr = Friend();
  EXPECT_EQ(fr.Get("/api/server/11/files?path=/").status, 200) << "the friend holds files on 11";
  auto none = fr.Get("/api/server/14/files?path=/");
  EXPECT_NE(none.status, 200);
  // From 127.0.0.1 the reveal goes on to the path checks.
  EXPECT_EQ(Post("reveal", {{"path", "/nothing"}}).Error(), "Not found.");
}

#ifndef _WIN32
// The reveal's opener, and the child it leaves running a little longer than itself, come to
// the program once their starter has ended; both must be collected as they end, not left as
// zombies (a zombie still takes signal 0). Runs in a child of the test program, whose reaping
// of orphans would change every later test.
int revealCollected(const std::string& root, const std::function<Reply()>& reveal) {
  // Reports through stderr and a return value of 1. The function runs in a child process, so its
  // verdict reaches the test as an exit code and not through test assertions.
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  };
  if (!platform::EnsureRootJob()) return fail("no root job");
  const std::string bin = root + "/bin";
  fs::create_directories(bin);
  WriteAll(bin + "/xdg-open", "#!/bin/sh\necho \"$1\" >> '" + root +
                                  "/opened'\nsleep 0.3 &\necho \"$$ $!\" > '" + root +
                                  "/pids.tmp'\nmv '" + root + "/pids.tmp' '" + root + "/pids'\n");
  if (!platform::SetMode(bin + "/xdg-open", platform::kExecutableMode)) return fail("no opener");
  const char* path = std::getenv("PATH");
  kv::testing::ScopedEnv on_path("PATH", bin + ":" + (path != nullptr ? path : ""));
  // Polls every 10 ms for up to 10 seconds. The condition is tested before the deadline, so one
  // that already holds returns true at once. The steady clock keeps a change of the system time
  // from shortening or stretching the wait.
  auto until = [](const std::function<bool()>& pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  };
  if (auto r = reveal(); r.status != 200) return fail("reveal: " + r.body);
  if (!until([&] { return fs::exists(root + "/pids"); })) return fail("the opener did not run");
  // The file holds two numbers parted by a blank, the opener's and the sleep's, and each is waited
  // for in turn. The sleep outlives its parent, so it tests the collection of an orphan.
  for (const auto& p : base::Split(std::string(base::TrimSpace(ReadAll(root + "/pids"))), ' ')) {
    const int pid = std::stoi(p);
    // Signal 0 delivers nothing and only asks whether the process ID is taken. It goes on
    // succeeding for a child that has ended but has not been collected, so a failure here means
    // the process is really gone.
    if (!until([&] { return ::kill(pid, 0) != 0; })) return fail("left a zombie: " + p);
  }
  return 0;
}

#endif

TEST_F(FilesTest, WhatARevealLeavesIsCollected) {
#ifdef _WIN32
  GTEST_SKIP() << "the opener is a shell script, its children watched with signal 0";
#else
  Put("world/level.dat", "x");
  // In this style the child starts the test program afresh and runs this test from its beginning,
  // instead of carrying on from a bare fork. The live panel has threads of its own, and a fork
  // would copy only the calling one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The work is done while the argument of _Exit is evaluated, and its result becomes the exit
  // code. _Exit then ends the child at once, without running destructors or exit handlers.
  EXPECT_EXIT(std::_Exit(revealCollected(config_.Root(),
                                         [&] {
                                           return Post("reveal", {{"path", "/world"}});
                                         })),
              ::testing::ExitedWithCode(0), "");
#endif
}

TEST_F(FilesTest, DownloadsWithRangesAndConditions) {
  std::string data;
  // The letters repeat every 26 bytes, so a range that is off by one gives different text. Bytes
  // 10 to 19 are "klmnopqrst": both ends of an HTTP range count, which makes ten bytes.
  for (int i = 0; i < 100000; ++i) data += static_cast<char>('a' + i % 26);
  Put("logs/latest.log", data);
  const std::string url = owner_->Base() + Api("download") + "?path=/logs/latest.log";
  // curl runs as a program of its own and does not share the test client's session, so the session
  // cookie is put together by hand.
  const std::string cookie = std::string(kSessionCookie) + "=" + owner_->Cookie();
#ifdef _WIN32
  // Wine has no curl program: the same ranges through the client of the tests.
  (void)url;
  (void)cookie;
  auto get = [&](const std::string& range) {
    return owner_->Call("GET", Api("download") + "?path=/logs/latest.log", "",
                        {{"Range", "bytes=" + range}});
  };
  auto ranged = get("10-19");
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, data.substr(10, 10));
  EXPECT_EQ(get("-5").body, data.substr(data.size() - 5));
  EXPECT_EQ(owner_->Get(Api("download") + "?path=/logs/latest.log").body, data);
#else
  // With -f curl ends with a failure code on an HTTP error instead of printing the error page, so
  // the exit code tells a refusal from wrong bytes. The range "-5" further down asks for the last
  // five bytes.
  auto ranged = RunCommand({"curl", "-sf", "-r", "10-19", "-b", cookie, url});
  EXPECT_EQ(ranged.exit_code, 0) << ranged.err;
  EXPECT_EQ(ranged.out, data.substr(10, 10));
  auto tail = RunCommand({"curl", "-sf", "-r", "-5", "-b", cookie, url});
  EXPECT_EQ(tail.out, data.substr(data.size() - 5));
  auto whole = RunCommand({"curl", "-sf", "-b", cookie, url});
  EXPECT_EQ(whole.out, data);
#endif

  auto r = owner_->Get(Api("download") + "?path=/logs/latest.log");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.Header("Content-Disposition"),
            "attachment; filename=\"latest.log\"; filename*=UTF-8''latest.log");
  std::string modified = r.Header("Last-Modified");
  ASSERT_FALSE(modified.empty());
  // Sends back the exact time the server gave for the unchanged file, so the answer must be 304.
  auto same = owner_->Call("GET", Api("download") + "?path=/logs/latest.log", "",
                           {{"If-Modified-Since", modified}});
  EXPECT_EQ(same.status, 304);
  // The file has 100000 bytes, numbered 0 to 99999. A range that starts on the last byte and asks
  // for more is cut to that one byte, here "d", and is still a 206. The next request starts beyond
  // the end, where nothing can be served, and gets 416.
  auto past = owner_->Call("GET", Api("download") + "?path=/logs/latest.log", "",
                           {{"Range", "bytes=99999-200000"}});
  EXPECT_EQ(past.status, 206);
  EXPECT_EQ(past.body, data.substr(99999));
  auto beyond = owner_->Call("GET", Api("download") + "?path=/logs/latest.log", "",
                             {{"Range", "bytes=200000-"}});
  EXPECT_EQ(beyond.status, 416);

  // Download errors come as plain text, not as the JSON of the other operations, so the body is
  // compared directly. A folder is answered like a missing file.
  auto bad = Get("download", "../x");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "bad path\n");
  EXPECT_EQ(Get("download", "/logs").body, "404 page not found\n");
}

TEST_F(FilesTest, FolderDownloadStreamsAValidZip) {
  Put("world/b.txt", "bbb");
  Put("world/a/z.txt", std::string(300 * 1024, 'z'));
  Put("world/a/\xC3\xA9t\xC3\xA9.txt", "summer");
  fs::create_directories(Root() + "/world/empty");
#ifndef _WIN32
  fs::create_symlink("/etc/passwd", Root() + "/world/passwd");
  ASSERT_EQ(::mkfifo((Root() + "/world/pipe").c_str(), 0644), 0);
#endif
  auto r = Get("download-folder", "/world");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/zip");
  EXPECT_EQ(r.Header("Content-Disposition"),
            "attachment; filename=\"world.zip\"; filename*=UTF-8''world.zip");
  // Names are relative to the folder, without "world/" in front. The link, the pipe and the empty
  // folder leave no entry. The order goes by bytes: z (0x7A) stands before the accented letter,
  // whose first byte is 0xC3.
  EXPECT_EQ(CheckZip(r.body),
            (std::vector<std::string>{"a/z.txt", "a/\xC3\xA9t\xC3\xA9.txt", "b.txt"}));
  fs::create_directories(Root() + "/void");
  // A folder without files still gives a zip that passes the check, with no entries in it.
  EXPECT_TRUE(CheckZip(Get("download-folder", "/void").body, true).empty());
  auto whole = Get("download-folder", "/");
  EXPECT_NE(whole.Header("Content-Disposition").find("filename=\"s11.zip\""), std::string::npos);
}

TEST_F(FilesTest, ArchivesAndSelections) {
  Put("world/level.dat", "level");
  Put("world/db/x.db", "db");
  Put("server.properties", "port=1");
  Put("archive.zip", "not really");
  // The archive is named after the item and placed beside it, and a taken name gets a number.
  // /world gives world.zip, then "world (2).zip". server.properties loses its extension and
  // becomes server.zip, and archive.zip would collide with itself, so it becomes "archive
  // (2).zip".
  auto first = Post("archive", {{"path", "/world"}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Json()["name"], "world.zip");
  EXPECT_EQ(first.Json()["path"], "/world.zip");
  EXPECT_EQ(Post("archive", {{"path", "/world"}}).Json()["name"], "world (2).zip");
  // Unlike a folder download, an archive keeps the folder's own name in front of each entry.
  EXPECT_EQ(CheckZip(ReadAll(Root() + "/world.zip")),
            (std::vector<std::string>{"world/db/x.db", "world/level.dat"}));
  EXPECT_EQ(Post("archive", {{"path", "/server.properties"}}).Json()["name"], "server.zip");
  EXPECT_EQ(Post("archive", {{"path", "/archive.zip"}}).Json()["name"], "archive (2).zip");

#ifndef _WIN32
  // The modes of the archived files travel with them.
  ::chmod((Root() + "/world/level.dat").c_str(), 0640);
  auto modes = Post("archive", {{"path", "/world/level.dat"}});
  ASSERT_EQ(modes.status, 200);
  // Python's zipfile serves as a second reader. The upper 16 bits of external_attr hold the Unix
  // mode: 0o100640 is the regular-file type 0100000 together with the 0640 set above.
  auto py =
      RunCommand({"python3", "-c",
                  "import sys, zipfile\n"
                  "print(oct(zipfile.ZipFile(sys.argv[1]).infolist()[0].external_attr >> 16))",
                  Root() + "/world/level.zip"});
  EXPECT_EQ(py.out, "0o100640\n");
#endif

  // A batch archive into one of the selected folders never holds itself.
  Put("selected-items.zip", "");
  Put("selected-items (2).zip", "");
  // Two names are taken, so the next free number is 3. /world is selected twice, and that must not
  // make the request fail.
  auto batch = Post("archive-batch",
                    {{"paths", {"/server.properties", "/world", "/world"}}, {"directory", "/"}});
  ASSERT_EQ(batch.status, 200) << batch.body;
  EXPECT_EQ(batch.Json()["name"], "selected-items (3).zip");
  // The new archive is built inside the folder it packs, so the walk could come across the
  // half-written file. The loop below checks that no entry carries a staging name.
  auto inside = Post("archive-batch", {{"paths", {"/world"}}, {"directory", "/world"}});
  ASSERT_EQ(inside.status, 200) << inside.body;
  for (const auto& name : CheckZip(ReadAll(Root() + "/world/selected-items.zip"))) {
    EXPECT_EQ(name.find("kestrova"), std::string::npos) << name;
  }
  EXPECT_EQ(Post("archive-batch", {{"paths", base::Json::array()}, {"directory", "/"}}).Error(),
            "Select at least one item.");
  EXPECT_EQ(Post("archive-batch", {{"paths", {"/"}}, {"directory", "/"}}).Error(),
            "Invalid file selection.");
  EXPECT_EQ(Post("archive-batch", {{"paths", {"/world"}}, {"directory", "/nope"}}).Error(),
            "Invalid archive destination.");
  EXPECT_EQ(Post("download-batch", {{"paths", {"/gone"}}}).Error(), "Selected item was not found.");

  auto dl = Post("download-batch", {{"paths", {"/world", "/server.properties"}}});
  ASSERT_EQ(dl.status, 200) << dl.body;
  EXPECT_EQ(dl.Header("Content-Disposition"),
            "attachment; filename=\"selected-items.zip\"; filename*=UTF-8''selected-items.zip");
  // Entries follow the order of the selection. Sorted by name, server.properties would come before
  // world, so finding it last shows that the order was kept.
  auto names = CheckZip(dl.body);
  EXPECT_EQ(names.back(), "server.properties");
  EXPECT_TRUE(fs::is_empty(Tmp())) << "the temporary zip is gone";

#ifndef _WIN32
  // On its own a folder skips its links; in a selection a link is refused.
  fs::create_symlink("/etc", Root() + "/world/etc");
  EXPECT_EQ(Post("archive", {{"path", "/world"}}).status, 200);
  auto refused = Post("download-batch", {{"paths", {"/world"}}});
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.Error(), "symbolic links cannot be archived");
  // A failed selection has to remove its temporary zip just as a finished download does.
  EXPECT_TRUE(fs::is_empty(Tmp()));
#endif
  EXPECT_FALSE(HasStaging(Root()));
}

TEST_F(FilesTest, ExtractNeverTurnsAFolderIntoAFileOrBack) {
  // A folder of 254 logs and an archive whose only entry is a file of the same name.
  for (int i = 0; i < 254; ++i) Put("srv/logs/" + std::to_string(i) + ".log", "line");
  Put("srv/world", "a file");
  Put("srv/config.yml", "old");
  fs::copy_file(Zip({{.name = "logs", .data = "14 bytes here."}}), Root() + "/srv/logs.zip");
  fs::copy_file(Zip({{.name = "world/level.dat", .data = "level"}, {.name = "config.yml", .data = "new"}}),
                Root() + "/srv/world.zip");
  // replaces and conflicts are what extract-check must report. In the second archive config.yml
  // meets a file and would be replaced, while world meets a file where the archive needs a folder
  // and is a conflict.
  struct Case {
    const char* name;
    std::string zip;
    std::vector<std::string> replaces, conflicts;
  } cases[] = {
      {"a file over a folder", "/srv/logs.zip", {}, {"logs"}},
      {"a folder over a file", "/srv/world.zip", {"config.yml"}, {"world"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Asked first: what would be replaced, and what is refused.
    auto check = Post("extract-check", {{"path", c.zip}});
    ASSERT_EQ(check.status, 200) << check.body;
    EXPECT_EQ(check.Json()["replaces"], base::Json(c.replaces));
    EXPECT_EQ(check.Json()["conflicts"], base::Json(c.conflicts));
    // The extraction is sent although the check reported a conflict, so it has to find the clash
    // by itself: it may not count on the client having asked first.
    auto r = Post("extract", {{"path", c.zip}});
    EXPECT_EQ(r.status, 409);
    EXPECT_NE(r.Error().find("would replace a folder with a file or a file with a folder: " +
                             c.conflicts[0]),
              std::string::npos)
        << r.Error();
    EXPECT_FALSE(HasStaging(Root()));
  }
  // Nothing changed.
  EXPECT_TRUE(fs::is_directory(Root() + "/srv/logs"));
  EXPECT_EQ(std::distance(fs::directory_iterator(Root() + "/srv/logs"), fs::directory_iterator()),
            254);
  EXPECT_EQ(ReadAll(Root() + "/srv/world"), "a file");
  // config.yml could have been replaced without trouble. That it still reads "old" shows that one
  // conflict holds back the whole archive.
  EXPECT_EQ(ReadAll(Root() + "/srv/config.yml"), "old");

  // Without a clash the check lists the files replaced and the extraction goes ahead.
  fs::copy_file(Zip({{.name = "logs/0.log", .data = "new"}, {.name = "fresh/a.txt", .data = "a"}}),
                Root() + "/srv/more.zip");
  // logs exists on both sides as a folder, which is simply merged and not reported. Only
  // logs/0.log is listed as replaced, and fresh/a.txt is new and appears in neither list.
  auto check = Post("extract-check", {{"path", "/srv/more.zip"}});
  EXPECT_EQ(check.Json()["replaces"], base::Json({"logs/0.log"}));
  EXPECT_EQ(check.Json()["conflicts"], base::Json::array());
  ASSERT_EQ(Post("extract", {{"path", "/srv/more.zip"}}).status, 200);
  EXPECT_EQ(ReadAll(Root() + "/srv/logs/0.log"), "new");
  // No readme.txt was made in srv, yet the answer is about the kind of file: the extension is
  // checked before the file is looked for.
  EXPECT_EQ(Post("extract-check", {{"path", "/srv/readme.txt"}}).Error(), "Select a ZIP archive.");
}

TEST_F(FilesTest, ExtractMergesIntoTheFolder) {
  Put("srv/plugins/b.jar", "B");
  Put("srv/config.yml", "old");
  // Covers the kinds of merge in one archive: a folder that exists, a new file beside an old one,
  // a replaced file, an empty folder and a file with the set-user-ID bit. The extension in
  // capitals must be accepted too.
  fs::copy_file(Zip({{.name = "plugins/", .type = ArchiveEntry::kDir},
                     {.name = "plugins/a.jar", .data = "A"},
                     {.name = "config.yml", .data = "new"},
                     {.name = "empty/", .type = ArchiveEntry::kDir},
                     {.name = "ro.txt", .data = "ro", .perm = 04755}}),
                Root() + "/srv/pack.ZIP");
  auto r = Post("extract", {{"path", "/srv/pack.ZIP"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Counts the three files, a.jar, config.yml and ro.txt. The two folder entries are not counted.
  EXPECT_EQ(r.Json()["extracted"], 3);
  EXPECT_EQ(ReadAll(Root() + "/srv/plugins/a.jar"), "A");
  EXPECT_EQ(ReadAll(Root() + "/srv/plugins/b.jar"), "B");
  EXPECT_EQ(ReadAll(Root() + "/srv/config.yml"), "new");
  EXPECT_TRUE(fs::is_directory(Root() + "/srv/empty"));
#ifndef _WIN32
  // The comparison uses perms::mask, which includes the set-ID and sticky bits; perms::all would
  // hide them. The entry asks for 04755 and the file must have 0755, so the special bit is
  // dropped.
  EXPECT_EQ(fs::status(Root() + "/srv/ro.txt").permissions() & fs::perms::mask, fs::perms(0755));
#endif
  EXPECT_FALSE(HasStaging(Root()));

  // An extraction always leaves the reserve of free space.
  limits_.extract_free_reserve = std::uint64_t{1} << 62;
  Restart();
  fs::copy_file(Zip({{.name = "fits.txt", .data = "small"}}), Root() + "/srv/fits.zip");
  auto full = Post("extract", {{"path", "/srv/fits.zip"}});
  EXPECT_EQ(full.status, 500);
  EXPECT_FALSE(fs::exists(Root() + "/srv/fits.txt"));
  limits_.extract_free_reserve = 0;
  Restart();

  Put("readme.txt", "x");
  EXPECT_EQ(Post("extract", {{"path", "/readme.txt"}}).Error(), "Select a ZIP archive.");
  EXPECT_EQ(Post("extract", {{"path", "/none.zip"}}).Error(), "Archive not found.");
  // Begins with the letters PK, as zip files do, but is none inside, so a look at the first two
  // bytes would not be enough to refuse it.
  Put("broken.zip", "PK not a zip");
  EXPECT_EQ(Post("extract", {{"path", "/broken.zip"}}).Error(), "Invalid ZIP archive.");

#ifndef _WIN32
  // A link at a merged name stops the merge; the items before it stay.
  fs::create_symlink("/tmp", Root() + "/srv/zz");
  fs::copy_file(Zip({{.name = "aa.txt", .data = "first"}, {.name = "zz/x", .data = "x"}}),
                Root() + "/srv/two.zip");
  auto conflict = Post("extract", {{"path", "/srv/two.zip"}});
  EXPECT_EQ(conflict.status, 500);
  EXPECT_EQ(conflict.Error(), "archive conflicts with a symbolic link");
  // Whole or nothing: what was merged before the conflict is taken back, what it replaced
  // comes back.
  EXPECT_FALSE(fs::exists(Root() + "/srv/aa.txt"));
  // In the first run aa.txt was new, and taking it back meant removing it. Now it exists already,
  // so the merge first puts "first" in place of "mine", and the conflict at zz must bring the old
  // content back.
  Put("srv/aa.txt", "mine");
  auto again = Post("extract", {{"path", "/srv/two.zip"}});
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(ReadAll(Root() + "/srv/aa.txt"), "mine");
  EXPECT_FALSE(HasStaging(Root()));
#endif
}

TEST_F(FilesTest, ARootThatIsALinkIsRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "the root is a symbolic link";
#else
  fs::create_directories(Outside());
  WriteAll(Outside() + "/secret.txt", "SECRET");
  // The real folder is moved away and a link to the outside takes its name. The paths requested
  // below are harmless in themselves; it is the root that must be recognised as a link, before any
  // path is looked up in it.
  fs::rename(Root(), config_.Root() + "/moved");
  fs::create_symlink(Outside(), Root());
  auto r = Get("", "/");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Error(), "Server path unavailable.");
  EXPECT_EQ(r.body.find("secret.txt"), std::string::npos);
  EXPECT_EQ(Get("read", "/secret.txt").status, 409);
#endif
}

TEST_F(FilesTest, TheArchiveToExtractIsReadThroughTheRootsHandle) {
#ifdef _WIN32
  GTEST_SKIP() << "the archive trades places with a symbolic link";
#else
  fs::create_directories(Outside());
  fs::copy_file(Zip({{.name = "secret.txt", .data = "SECRET"}}), Outside() + "/other.zip");
  // The path of this archive is kept, because the swapper later hard-links the same file back into
  // the server folder.
  const std::string mine = Zip({{.name = "mine.txt", .data = "mine"}});
  fs::copy_file(mine, Root() + "/pack.zip");
  // The archive turns into a link to an archive outside and back, again and again; it is
  // always there, half of the time as a link.
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string pack = Root() + "/pack.zip", next = Root() + "/next";
    // Odd rounds prepare a symbolic link to the outside archive, even rounds a hard link to the
    // own one, which is an ordinary file to whoever opens it. Renaming next over pack.zip replaces
    // it in one step, which is why the name does not go missing in between.
    for (bool link = true; !stop.load(); link = !link) {
      std::error_code ec;
      if (link) {
        fs::create_symlink(Outside() + "/other.zip", next, ec);
      } else {
        fs::create_hard_link(mine, next, ec);
      }
      fs::rename(next, pack, ec);
    }
  });
  // Repeated so that some requests meet the swap between the check of the name and the reading of
  // the archive. Any of the listed statuses may come back; the proof is that secret.txt, found
  // only in the outside archive, does not appear.
  for (int i = 0; i < 100; ++i) {
    Reply r = Post("extract", {{"path", "/pack.zip"}});
    EXPECT_TRUE(r.status == 200 || r.status == 400 || r.status == 404 || r.status == 500) << r.body;
  }
  stop = true;
  swapper.join();
  EXPECT_FALSE(fs::exists(Root() + "/secret.txt"));
  EXPECT_FALSE(HasStaging(Root()));
#endif
}

}  // namespace
}  // namespace kv::webpanel::testing
