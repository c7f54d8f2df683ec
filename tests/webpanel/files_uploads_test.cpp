// The file manager's uploads over a live panel: whole files, large ones streamed to disk, the cap
// and cut-short bodies, the per-account bound on open uploads and the end of a session.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "base/strings.h"
#include "support/archive_writer.h"
#include "support/peak_resident.h"
#include "support/run_binary.h"
#include "support/temp_config.h"
#include "webpanel/detail/files.h"
#include "webpanel/files_fixture.h"

namespace kv::webpanel::testing {
namespace {

using kv::testing::PeakResident;
using kv::testing::PeakResidentGrowthSince;

namespace fs = std::filesystem;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;
using kv::testing::ArchiveEntry;
using kv::testing::ArchiveFormat;
using kv::testing::ReadAll;
using kv::testing::RunCommand;
using kv::testing::WriteAll;
using kv::testing::WriteArchive;

TEST_F(FilesTest, Uploads) {
  auto r = PostRaw(Api("upload") + "?path=/up/&rel=" + Escape("sub/dir/a.txt"), "hello");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["saved"], 1);
  EXPECT_EQ(ReadAll(Root() + "/up/sub/dir/a.txt"), "hello");
  EXPECT_EQ(PostRaw(Api("upload") + "?path=/up&rel=sub/dir/a.txt", "again").status, 200);
  EXPECT_EQ(ReadAll(Root() + "/up/sub/dir/a.txt"), "again");
  // A folder at the name is replaced by the file.
  Put("up/folder/inner.txt", "x");
  EXPECT_EQ(PostRaw(Api("upload") + "?path=/up&rel=folder", "file now").status, 200);
  EXPECT_EQ(ReadAll(Root() + "/up/folder"), "file now");
  EXPECT_EQ(PostRaw(Api("upload") + "?path=/up&rel=%20", "x").Error(), "Missing file name.");
  EXPECT_EQ(PostRaw(Api("upload") + "?path=/&rel=.", "x").Error(), "Invalid path.");

  auto zip = Zip({{.name = "d1/", .type = ArchiveEntry::kDir},
                  {.name = "d2/", .type = ArchiveEntry::kDir},
                  {.name = "d1/a", .data = "a"},
                  {.name = "b", .data = "b"},
                  {.name = "c", .data = "c"}});
  auto z = PostRaw(Api("upload-zip") + "?path=/dropped", ReadAll(zip));
  ASSERT_EQ(z.status, 200) << z.body;
  EXPECT_EQ(z.Json()["saved"], 3);
  EXPECT_TRUE(fs::is_directory(Root() + "/dropped/d2"));
  EXPECT_EQ(ReadAll(Root() + "/dropped/d1/a"), "a");
  auto bad = PostRaw(Api("upload-zip") + "?path=/dropped", "garbage");
  EXPECT_EQ(bad.status, 500);
  EXPECT_TRUE(fs::is_empty(Tmp()));
  EXPECT_FALSE(HasStaging(Root()));
}

TEST_F(FilesTest, ALargeUploadGoesToDiskWithoutBeingHeldInMemory) {
  constexpr std::uint64_t kSize = 512ull << 20;
  const std::string block(1 << 20, '\0');
  std::uint64_t before = PeakResident();
  RawClient c(Port());
  ASSERT_TRUE(
      c.Send(RawClient::Head(Api("upload") + "?path=/big&rel=zeros.bin", owner_->Cookie(), kSize)));
  for (std::uint64_t sent = 0; sent < kSize; sent += block.size()) ASSERT_TRUE(c.Send(block));
  auto [status, body] = c.Reply();
  ASSERT_EQ(status, 200) << body;
  std::uint64_t growth = PeakResidentGrowthSince(before);
  EXPECT_LT(growth, 64ull << 20) << "peak resident memory grew by " << growth;
  EXPECT_EQ(fs::file_size(Root() + "/big/zeros.bin"), kSize);
  fs::remove(Root() + "/big/zeros.bin");
}

TEST_F(FilesTest, AnUploadOverTheCapOrCutShortLeavesNothing) {
  limits_.max_upload_bytes = 1000;
  Restart();
  const std::string zip = ReadAll(Zip({{.name = "a.txt", .data = "a"}}));
  for (const std::string op : {"upload", "upload-zip"}) {
    SCOPED_TRACE(op);
    std::string target = Api(op) + "?path=/dest&rel=f.bin";
    // Declared over the cap, and sent chunked past it: the upload's own over-cap text.
    for (bool chunked : {false, true}) {
      RawClient c(Port());
      std::string data(1001, 'x');
      if (chunked) {
        ASSERT_TRUE(c.Send(RawClient::Head(target, owner_->Cookie(), std::nullopt) + "200\r\n" +
                           data.substr(0, 512) + "\r\n"));
        ASSERT_TRUE(WaitUntil([&] { return HasStaging(Root()); }));
        ASSERT_TRUE(c.Send("1e9\r\n" + data.substr(512) + "\r\n0\r\n\r\n"));
      } else {
        ASSERT_TRUE(c.Send(RawClient::Head(target, owner_->Cookie(), data.size()) + data));
      }
      auto [status, body] = c.Reply();
      EXPECT_EQ(status, 413) << chunked;
      EXPECT_EQ(body, "{\"error\":\"File too large to upload.\"}\n") << chunked;
      EXPECT_TRUE(WaitUntil([&] { return !HasStaging(Root()); })) << chunked;
    }
    // The client goes away half-way: the staged file goes too, and nothing takes its place.
    {
      RawClient c(Port());
      ASSERT_TRUE(c.Send(RawClient::Head(target, owner_->Cookie(), 900) + zip.substr(0, 50)));
      ASSERT_TRUE(WaitUntil([&] { return HasStaging(Root()); }));
      c.Close();
      EXPECT_TRUE(WaitUntil([&] { return !HasStaging(Root()); }));
    }
    // Within the cap it still arrives whole.
    RawClient c(Port());
    ASSERT_TRUE(c.Send(RawClient::Head(target, owner_->Cookie(), std::nullopt) +
                       fmt::format("{:x}\r\n", zip.size()) + zip + "\r\n0\r\n\r\n"));
    auto [status, body] = c.Reply();
    EXPECT_EQ(status, 200) << body;
  }
  EXPECT_EQ(ReadAll(Root() + "/dest/f.bin"), zip);
  EXPECT_EQ(ReadAll(Root() + "/dest/a.txt"), "a");
  EXPECT_FALSE(HasStaging(Root()));
  EXPECT_TRUE(fs::is_empty(Tmp()));
}

TEST_F(FilesTest, AnAccountHoldsOnlyABoundedNumberOfUploadsOpen) {
  auto staged = [&] {
    int n = 0;
    for (const auto& item : Tree(Root())) n += item.find(".kestrova-upload-") != std::string::npos;
    return n;
  };
  auto target = [](const std::string& op, int i) {
    return Api(op) + "?path=/held&rel=f" + std::to_string(i) + ".bin";
  };
  // Slow uploads, each with its first bytes sent and the rest still to come.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < kMaxUploadsPerAccount; ++i) {
    held.push_back(std::make_unique<RawClient>(Port()));
    ASSERT_TRUE(held.back()->Send(
        RawClient::Head(target(i % 2 ? "upload" : "upload-zip", i), owner_->Cookie(), 10) +
        "12345"));
  }
  ASSERT_TRUE(WaitUntil([&] { return staged() == kMaxUploadsPerAccount; }));

  // One more of the account is refused before its body is read, either kind of upload, from
  // another of its sessions as well.
  Browser other = Owner();
  for (const std::string op : {"upload", "upload-zip"}) {
    for (Browser* b : {&*owner_, &other}) {
      RawClient extra(Port());
      ASSERT_TRUE(extra.Send(RawClient::Head(target(op, 99), b->Cookie(), 1 << 30)));
      auto [status, body] = extra.Reply();
      EXPECT_EQ(status, 429) << op;
      EXPECT_EQ(base::ParseJson(body).value()["error"], detail::kTooManyUploads) << op;
    }
  }

  // An upload that finishes gives its slot back, and so does one whose browser goes away.
  ASSERT_TRUE(held[1]->Send("67890"));
  EXPECT_EQ(held[1]->Reply().first, 200);
  held[0]->Close();
  ASSERT_TRUE(WaitUntil([&] { return staged() == kMaxUploadsPerAccount - 2; }));
  for (int i : {60, 61}) {
    RawClient c(Port());
    ASSERT_TRUE(c.Send(RawClient::Head(target("upload", i), other.Cookie(), 2) + "ok"));
    EXPECT_EQ(c.Reply().first, 200) << i;
  }
  EXPECT_EQ(ReadAll(Root() + "/held/f1.bin"), "1234567890");
  held.clear();
  EXPECT_TRUE(WaitUntil([&] { return staged() == 0; }));
}

TEST_F(FilesTest, AnUploadEndsWithItsSessionAndLeavesNothing) {
  // The owner's session is dropped by its account's cap of sessions while its upload arrives.
  RawClient c(Port());
  ASSERT_TRUE(
      c.Send(RawClient::Head(Api("upload") + "?path=/ev&rel=f.bin", owner_->Cookie(), 1000) +
             "first bytes"));
  ASSERT_TRUE(WaitUntil([&] { return HasStaging(Root()); }));
  std::vector<Browser> later;
  for (std::size_t i = 0; i < detail::SessionStore::kMaxPerAccount; ++i) later.push_back(Owner());
  EXPECT_TRUE(WaitUntil([&] { return !HasStaging(Root()); }));
  EXPECT_EQ(c.Reply().first, 0);  // the connection closes without an answer
  EXPECT_FALSE(fs::exists(Root() + "/ev/f.bin"));
}

}  // namespace
}  // namespace kv::webpanel::testing
