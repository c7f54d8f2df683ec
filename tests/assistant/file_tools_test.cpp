#include "assistant/file_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "assistant/patch_store.h"
#include "base/json.h"
#include "base/strings.h"
#include "patch_store_fixture.h"

namespace kv::assistant {
namespace {

namespace fs = std::filesystem;
using testing::PatchStoreFixture;

// The session around the tools: approvals answered from a script and recorded, the editor's
// unsaved files as a set, and the folder check switchable.
class FileToolsTest : public PatchStoreFixture {
 protected:
  void SetUp() override {
    PatchStoreFixture::SetUp();
    session_.server_folder = root_;
    session_.patch_store = [this](std::string_view folder) -> Result<AiFilePatchStore> {
      return newAIFilePatchStore(folder, state_, locks_, {.clock = clock_});
    };
    session_.editor_file_clean = [this](std::string_view path) -> Status {
      if (unsaved_.contains(std::string(path))) {
        return Fail("Save or discard your unsaved changes before AI edits this file.");
      }
      return Ok();
    };
    session_.patch_active = [this](const AiFilePatchStore&) -> Status {
      if (!folder_active_)
        return Fail("The server path changed. Read the file and propose a new patch.");
      return Ok();
    };
    session_.gate = [this](const GateRequest& r) {
      asked_.push_back(r);
      return approve_;
    };
    session_.rejection = [](std::string_view reason) {
      return ToolResult{"rejected", "USER_REJECTED: " + std::string(reason), "Rejected by user"};
    };
  }

  ToolResult Run(std::string_view name, const base::Json& args) {
    auto r = execFileTool(session_, name, ToolArgs::Parse(base::DumpJson(args)));
    EXPECT_TRUE(r.has_value()) << name;
    return r ? *r : ToolResult{};
  }
  // The JSON content of a successful tool result.
  base::Json Content(const ToolResult& r) {
    EXPECT_EQ(r.status, "done") << r.content;
    auto j = base::ParseJson(r.content);
    return j ? *j : base::Json();
  }
  // A proposal made through the tools; its id.
  std::string Propose(const std::string& path, const std::string& old_text,
                      const std::string& new_text) {
    auto r = Run("propose_file_patch", {{"path", path},
                                        {"expected_revision", Revision(path)},
                                        {"old_text", old_text},
                                        {"new_text", new_text}});
    return Content(r).value("id", "");
  }

  FileToolSession session_;
  std::set<std::string> unsaved_;
  bool folder_active_ = true;
  bool approve_ = true;
  std::vector<GateRequest> asked_;
};

TEST_F(FileToolsTest, MissingFileIsReadThenCreatedAfterApproval) {
  auto read = Run("read_file", {{"path", "plugins/x.yml"}});
  EXPECT_EQ(read, ToolDone("# plugins/x.yml\n# Revision: missing\n# File does not exist.",
                           "Read missing file plugins/x.yml"));
  auto proposed = Run("propose_file_patch", {{"path", "plugins/x.yml"},
                                             {"expected_revision", "missing"},
                                             {"old_text", ""},
                                             {"new_text", "a: 1\n"}});
  auto p = Content(proposed);
  EXPECT_EQ(proposed.summary, "Proposed patch: plugins/x.yml");
  EXPECT_TRUE(proposed.content.ends_with("}\n"));
  EXPECT_EQ(p["state"], "proposed");
  EXPECT_EQ(p["diff_truncated"], false);
  EXPECT_FALSE(p.contains("before"));
  EXPECT_FALSE(p.contains("after"));
  EXPECT_TRUE(asked_.empty()) << "a proposal asks nothing";
  EXPECT_FALSE(Exists("plugins/x.yml"));

  auto applied = Run("apply_file_patch", {{"proposal_id", p["id"]}});
  auto result = Content(applied);
  EXPECT_EQ(applied.summary, "Verified patch: plugins/x.yml");
  EXPECT_EQ(result["state"], "applied");
  EXPECT_EQ(result["already_applied"], false);
  EXPECT_EQ(Get("plugins/x.yml"), "a: 1\n");
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].tool, "apply_file_patch");
  EXPECT_EQ(asked_[0].title, "Apply patch to plugins/x.yml?");
  EXPECT_EQ(asked_[0].before, "");
  EXPECT_EQ(asked_[0].after, "a: 1\n");
  EXPECT_EQ(asked_[0].path, "plugins/x.yml");

  // Applying it again asks nothing and writes nothing.
  auto again = Content(Run("apply_file_patch", {{"proposal_id", p["id"]}}));
  EXPECT_EQ(again["already_applied"], true);
  EXPECT_EQ(asked_.size(), 1u);
}

TEST_F(FileToolsTest, RollbackAsksWithTheTextsSwappedThenRepeatsWithoutAsking) {
  Put("server.properties", "motd=a\r\nserver-port=25565\r\n");
  std::string id = Propose("server.properties", "server-port=25565", "server-port=25570");
  ASSERT_EQ(Run("apply_file_patch", {{"proposal_id", id}}).status, "done");
  EXPECT_EQ(Get("server.properties"), "motd=a\r\nserver-port=25570\r\n");

  approve_ = false;
  auto refused = Run("rollback_file_patch", {{"proposal_id", id}});
  EXPECT_EQ(refused,
            (ToolResult{"rejected", "USER_REJECTED: User rejected rollback of server.properties",
                        "Rejected by user"}));
  EXPECT_EQ(asked_.back().title, "Roll back patch to server.properties?");
  EXPECT_EQ(asked_.back().before, "server-port=25570");
  EXPECT_EQ(asked_.back().after, "server-port=25565");

  approve_ = true;
  auto back = Run("rollback_file_patch", {{"proposal_id", id}});
  EXPECT_EQ(back.summary, "Rolled back patch: server.properties");
  EXPECT_EQ(Content(back)["state"], "rolled_back");
  EXPECT_EQ(Get("server.properties"), "motd=a\r\nserver-port=25565\r\n");
  size_t asked = asked_.size();
  auto repeated = Run("rollback_file_patch", {{"proposal_id", id}});
  EXPECT_EQ(Content(repeated)["already_applied"], true);
  EXPECT_EQ(asked_.size(), asked);
}

TEST_F(FileToolsTest, RefusalsBeforeAndAfterApproval) {
  Put("a.txt", "v1\n");
  std::string id = Propose("a.txt", "v1", "v2");
  approve_ = false;
  EXPECT_EQ(
      Run("apply_file_patch", {{"proposal_id", id}}),
      (ToolResult{"rejected", "USER_REJECTED: User rejected patch to a.txt", "Rejected by user"}));
  approve_ = true;
  folder_active_ = false;
  EXPECT_EQ(Run("apply_file_patch", {{"proposal_id", id}}),
            ToolError("The server path changed. Read the file and propose a new patch."));
  folder_active_ = true;
  unsaved_.insert("a.txt");
  EXPECT_EQ(Run("apply_file_patch", {{"proposal_id", id}}).content,
            "ERROR: Save or discard your unsaved changes before AI edits this file.");
  EXPECT_EQ(Run("propose_file_patch", {{"path", "a.txt"}}).summary,
            "Save or discard your unsaved changes before AI edits this file.");
  EXPECT_EQ(Get("a.txt"), "v1\n");

  unsaved_.clear();
  clock_->Advance(std::chrono::minutes(16));
  EXPECT_EQ(Run("apply_file_patch", {{"proposal_id", id}}),
            ToolError("patch proposal expired; read the file and propose it again"));
  EXPECT_EQ(Run("apply_file_patch", {{"proposal_id", "not-an-id"}}),
            ToolError("invalid patch proposal identifier"));
  EXPECT_EQ(Run("apply_file_patch", base::Json::object()),
            ToolError("invalid patch proposal identifier"));
  EXPECT_EQ(Get("a.txt"), "v1\n");
  EXPECT_FALSE(execFileTool(session_, "read_console", {}).has_value());
}

TEST_F(FileToolsTest, LegacyWritesNeedARevision) {
  Put("motd.txt", "old\r\nlines\r\n");
  const std::string legacy =
      "Read the file revision, then use propose_file_patch and apply_file_patch. Legacy writes "
      "without expected_revision are disabled.";
  EXPECT_EQ(Run("write_file", {{"path", "motd.txt"}, {"content", "new"}}), ToolError(legacy));
  EXPECT_EQ(Run("edit_file", {{"path", "motd.txt"}, {"old_string", "old"}}), ToolError(legacy));
  EXPECT_TRUE(asked_.empty());

  auto written = Run("write_file", {{"path", "motd.txt"},
                                    {"expected_revision", Revision("motd.txt")},
                                    {"content", "brand\nnew\n"}});
  EXPECT_EQ(written.status, "done") << written.content;
  EXPECT_EQ(Get("motd.txt"), "brand\r\nnew\r\n");
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].tool, "write_file");
  EXPECT_EQ(asked_[0].before, "old\r\nlines\r\n");

  auto edited = Run("edit_file", {{"path", "motd.txt"},
                                  {"expected_revision", Revision("motd.txt")},
                                  {"old_string", "brand"},
                                  {"new_string", "shiny"}});
  EXPECT_EQ(edited.status, "done") << edited.content;
  EXPECT_EQ(Get("motd.txt"), "shiny\r\nnew\r\n");
  EXPECT_EQ(asked_.back().tool, "edit_file");
}

TEST_F(FileToolsTest, LargeDiffIsCutToFitTheResult) {
  std::string big;
  for (int i = 0; i < 400; ++i) big += "line " + std::to_string(i) + " of a long section\n";
  Put("big.cfg", "start\n" + big.substr(0, 10000) + "end\n");
  auto r = Run("propose_file_patch", {{"path", "big.cfg"},
                                      {"expected_revision", Revision("big.cfg")},
                                      {"old_text", big.substr(0, 10000)},
                                      {"new_text", std::string(10000, 'n')}});
  auto p = Content(r);
  EXPECT_EQ(p["diff_truncated"], true);
  EXPECT_LE(p["diff"].get<std::string>().size(), 4000u);
  EXPECT_LE(r.content.size(), 8000u);
  EXPECT_NE(p["diff"].get<std::string>().find("bytes trimmed"), std::string::npos);

  // A deep path leaves less room: the diff budget halves until the answer fits.
  std::string deep;
  for (int i = 0; i < 15; ++i) deep += std::string(250, static_cast<char>('a' + i)) + "/";
  deep += "f.txt";
  Put(deep, "x\n");
  auto d = Run("propose_file_patch", {{"path", deep},
                                      {"expected_revision", Revision(deep)},
                                      {"old_text", "x"},
                                      {"new_text", std::string(1500, 'y')}});
  auto dp = Content(d);
  EXPECT_EQ(dp["diff_truncated"], true);
  EXPECT_LE(d.content.size(), 8000u);
  EXPECT_LE(dp["diff"].get<std::string>().size(), 2000u);
}

TEST_F(FileToolsTest, EnvFilesAreRefusedButListed) {
  Put(".env", "DISCORD_TOKEN=secret\n");
  Put("bot/.ENV", "DISCORD_TOKEN=secret\n");
  Put("web/.env.local", "KEY=secret\n");
  const ToolResult refused = ToolError(kEnvFileRefusal);
  EXPECT_EQ(Run("read_file", {{"path", ".env"}}), refused);
  EXPECT_EQ(Run("read_file", {{"path", "bot\\.ENV"}}), refused);
  EXPECT_EQ(Run("read_file", {{"path", "web/.env.local"}}), refused);
  EXPECT_EQ(Run("read_file", {{"path", "bot/../.env."}}), refused);
  EXPECT_EQ(Run("propose_file_patch", {{"path", ".env"},
                                       {"expected_revision", Revision(".env")},
                                       {"old_text", "secret"},
                                       {"new_text", "x"}}),
            refused);
  EXPECT_EQ(
      Run("write_file",
          {{"path", "bot/.env"}, {"expected_revision", Revision("bot/.ENV")}, {"content", "x"}}),
      refused);
  EXPECT_EQ(Get(".env"), "DISCORD_TOKEN=secret\n");
  EXPECT_NE(Run("list_files", {{"path", "."}}).content.find(".env  (21 bytes)"), std::string::npos);
  EXPECT_EQ(Run("read_file", {{"path", "environment.txt"}}).status, "done");
  EXPECT_FALSE(envFileRefusal("my.env"));
  EXPECT_FALSE(envFileRefusal(".envrc"));
}

TEST_F(FileToolsTest, NoToolReachesOutsideTheServerFolder) {
  fs::create_directories(outside_ + "/etc");
  kv::testing::WriteAll(outside_ + "/etc/passwd", "secret\n");
  std::vector<std::string> paths = {"..", "../outside/etc/passwd", "a/../../outside",
                                    // A browser on Windows sends `\` as often as `/`.
                                    "..\\outside\\etc\\passwd", "a\\..\\..\\outside"};
  if (kv::testing::CanMakeSymlinks()) {
    fs::create_directory_symlink(outside_ + "/etc", Path("etc-link"));
    fs::create_symlink(outside_ + "/etc/passwd", Path("passwd-link"));
    paths.insert(paths.end(), {"etc-link", "etc-link/passwd", "passwd-link"});
  }
  const ToolResult escapes = ToolError("path escapes the server sandbox");
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Run("read_file", {{"path", path}}), escapes);
    EXPECT_EQ(Run("list_files", {{"path", path}}), escapes);
    auto p = Run("propose_file_patch",
                 {{"path", path}, {"expected_revision", "missing"}, {"new_text", "x"}});
    EXPECT_EQ(p.status, "error");
  }
  EXPECT_EQ(kv::testing::ReadAll(outside_ + "/etc/passwd"), "secret\n");
  EXPECT_EQ(fs::directory_iterator(outside_ + "/etc")->path().filename(), "passwd");
}

TEST_F(FileToolsTest, LeadingSeparatorsAreDroppedForReadingOnly) {
  Put("sub/a.txt", "hello\n");
  EXPECT_EQ(Run("read_file", {{"path", "/sub/a.txt"}}).status, "done");
  EXPECT_EQ(Run("read_file", {{"path", "\\sub\\a.txt"}}).status, "done");
  EXPECT_EQ(Run("list_files", {{"path", "/sub"}}).content, "# /sub\na.txt  (6 bytes)\n");
  EXPECT_EQ(Run("propose_file_patch", {{"path", "/sub/a.txt"},
                                       {"expected_revision", Revision("sub/a.txt")},
                                       {"old_text", "hello"},
                                       {"new_text", "bye"}}),
            ToolError("patch path must be relative to the server root"));
}

TEST_F(FileToolsTest, ListingNamesFoldersFirstAndCapsAt400) {
  for (int i = 0; i < 30; ++i) fs::create_directories(Path("many/dir" + std::to_string(100 + i)));
  for (int i = 0; i < 420; ++i) Put("many/file" + std::to_string(1000 + i), "xy");
  auto r = Run("list_files", {{"path", "many"}});
  EXPECT_EQ(r.summary, "Listed many");
  auto lines = base::Split(r.content, '\n');
  ASSERT_EQ(lines.size(), 1u + 400u + 1u + 1u);  // header, entries, note, empty end
  EXPECT_EQ(lines[0], "# many");
  EXPECT_EQ(lines[1], "dir100/");
  EXPECT_EQ(lines[30], "dir129/");
  EXPECT_EQ(lines[31], "file1000  (2 bytes)");
  EXPECT_EQ(lines[400], "file1369  (2 bytes)");
  EXPECT_EQ(lines[401],
            "… 50 more entries not shown (listing capped at 400). List a sub-folder to narrow it "
            "down.");
  EXPECT_EQ(Run("list_files", {{"path", "nope"}}), ToolError("Directory does not exist: nope"));
  EXPECT_EQ(Run("list_files", {{"path", "many/file1000"}}),
            ToolError("Directory does not exist: many/file1000"));
  EXPECT_EQ(Run("list_files", base::Json::object()).summary, "Listed .");
}

}  // namespace
}  // namespace kv::assistant
