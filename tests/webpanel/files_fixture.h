// The file manager's tests over a live panel: the panel with small caps, the server's folder,
// archives made for the tests and checked with the system's own zip tools, and a client that
// writes its requests by hand.
#pragma once

#ifdef _WIN32
#include <archive.h>
#include <archive_entry.h>
#endif

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/confined.h"
#include "platform/paths.h"
#include "support/archive_writer.h"
#include "support/run_binary.h"
#include "support/temp_config.h"
#include "webpanel/detail/files.h"
#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {

namespace files_fs = std::filesystem;
using kv::testing::ArchiveEntry;
using kv::testing::ArchiveFormat;
using kv::testing::RunCommand;
using kv::testing::WriteAll;
using kv::testing::WriteArchive;

inline std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

inline std::string Body(const base::Json& j) { return base::DumpJson(j); }

// Every item below `dir`, relative, with "/" after folders and "@" after links.
inline std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  const files_fs::path top = platform::PathFromUTF8(dir);
  for (auto it = files_fs::recursive_directory_iterator(top, ec); it != files_fs::end(it);
       it.increment(ec)) {
    // Lexical, so that an item removed meanwhile does not throw.
    std::string rel = platform::UTF8Of(it->path().lexically_relative(top));
    if (platform::kSystemPathRules == platform::PathRules::kWindows) {
      std::replace(rel.begin(), rel.end(), '\\', '/');
    }
    if (it->is_symlink()) {
      out.insert(rel + "@");
    } else {
      out.insert(rel + (it->is_directory() ? "/" : ""));
    }
  }
  return out;
}

inline bool HasStaging(const std::string& dir) {
  for (const auto& item : Tree(dir)) {
    if (item.find(".kestrova-") != std::string::npos) return true;
  }
  return false;
}

class FilesTest : public PanelTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // The system's temporary folder: TMPDIR on POSIX, TMP and TEMP on Windows.
    for (const char* var : {"TMPDIR", "TMP", "TEMP"}) env_.Set(var, Tmp());
    files_fs::create_directories(Tmp());
    limits_.max_extract_bytes = 1 << 20;
    limits_.max_extract_entries = 50;
    // The free space of the test machine must not decide these tests.
    limits_.extract_free_reserve = 0;
    Restart();
  }

  void Restart() {
    panel_.reset();
    panel_ = std::make_unique<Service>(
        *host_, 0, Service::Options{.translator = translator_, .files = limits_});
    auto l = net::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value());
    ASSERT_TRUE(panel_->StartWithListener(std::move(*l)).has_value());
    owner_.emplace(Owner());
  }

  std::string Root() const { return Folder(11); }
  std::string Outside() const { return config_.Root() + "/outside"; }
  std::string Tmp() const { return config_.Root() + "/tmp"; }
  static std::string Api(std::string_view op = "") {
    return "/api/server/11/files" + std::string(op.empty() ? "" : "/") + std::string(op);
  }
  Reply Get(std::string_view op, std::string_view path) {
    return owner_->Get(Api(op) + "?path=" + Escape(path));
  }
  Reply Post(std::string_view op, const base::Json& body) {
    return owner_->Post(Api(op), Body(body));
  }
  Reply PostRaw(const std::string& target, const std::string& body) {
    return owner_->Call("POST", target, body, {{"Content-Type", "application/octet-stream"}});
  }
  void Put(const std::string& rel, const std::string& data) {
    files_fs::create_directories(platform::PathFromUTF8(Root() + "/" + rel).parent_path());
    WriteAll(Root() + "/" + rel, data);
  }
  std::string Zip(const std::vector<ArchiveEntry>& entries) {
    std::string path = config_.Root() + "/made-" + std::to_string(++made_) + ".zip";
    WriteArchive(path, ArchiveFormat::kZip, entries);
    return path;
  }
  // The archive passes unzip -t and Python's zipfile; its entry names in order. Wine has
  // neither: there libarchive reads every entry whole, checking its CRC.
  std::vector<std::string> CheckZip(const std::string& bytes, bool empty = false) {
#ifdef _WIN32
    std::vector<std::string> names;
    // libarchive calls an archive without entries (its end record alone) no archive.
    if (empty && bytes.size() == 22 && bytes.starts_with("PK\x05\x06")) return names;
    ::archive* a = archive_read_new();
    archive_read_support_format_zip_seekable(a);
    EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK)
        << archive_error_string(a);
    ::archive_entry* entry = nullptr;
    int rc = ARCHIVE_OK;
    while ((rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
      const char* name = archive_entry_pathname_utf8(entry);
      names.emplace_back(name != nullptr ? name : "");
      char buf[8192];
      la_ssize_t n = 0;
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0) {
      }
      EXPECT_EQ(n, 0) << names.back() << ": " << archive_error_string(a);
    }
    EXPECT_EQ(rc, ARCHIVE_EOF) << archive_error_string(a);
    archive_read_free(a);
    return names;
#else
    std::string path = config_.Root() + "/check-" + std::to_string(++made_) + ".zip";
    WriteAll(path, bytes);
    auto t = RunCommand({"unzip", "-t", path});
    // unzip calls an archive without entries a warning (1).
    EXPECT_EQ(t.exit_code, empty ? 1 : 0) << t.out << t.err;
    auto py = RunCommand(
        {"python3", "-c",
         "import sys, zipfile\n"
         "z = zipfile.ZipFile(sys.argv[1])\n"
         "assert z.testzip() is None\n"
         "for i in z.infolist():\n"
         "    assert i.compress_type == zipfile.ZIP_DEFLATED, i\n"
         "    assert i.flag_bits & 8, i\n"
         "    assert bool(i.flag_bits & 0x800) == any(ord(c) > 127 for c in i.filename), i\n"
         "    print(i.filename)\n",
         path});
    EXPECT_EQ(py.exit_code, 0) << py.out << py.err;
    std::vector<std::string> names;
    for (const auto& line : base::Split(py.out, '\n')) {
      if (!line.empty()) names.push_back(line);
    }
    return names;
#endif
  }

  kv::testing::ScopedEnv env_;
  FileLimits limits_;
  std::optional<Browser> owner_;
  int made_ = 0;
};

// A request written by hand on its own connection, so that a large body is sent from one small
// buffer and a client can go away half-way.
class RawClient {
  using tcp = boost::asio::ip::tcp;

 public:
  explicit RawClient(int port) {
    boost::system::error_code ec;
    socket_.connect(
        tcp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)),
        ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  bool Send(std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }
  // Headers of a POST with the session cookie; `length` empty sends the body chunked.
  static std::string Head(const std::string& target, const std::string& cookie,
                          std::optional<std::uint64_t> length) {
    return "POST " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + std::string(kSessionCookie) + "=" + cookie +
           "\r\n" +
           (length ? "Content-Length: " + std::to_string(*length) + "\r\n"
                   : std::string("Transfer-Encoding: chunked\r\n")) +
           "\r\n";
  }
  // Status and body of the reply; 0 when none came.
  std::pair<int, std::string> Reply() {
    namespace http = boost::beast::http;
    http::response<http::string_body> resp;
    boost::beast::flat_buffer buf;
    boost::system::error_code ec;
    http::read(socket_, buf, resp, ec);
    if (ec) return {0, ec.message()};
    return {resp.result_int(), resp.body()};
  }
  void Close() { socket_.close(); }

 private:
  boost::asio::io_context ioc_;
  tcp::socket socket_{ioc_};
};

// A chain of `depth` folders named "d" below `top`, each holding a file "f": deeper than any
// path the system's path calls take, so made one level at a time (as a server or the host's
// user could make it).
inline void MakeChain(const std::string& top, int depth) {
  files_fs::create_directories(platform::PathFromUTF8(top));
  auto dir = platform::ConfinedDir::Open(top);
  ASSERT_TRUE(dir) << dir.error().What();
  for (int i = 0; i < depth; ++i) {
    ASSERT_TRUE(dir->MkdirAll("d", platform::kSharedDirMode));
    ASSERT_TRUE(dir->Create("f", platform::kSharedFileMode));
    auto next = dir->Sub("d");
    ASSERT_TRUE(next) << next.error().What();
    dir = std::move(next);
  }
}

// The permission bits of `path` itself (a link is not followed).
inline int ModeOf(const std::string& path) {
  std::error_code ec;
  auto st = files_fs::symlink_status(platform::PathFromUTF8(path), ec);
  return static_cast<int>(st.permissions() & files_fs::perms::mask);
}

inline std::string Chain(int levels, const std::string& name = "d") {
  std::string out;
  for (int i = 0; i < levels; ++i) out += "/" + name;
  return out;
}

}  // namespace kv::webpanel::testing
