// The file editor: which files it opens, the language it names, find and replace in characters,
// the dirty flag across a save, line ends and permission bits kept, and leaving it.
#include "tui/server/editor.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>  // mkfifo
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_modes.h"
#include "server_fixture.h"

namespace kv::tui {
namespace {

namespace fs = std::filesystem;
using testing::Plain;

class EditorTest : public testing::ServerScreenTest {
 protected:
  void SetUp() override {
    ServerScreenTest::SetUp();
    root_ = config_.Root() + "/srv/edit";
    fs::create_directories(root_ + "/config");
  }
  std::string File(const std::string& name, const std::string& bytes) {
    std::string path = root_ + "/" + name;
    kv::testing::WriteAll(path, bytes);
    return path;
  }
  // An editor on `path`, its file read.
  std::shared_ptr<FileEditorScene> Open(const std::string& path, int width = 100, int height = 30) {
    auto ed =
        newFileEditorScene(Svc(), NewStyles(), width, height, Game(7, "minecraft", root_), path);
    (void)ed->Update(testing::Yield(ed->Init()));
    return ed;
  }
  static Cmd Press(FileEditorScene& ed, const std::string& key) {
    const bool printable = key.size() == 1 || static_cast<unsigned char>(key[0]) >= 0x80;
    return ed.Update(KeyMsg{.key = key, .text = printable});
  }
  static void Type(FileEditorScene& ed, const std::string& text) {
    for (char c : text) (void)ed.Update(KeyMsg{.key = std::string(1, c), .text = true});
  }
  // Ctrl+S and the save's result handed back.
  static void Save(FileEditorScene& ed) { (void)ed.Update(testing::Yield(Press(ed, "ctrl+s"))); }
  static std::pair<int, int> Cursor(const FileEditorScene& ed) {
    return {ed.Editor().Row(), ed.Editor().Column()};
  }

  std::string root_;
};

TEST_F(EditorTest, RefusesFoldersLargeBinaryAndSpecialFiles) {
  const std::string big = File("big.log", std::string(3 * 1024 * 1024, 'x'));
  const std::string binary = File("level.dat", std::string("ab\0cd", 5));
  const std::string plain = File("README", "no extension, no zero byte");
  const std::string listed = File("ops.json", std::string("{\0}", 3));  // listed: not read
  struct Case {
    std::string path;
    bool ok;
    std::string reason;
    bool reason_begins = false;  // the reason begins with `reason`, the rest is the system's
  };
  std::vector<Case> cases = {
      {root_ + "/config", false, "Select a file to edit."},
      {big, false, "File is too large to edit in the CLI (max 2.0 MB)."},
      {binary, false, "This looks like a binary file. Use 'o' to open it with the OS."},
      {plain, true, ""},
      {listed, true, ""},
  };
#ifdef _WIN32
  // Names that open a device or a stream instead of a file.
  for (const char* name : {"CON", "nul.txt", "COM1.log", "README:hidden"}) {
    cases.push_back({root_ + "/" + name, false, "open failed: ", true});
  }
#else
  const std::string fifo = root_ + "/pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  cases.push_back({fifo, false, "open failed: not a regular file"});
#endif
  for (const auto& c : cases) {
    auto [ok, reason] = isEditableFile(*Svc(), root_, c.path);
    EXPECT_EQ(ok, c.ok) << c.path;
    if (c.reason_begins) {
      EXPECT_TRUE(reason.starts_with(c.reason)) << c.path << ": " << reason;
    } else {
      EXPECT_EQ(reason, c.reason) << c.path;
    }
  }
  auto [ok, reason] = isEditableFile(*Svc(), root_, root_ + "/missing.txt");
  EXPECT_FALSE(ok);
  EXPECT_TRUE(reason.starts_with("open failed: ")) << reason;
}

TEST(EditorLanguage, ByExtensionThenByContent) {
  const struct {
    std::string path, content, lang;
  } cases[] = {
      {"server.properties", "", "config"},
      {"a/B.YML", "", "yaml"},
      {"dir.v2\\run.PS1", "", "script"},
      {"x.tsx", "", "javascript"},
      {"ops.json5", "", "json"},
      {"data", "  \n [1, 2]", "json"},
      {"page", "<!doctype html><p>", "html"},
      {"page", "<!DOCTYPE html>", "text"},  // the declaration counts in lower case only
      {"page", "<!DOCTYPE html>\na,b", "csv"},
      {"feed", "<?xml version", "html"},
      {"list", "a,b\nc,d", "csv"},
      {"list", "a,b", "text"},
      {"notes", "", "text"},
      {"archive.tar.gz", "{", "json"},
  };
  for (const auto& c : cases) EXPECT_EQ(detectLanguage(c.path, c.content), c.lang) << c.path;
}

TEST(EditorMatches, NonOverlappingAndCountedInCharacters) {
  EXPECT_EQ(findAllMatches("aaaa", "aa"), (std::vector<EditorMatch>{{0, 0}, {0, 2}}));
  EXPECT_EQ(findAllMatches("x\nçäx x", "x"), (std::vector<EditorMatch>{{0, 0}, {1, 2}, {1, 4}}));
  EXPECT_TRUE(findAllMatches("abc", "").empty());
  EXPECT_TRUE(findAllMatches("", "a").empty());
  EXPECT_EQ(findAllMatches("a\n\nab", "a"), (std::vector<EditorMatch>{{0, 0}, {2, 0}}));
}

TEST_F(EditorTest, FindWrapsBothWaysAndReportsLineAndColumn) {
  std::vector<std::string> lines(10, "....");
  lines[1] = "....MOTD";
  lines[8] = "MOTD";
  std::string text;
  for (auto& l : lines) text += l + "\n";
  auto ed = Open(File("server.properties", text));
  (void)Press(*ed, "ctrl+f");
  EXPECT_EQ(ed->Mode(), "find");
  Type(*ed, "MOTD");
  (void)Press(*ed, "enter");
  EXPECT_EQ(ed->Mode(), "");
  EXPECT_EQ(ed->Status(), "Match 1/2 at line 2, col 5.");
  EXPECT_FALSE(ed->StatusErr());
  EXPECT_EQ(Cursor(*ed), (std::pair{1, 4}));
  (void)Press(*ed, "f3");
  EXPECT_EQ(Cursor(*ed), (std::pair{8, 0}));
  EXPECT_EQ(ed->Status(), "Match 2/2 at line 9, col 1.");
  (void)Press(*ed, "ctrl+n");  // wraps to the first
  EXPECT_EQ(Cursor(*ed), (std::pair{1, 4}));
  (void)Press(*ed, "shift+f3");  // and back to the last
  EXPECT_EQ(Cursor(*ed), (std::pair{8, 0}));
  EXPECT_FALSE(ed->Dirty());

  // The prompt opens with the last search; a search with no hit and an empty one are errors.
  (void)Press(*ed, "ctrl+f");
  for (int i = 0; i < 4; ++i) (void)Press(*ed, "backspace");
  Type(*ed, "nothing");
  (void)Press(*ed, "enter");
  EXPECT_EQ(ed->Status(), "No matches for nothing");
  EXPECT_TRUE(ed->StatusErr());
  (void)Press(*ed, "ctrl+f");
  for (int i = 0; i < 7; ++i) (void)Press(*ed, "backspace");
  Type(*ed, "  ");
  (void)Press(*ed, "enter");
  EXPECT_EQ(ed->Status(), "Find text is empty.");
  // Esc closes the prompt and nothing else.
  (void)Press(*ed, "ctrl+f");
  Type(*ed, "q");
  (void)Press(*ed, "esc");
  EXPECT_EQ(ed->Mode(), "");
  EXPECT_EQ(ed->Editor().Value(), text);
}

TEST_F(EditorTest, CursorLandsOnMatchAfterWideAndAccentedLetters) {
  auto ed = Open(File("motd.txt", "first\nçä 世界 port=1\n"));
  (void)Press(*ed, "ctrl+f");
  Type(*ed, "port");
  (void)Press(*ed, "enter");
  EXPECT_EQ(ed->Status(), "Match 1/1 at line 2, col 7.");
  EXPECT_EQ(Cursor(*ed), (std::pair{1, 6}));
  // Typing there lands in front of the match.
  Type(*ed, "#");
  EXPECT_EQ(ed->Editor().Value(), "first\nçä 世界 #port=1\n");
}

TEST_F(EditorTest, ReplaceAllThenReplaceWithLastSearch) {
  auto ed = Open(File("ops.txt", "x a x\nxx\n"));
  (void)Press(*ed, "ctrl+h");
  EXPECT_EQ(ed->Mode(), "replace");
  Type(*ed, " x | y ");
  (void)Press(*ed, "enter");
  EXPECT_EQ(ed->Editor().Value(), "y a y\nyy\n");
  EXPECT_EQ(ed->Status(), "Replaced 4 occurrence(s).");
  EXPECT_TRUE(ed->Dirty());
  // The prompt now starts with "x | "; a text without a bar replaces the last search whole.
  (void)ed->Update(testing::Yield(Press(*ed, "ctrl+s")));
  (void)Press(*ed, "ctrl+h");
  for (int i = 0; i < 4; ++i) (void)Press(*ed, "backspace");
  Type(*ed, "z");
  (void)Press(*ed, "enter");
  EXPECT_EQ(ed->Status(), "No matches for x");
  EXPECT_TRUE(ed->StatusErr());
  EXPECT_FALSE(ed->Dirty());

  (void)Press(*ed, "ctrl+f");
  for (int i = 0; i < 4; ++i) (void)Press(*ed, "backspace");
  Type(*ed, "y");
  (void)Press(*ed, "enter");
  (void)Press(*ed, "ctrl+h");
  for (int i = 0; i < 4; ++i) (void)Press(*ed, "backspace");
  Type(*ed, " w ");
  (void)Press(*ed, "enter");
  EXPECT_EQ(ed->Editor().Value(), " w  a  w \n w  w \n");  // untrimmed without a bar

  ed = Open(File("ops2.txt", "abc"));
  (void)Press(*ed, "ctrl+h");
  Type(*ed, " | q");
  (void)Press(*ed, "enter");
  EXPECT_EQ(ed->Status(), "Replace needs: find | replace");
  EXPECT_EQ(ed->Editor().Value(), "abc");
}

TEST_F(EditorTest, EscWarnsOnceThenLeavesToTheFilesFolder) {
  const std::string path = File("config/paper.yml", "a: 1\n");
  auto ed = Open(path);
  Type(*ed, "b");
  EXPECT_TRUE(ed->Dirty());
  EXPECT_FALSE(Press(*ed, "esc"));
  EXPECT_EQ(ed->Status(), "Unsaved changes. Press Esc again to discard, or Ctrl-S to save.");
  EXPECT_TRUE(ed->StatusErr());
  Type(*ed, "c");  // an edit disarms it and clears the warning
  EXPECT_EQ(ed->Status(), "");
  EXPECT_FALSE(Press(*ed, "esc"));
  auto back = testing::SwitchedTo<ServerScene>(Press(*ed, "esc"));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->State().section, kSectionFiles);
  EXPECT_EQ(back->State().file_cwd, root_ + "/config");
  EXPECT_EQ(kv::testing::ReadAll(path), "a: 1\n");  // dropped, never written
  // The new screen lists that folder.
  screens_.push_back(back);
  (void)back->Update(WindowSizeMsg{.width = 100, .height = 30});
  for (auto& c : testing::Flatten(back->Init())) {
    Msg m = c.Run();
    if (m.Is<ServerFilesMsg>()) (void)back->Update(m);
    if (m.Is<ServerFilesMsg>()) break;
  }
  ASSERT_EQ(back->State().file_entries.size(), 1u);
  EXPECT_EQ(back->State().file_entries[0].name, "paper.yml");

  // Without changes one Esc leaves.
  auto clean = Open(path);
  EXPECT_NE(testing::SwitchedTo<ServerScene>(Press(*clean, "esc")), nullptr);
}

TEST_F(EditorTest, SaveKeepsLineEndsModeAndLaterEditsStayDirty) {
  const std::string path = File("server.properties", "motd=A\r\nport=1\r\n");
  if (kv::testing::kFileModes) {
    ASSERT_TRUE(kv::platform::SetMode(path, 0640));
  }
  auto ed = Open(path);
  EXPECT_EQ(ed->Editor().Value(), "motd=A\nport=1\n");
  EXPECT_EQ(ed->Lang(), "config");
  (void)Press(*ed, "end");
  Type(*ed, "B");
  Cmd save = Press(*ed, "ctrl+s");
  Type(*ed, "C");  // made while the save runs: not in the file
  (void)ed->Update(testing::Yield(save));
  EXPECT_EQ(ed->Status(), "Saved.");
  EXPECT_TRUE(ed->Dirty());
  EXPECT_EQ(kv::testing::ReadAll(path), "motd=AB\r\nport=1\r\n");
  if (kv::testing::kFileModes) {
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, fs::perms(0640));
  }
  Save(*ed);
  EXPECT_FALSE(ed->Dirty());
  EXPECT_EQ(kv::testing::ReadAll(path), "motd=ABC\r\nport=1\r\n");
  // Nothing of the temporary file stays behind.
  int files = 0;
  for (auto& e : fs::directory_iterator(root_)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);
}

TEST_F(EditorTest, TabsControlsAndForeignBytesSurviveASave) {
  const std::string bytes = "a\tb\x01\n\xe9t\xe9\rx\n";  // Latin-1 letters and a lone CR
  const std::string path = File("legacy.cfg", bytes);
  auto ed = Open(path);
  Type(*ed, "z");
  Save(*ed);
  EXPECT_EQ(kv::testing::ReadAll(path), "z" + bytes);
  // The view shows them without sending them to the terminal.
  const std::string view = Plain(ed->View());
  EXPECT_NE(view.find("za    b·"), std::string::npos) << view;
  EXPECT_NE(view.find("�t�·x"), std::string::npos) << view;
}

// Every shape of line end comes back byte for byte around an edit: CR LF is taken apart only
// where every line has it, so a save never adds or drops a CR.
TEST_F(EditorTest, LineEndsComeBackAsTheFileHadThem) {
  const struct {
    std::string name, bytes, shown;
  } cases[] = {
      {"crlf.txt", "a\r\nb\r\n", "a\nb\n"},
      {"lf.txt", "a\nb\n", "a\nb\n"},
      {"crlf-then-lf.txt", "a\r\nb\n", "a\r\nb\n"},
      {"lf-then-crlf.txt", "a\nb\r\n", "a\nb\r\n"},
      {"crlf-unended.txt", "a\r\nb", "a\nb"},
      {"one-line.txt", "a", "a"},
      {"empty.txt", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = File(c.name, c.bytes);
    auto ed = Open(path);
    EXPECT_EQ(ed->Editor().Value(), c.shown);
    Type(*ed, "z");
    Save(*ed);
    EXPECT_EQ(ed->Status(), "Saved.");
    EXPECT_EQ(kv::testing::ReadAll(path), "z" + c.bytes);
  }
  // Lines typed or pasted into a CR LF file get CR LF too; a terminal pastes line breaks as CR.
  const std::string path = File("added.properties", "a=1\r\n");
  auto ed = Open(path);
  (void)Press(*ed, "end");
  (void)Press(*ed, "enter");
  Type(*ed, "b=2");
  (void)Press(*ed, "enter");
  (void)ed->Update(PasteMsg{.text = "c=3\rd=4\r\ne=5"});
  EXPECT_EQ(ed->Editor().LineCount(), 6);  // the empty line after the last line end too
  Save(*ed);
  EXPECT_EQ(kv::testing::ReadAll(path), "a=1\r\nb=2\r\nc=3\r\nd=4\r\ne=5\r\n");
}

// The file is read and written beneath the server folder: a link on the way, in the file's place
// or put there after opening leads nowhere, and what lies outside stays untouched.
TEST_F(EditorTest, NothingOutsideTheServerFolderIsReadOrWritten) {
  const std::string outside = config_.Root() + "/outside";
  fs::create_directories(outside);
  const std::string secret = outside + "/secret.txt";
  kv::testing::WriteAll(secret, "secret");
  std::vector<std::string> paths = {secret, root_ + "/../../outside/secret.txt"};
#ifdef _WIN32
  paths.push_back(root_ + "\\..\\..\\outside\\secret.txt");
  paths.push_back(root_ + "/..\\../outside/secret.txt");
#endif
  const bool links = kv::testing::CanMakeSymlinks();
  if (links) {
    fs::create_directory_symlink(outside, root_ + "/linked");
    fs::create_symlink(secret, root_ + "/motd.txt");
    paths.push_back(root_ + "/linked/secret.txt");
    paths.push_back(root_ + "/motd.txt");
  }
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    auto [ok, reason] = isEditableFile(*Svc(), root_, path);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(reason.starts_with("open failed: ")) << reason;
    auto ed = Open(path);
    EXPECT_TRUE(ed->Status().starts_with("open failed: ")) << ed->Status();
    EXPECT_EQ(ed->Editor().Value(), "");
    Type(*ed, "x");
    Save(*ed);
    EXPECT_TRUE(ed->Status().starts_with("save failed: ")) << ed->Status();
    EXPECT_TRUE(ed->Dirty());
  }
  EXPECT_EQ(kv::testing::ReadAll(secret), "secret");
  if (!links) GTEST_SKIP() << "the rest plants symbolic links, which this system cannot make";
  // A file swapped for a link while it is open.
  const std::string real = File("ops.txt", "a");
  auto ed = Open(real);
  fs::remove(real);
  fs::create_symlink(secret, real);
  Type(*ed, "x");
  Save(*ed);
  EXPECT_TRUE(ed->Status().starts_with("save failed: ")) << ed->Status();
  EXPECT_TRUE(fs::is_symlink(real));
  EXPECT_EQ(kv::testing::ReadAll(secret), "secret");
}

TEST_F(EditorTest, SaveOfADeletedFileFailsAndDoesNotCreateIt) {
  const std::string path = File("whitelist.json", "[]");
  auto ed = Open(path);
  Type(*ed, "x");
  fs::remove(path);
  Save(*ed);
  EXPECT_TRUE(ed->Status().starts_with("save failed: ")) << ed->Status();
  EXPECT_TRUE(ed->StatusErr());
  EXPECT_TRUE(ed->Dirty());
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(EditorTest, UnreadableFileOpensEmptyWithTheReason) {
  auto ed = Open(root_ + "/gone.txt");
  EXPECT_TRUE(ed->Status().starts_with("open failed: ")) << ed->Status();
  EXPECT_TRUE(ed->StatusErr());
  EXPECT_EQ(ed->Editor().Value(), "");
}

TEST_F(EditorTest, ViewShowsHeaderLineNumbersAndPosition) {
  auto ed = newFileEditorScene(Svc(), NewStyles(), 80, 24, Game(7, "minecraft", root_),
                               File("eula.txt", "eula=false\nsecond\n"),
                               api::User{.email = "ops@example.com"});
  (void)ed->Update(testing::Yield(ed->Init()));
  std::string view = Plain(ed->View());
  EXPECT_NE(view.find("ops@example.com"), std::string::npos) << view;
  EXPECT_NE(view.find("eula.txt   saved   text"), std::string::npos) << view;
  EXPECT_NE(view.find(root_ + "/eula.txt"), std::string::npos);
  EXPECT_NE(view.find("  1 eula=false"), std::string::npos) << view;
  EXPECT_NE(view.find("  2 second"), std::string::npos);
  EXPECT_NE(view.find("Ln 1/3   Col 1   18 chars"), std::string::npos) << view;
  EXPECT_NE(view.find("Servers / Survival / Files / eula.txt"), std::string::npos) << view;
  Type(*ed, "x");
  (void)Press(*ed, "ctrl+f");
  view = Plain(ed->View());
  EXPECT_NE(view.find("eula.txt   ● modified   text"), std::string::npos) << view;
  EXPECT_NE(view.find("Find text"), std::string::npos);
}

TEST(EditorTextArea, SoftWrapKeepsTheCursorInViewAndCountsItsRowColumn) {
  TextArea ta;
  ta.width = 10;  // 4 cells of line numbers, 6 of text
  ta.height = 3;
  ta.line_numbers = true;
  ta.soft_wrap = true;
  (void)ta.Focus();
  ta.SetValue("abcdefghij\nk");
  ta.SetCursor(0, 8);
  EXPECT_EQ(ta.DisplayColumn(), 2);
  EXPECT_EQ(Plain(ta.View()), "  1 abcdef\n    ghij\n  2 k");
  ta.SetCursor(1, 1);
  (void)ta.Update(KeyMsg{.key = "enter"});
  (void)ta.Update(KeyMsg{.key = "enter"});
  // Three more rows below: the view follows the cursor to the last line.
  EXPECT_EQ(Plain(ta.View()), "  2 k\n  3\n  4");
  ta.SetCursor(0, 0);
  EXPECT_EQ(Plain(ta.View()), "  1 abcdef\n    ghij\n  2 k");
  const auto rev = ta.Revision();
  (void)ta.Update(KeyMsg{.key = "left"});
  (void)ta.Update(KeyMsg{.key = "backspace"});  // nothing before the start
  EXPECT_EQ(ta.Revision(), rev);
}

}  // namespace
}  // namespace kv::tui
