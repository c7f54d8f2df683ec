// The file editor: one text file of a server's folder edited inside the terminal, with line
// numbers, a dirty marker, save, find (next and previous) and replace-all. Leaving it goes back
// to the server screen's file browser, in the folder of the file. The file is read and written
// by background commands; Update and View never touch the disk. Called on the event loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "tui/app.h"
#include "tui/styles.h"
#include "tui/widgets/text_area.h"
#include "tui/widgets/text_input.h"

namespace kv::tui {

// The largest file the editor opens.
inline constexpr std::int64_t kEditorMaxBytes = 2 * 1024 * 1024;

// Whether the file at `path` inside the server folder `folder` may be opened in the editor, and
// why not (translated). Looks beneath the folder only, never through a link; may read the whole
// file.
std::pair<bool, std::string> isEditableFile(const Services& svc, const std::string& folder,
                                            const std::string& path);
// The language named in the editor's header, by extension and then by content.
std::string detectLanguage(std::string_view path, std::string_view content);

// One occurrence: its line and the column of its first character, both 0-based, the column
// counted in characters.
struct EditorMatch {
  int line = 0;
  int col = 0;
  bool operator==(const EditorMatch&) const = default;
};
// The non-overlapping, case-sensitive occurrences of `search` in every line of `text`.
std::vector<EditorMatch> findAllMatches(std::string_view text, std::string_view search);

// The file as read for the editor: its text, and whether every line of it ended with CR LF (the
// text then has "\n" line ends; a file with mixed line ends keeps its CRs in the text).
struct EditorLoadedMsg {
  const void* owner = nullptr;
  std::string text;
  bool crlf = false;
  std::optional<Error> err;
};
// A save has ended; `revision` is the text's revision it wrote.
struct EditorSavedMsg {
  const void* owner = nullptr;
  std::uint64_t revision = 0;
  std::optional<Error> err;
};

// Reads the file at `path` inside the server folder `folder` for the editor, beneath the folder.
EditorLoadedMsg readEditorFile(const std::string& folder, const std::string& path);
// Writes `text` over the existing regular file `path` inside `folder` through a temporary file
// beside it, with the file's permission bits, never through a link; a file that is gone (or is
// no longer a regular file) is not created again. With `crlf` every line ends with CR LF.
Status writeEditorFile(const ShellServices& svc, const std::string& folder, const std::string& path,
                       std::string_view text, bool crlf);

// The way back from the editor, made when it is left: the server's screen at the editor's size,
// showing `folder`.
using EditorBack = std::function<ScenePtr(int width, int height, const std::string& folder)>;

class FileEditorScene : public Scene {
 public:
  // `user` is shown in the frame's header.
  FileEditorScene(ShellServices shell, EditorBack back, Styles styles, int width, int height,
                  api::Server server, std::string path, std::optional<api::User> user = {});

  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  std::string View() override;

  const TextArea& Editor() const { return editor_; }
  const std::string& Status() const { return status_; }
  bool StatusErr() const { return is_err_; }
  bool Dirty() const { return dirty_; }
  bool Loaded() const { return loaded_; }
  const std::string& Mode() const { return mode_; }
  const std::string& Lang() const { return lang_; }
  int Match() const { return match_; }

 private:
  Cmd onKey(const KeyMsg& k, const Msg& msg);
  Cmd save();
  Cmd back();
  void resize();
  Cmd beginPrompt(const std::string& mode);
  Cmd updatePrompt(const KeyMsg& k, const Msg& msg);
  void closePrompt();
  void findNext(int direction);
  void replace(const std::string& text);
  void gotoPosition(int line, int col);
  void setStatus(std::string text, bool err);
  int frameWidth() const;

  ShellServices shell_;
  EditorBack back_;
  Styles styles_;
  api::Server server_;
  std::optional<api::User> user_;
  std::string path_;
  int width_ = 0;
  int height_ = 0;
  TextArea editor_;
  TextInput prompt_;
  std::string status_;
  bool is_err_ = false;
  bool dirty_ = false;
  bool confirm_exit_ = false;
  std::string lang_;
  std::string mode_;
  std::string find_;
  int match_ = -1;
  bool loaded_ = false;
  bool crlf_ = false;
};

// An editor whose way back is the server's screen over `svc`.
std::shared_ptr<FileEditorScene> newFileEditorScene(std::shared_ptr<const Services> svc,
                                                    const Styles& styles, int width, int height,
                                                    const api::Server& server,
                                                    const std::string& path,
                                                    const std::optional<api::User>& user = {});

}  // namespace kv::tui
