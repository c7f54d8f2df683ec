#include "tui/server/editor.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "base/strings.h"
#include "platform/folder_file.h"
#include "platform/paths.h"
#include "tui/server/format.h"
#include "tui/server/scene.h"
#include "tui/shell.h"
#include "tui/style/safe.h"
#include "tui/style/text.h"
#include "tui/widgets/chars.h"

namespace kv::tui {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 34> kEditableExtensions = {
    ".js",   ".md",   ".py",   ".sh",   ".ts",    ".bat",       ".cfg",       ".cmd",  ".env",
    ".ini",  ".log",  ".ops",  ".php",  ".xml",   ".yml",       ".css",       ".csv",  ".htm",
    ".jsx",  ".lua",  ".ps1",  ".sql",  ".tsv",   ".tsx",       ".txt",       ".conf", ".html",
    ".json", ".list", ".toml", ".yaml", ".json5", ".whitelist", ".properties"};

// The lower-cased extension: from the last "." after the last "/" or "\", "" when none.
std::string extensionOf(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::ToLower(base.substr(dot));
}

std::string baseName(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string folderOf(const std::string& path) {
  return platform::PathFromUTF8(path).parent_path().string();
}

// Characters of `bytes` as the text area counts them.
int charCount(std::string_view bytes) { return static_cast<int>(detail::FileChars(bytes).size()); }

}  // namespace

std::pair<bool, std::string> isEditableFile(const Services& svc, const std::string& folder,
                                            const std::string& path) {
  auto openFailed = [&](const std::string& why) {
    return std::pair<bool, std::string>{false,
                                        svc.Format("open failed: {value1}", {{"value1", why}})};
  };
  auto info = platform::StatInFolder(folder, path);
  if (!info) return openFailed(info.error().What());
  if (info->type == platform::FileType::kDir) return {false, svc.Text("Select a file to edit.")};
  // A link could lead out of the server folder; a pipe or a device would never finish reading.
  if (info->type != platform::FileType::kFile) return openFailed(svc.Text("not a regular file"));
  if (info->size > static_cast<std::uint64_t>(kEditorMaxBytes)) {
    return {false, svc.Format("File is too large to edit in the CLI (max {size}).",
                              {{"size", humanSize(kEditorMaxBytes)}})};
  }
  const std::string ext = extensionOf(path);
  if (std::find(kEditableExtensions.begin(), kEditableExtensions.end(), ext) !=
      kEditableExtensions.end()) {
    return {true, ""};
  }
  auto bytes = platform::ReadInFolder(folder, path, kEditorMaxBytes);
  if (!bytes) return openFailed(bytes.error().What());
  if (bytes->find('\0') != std::string::npos) {
    return {false, svc.Text("This looks like a binary file. Use 'o' to open it with the OS.")};
  }
  return {true, ""};
}

std::string detectLanguage(std::string_view path, std::string_view content) {
  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {".py", "python"},         {".sh", "shell"},      {".bash", "shell"},
      {".js", "javascript"},     {".ts", "javascript"}, {".jsx", "javascript"},
      {".tsx", "javascript"},    {".md", "markdown"},   {".xml", "html"},
      {".htm", "html"},          {".html", "html"},     {".yml", "yaml"},
      {".yaml", "yaml"},         {".sql", "sql"},       {".tsv", "tsv"},
      {".csv", "csv"},           {".lua", "lua"},       {".php", "php"},
      {".ps1", "script"},        {".bat", "script"},    {".cmd", "script"},
      {".css", "css"},           {".env", "config"},    {".ini", "config"},
      {".cfg", "config"},        {".conf", "config"},   {".toml", "config"},
      {".properties", "config"}, {".json", "json"},     {".json5", "json"}};
  const std::string ext = extensionOf(path);
  for (const auto& [e, lang] : kByExtension) {
    if (e == ext) return std::string(lang);
  }
  const std::string_view t = base::TrimSpace(content);
  if (!t.empty() && (t.front() == '{' || t.front() == '[')) return "json";
  if (t.starts_with("<!doctype") || t.starts_with("<html") || t.starts_with("<?xml")) {
    return "html";
  }
  if (t.find(',') != std::string_view::npos && t.find('\n') != std::string_view::npos) {
    return "csv";
  }
  return "text";
}

std::vector<EditorMatch> findAllMatches(std::string_view text, std::string_view search) {
  std::vector<EditorMatch> out;
  if (search.empty()) return out;
  int line = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view l = text.substr(start, end - start);
    for (size_t at = l.find(search); at != std::string_view::npos;
         at = l.find(search, at + search.size())) {
      out.push_back({.line = line, .col = charCount(l.substr(0, at))});
    }
    ++line;
    start = end + 1;
  }
  return out;
}

EditorLoadedMsg readEditorFile(const std::string& folder, const std::string& path) {
  EditorLoadedMsg out;
  auto bytes = platform::ReadInFolder(folder, path, kEditorMaxBytes);
  if (!bytes) {
    out.err = bytes.error();
    return out;
  }
  // CR LF is taken apart only where every line ends with it, so that the save can put it back
  // on every line; a file with mixed line ends keeps its bytes as they are.
  size_t lf = 0;
  size_t crlf = 0;
  for (size_t i = bytes->find('\n'); i != std::string::npos; i = bytes->find('\n', i + 1)) {
    ++lf;
    if (i > 0 && (*bytes)[i - 1] == '\r') ++crlf;
  }
  out.crlf = lf > 0 && crlf == lf;
  if (!out.crlf) {
    out.text = std::move(*bytes);
    return out;
  }
  std::string text;
  text.reserve(bytes->size());
  for (size_t i = 0; i < bytes->size(); ++i) {
    if ((*bytes)[i] == '\r' && i + 1 < bytes->size() && (*bytes)[i + 1] == '\n') continue;
    text += (*bytes)[i];
  }
  out.text = std::move(text);
  return out;
}

Status writeEditorFile(const ShellServices& svc, const std::string& folder, const std::string& path,
                       std::string_view text, bool crlf) {
  // Not followed: a file that became a link meanwhile is not written through, and one deleted
  // meanwhile is not made again.
  auto info = platform::StatInFolder(folder, path);
  if (!info) {
    return Fail(Error::Wrapping(svc.Format("cannot read the details of {file}: {reason}",
                                           {{"file", path}, {"reason", info.error().What()}}),
                                info.error()));
  }
  if (info->type != platform::FileType::kFile) {
    return Fail(Error(svc.Format("{file} is no longer a regular file", {{"file", path}})));
  }
  std::string bytes;
  if (crlf) {
    bytes.reserve(text.size() + text.size() / 16);
    for (char c : text) {
      if (c == '\n') bytes += '\r';
      bytes += c;
    }
  } else {
    bytes = text;
  }
  return platform::ReplaceInFolder(folder, path, bytes, info->mode,
                                   platform::ModeRule::kKeepExisting);
}

FileEditorScene::FileEditorScene(ShellServices shell, EditorBack back, Styles styles, int width,
                                 int height, api::Server server, std::string path,
                                 std::optional<api::User> user)
    : shell_(std::move(shell)),
      back_(std::move(back)),
      styles_(std::move(styles)),
      server_(std::move(server)),
      user_(std::move(user)),
      path_(std::move(path)),
      width_(width),
      height_(height) {
  editor_.line_numbers = true;
  editor_.soft_wrap = true;
  editor_.keep_controls = true;
  editor_.char_limit = 0;
  prompt_.prompt = "> ";
  prompt_.char_limit = 4096;
  resize();
  (void)editor_.Focus();
}

std::shared_ptr<FileEditorScene> newFileEditorScene(std::shared_ptr<const Services> svc,
                                                    const Styles& styles, int width, int height,
                                                    const api::Server& server,
                                                    const std::string& path,
                                                    const std::optional<api::User>& user) {
  auto shell = svc->Shell();
  EditorBack back = [svc = std::move(svc), styles, server](int w, int h,
                                                           const std::string& folder) {
    auto next = newServerScene(svc, styles, w, h, server);
    next->ShowFolder(folder);
    return ScenePtr(std::move(next));
  };
  return std::make_shared<FileEditorScene>(std::move(shell), std::move(back), styles, width, height,
                                           server, path, user);
}

Cmd FileEditorScene::Init() {
  // Read off the loop; until the text is there, keys other than Esc wait.
  return Cmd([folder = server_.path, path = path_, owner = static_cast<const void*>(this)] {
    EditorLoadedMsg m = readEditorFile(folder, path);
    m.owner = owner;
    return Msg(std::move(m));
  });
}

void FileEditorScene::setStatus(std::string text, bool err) {
  status_ = std::move(text);
  is_err_ = err;
}

int FileEditorScene::frameWidth() const { return std::max(width_ - 4, 40); }

void FileEditorScene::resize() {
  const int w = frameWidth();
  editor_.width = w - 4;
  // The frame takes five rows, the header, the panel's border and the position line six, and
  // an open prompt five more: the text gets what is left.
  const int room = height_ - 11 - (mode_.empty() ? 0 : 5);
  editor_.height = std::min(std::max(room, 6), TextArea::kMaxHeight);
  prompt_.width = w - 12;
}

Cmd FileEditorScene::Update(const Msg& msg) {
  if (auto* ws = msg.As<WindowSizeMsg>()) {
    width_ = ws->width;
    height_ = ws->height;
    resize();
    return {};
  }
  if (auto* l = msg.As<EditorLoadedMsg>()) {
    if (l->owner != this) return {};
    loaded_ = true;
    if (l->err) {
      setStatus(shell_.Format("open failed: {value1}", {{"value1", *l->err}}), true);
      return {};
    }
    editor_.SetValue(l->text);
    editor_.SetCursor(0, 0);
    crlf_ = l->crlf;
    lang_ = detectLanguage(path_, l->text);
    dirty_ = false;
    return {};
  }
  if (auto* s = msg.As<EditorSavedMsg>()) {
    if (s->owner != this) return {};
    if (s->err) {
      setStatus(shell_.Format("save failed: {value1}", {{"value1", *s->err}}), true);
      return {};
    }
    setStatus(shell_.Text("Saved."), false);
    // Edits made while the save ran are not in the file.
    dirty_ = editor_.Revision() != s->revision;
    return {};
  }
  if (auto* k = msg.As<KeyMsg>()) return onKey(*k, msg);
  if (!mode_.empty() && msg.Is<BlinkMsg>()) return prompt_.Update(msg);
  if (auto* p = msg.As<PasteMsg>(); p && loaded_) {
    if (!mode_.empty()) return prompt_.Update(msg);
    const auto before = editor_.Revision();
    (void)editor_.Update(msg);
    if (editor_.Revision() != before) {
      dirty_ = true;
      confirm_exit_ = false;
      if (is_err_) setStatus("", false);
    }
  }
  return {};
}

Cmd FileEditorScene::onKey(const KeyMsg& k, const Msg& msg) {
  if (!mode_.empty()) return updatePrompt(k, msg);
  const std::string& key = k.key;
  if (key == "esc") {
    if (!dirty_ || confirm_exit_) return back();
    confirm_exit_ = true;
    setStatus(shell_.Text("Unsaved changes. Press Esc again to discard, or Ctrl-S to save."), true);
    return {};
  }
  if (!loaded_) return {};
  if (key == "ctrl+s") return save();
  if (key == "ctrl+f") return beginPrompt("find");
  if (key == "ctrl+h") return beginPrompt("replace");
  if (key == "f3" || key == "ctrl+n") {
    findNext(1);
    return {};
  }
  if (key == "shift+f3" || key == "ctrl+p") {
    findNext(-1);
    return {};
  }
  const auto before = editor_.Revision();
  Cmd cmd = editor_.Update(msg);
  if (editor_.Revision() != before) {
    dirty_ = true;
    confirm_exit_ = false;
    if (is_err_) setStatus("", false);
  }
  return cmd;
}

Cmd FileEditorScene::save() {
  return Cmd::Wait([shell = shell_, folder = server_.path, path = path_, text = editor_.Value(),
                    crlf = crlf_, revision = editor_.Revision(),
                    owner = static_cast<const void*>(this)] {
    EditorSavedMsg m{.owner = owner, .revision = revision};
    if (auto st = writeEditorFile(shell, folder, path, text, crlf); !st) m.err = st.error();
    return Msg(std::move(m));
  });
}

Cmd FileEditorScene::back() { return switchScene(back_(width_, height_, folderOf(path_))); }

Cmd FileEditorScene::beginPrompt(const std::string& mode) {
  mode_ = mode;
  editor_.Blur();
  if (mode == "find") {
    prompt_.placeholder = shell_.Text("Find text");
    prompt_.SetValue(find_);
  } else {
    prompt_.placeholder = shell_.Text("Find | replace with");
    prompt_.SetValue(find_.empty() ? std::string() : find_ + " | ");
  }
  prompt_.SetPosition(static_cast<int>(detail::FileChars(prompt_.Value()).size()));
  return prompt_.Focus();
}

void FileEditorScene::closePrompt() {
  mode_.clear();
  prompt_.Blur();
  (void)editor_.Focus();
}

Cmd FileEditorScene::updatePrompt(const KeyMsg& k, const Msg& msg) {
  if (k.key == "esc") {
    closePrompt();
    return {};
  }
  if (k.key == "enter") {
    const std::string text = prompt_.Value();
    const std::string mode = mode_;
    closePrompt();
    if (mode == "find") {
      find_ = text;
      match_ = -1;
      findNext(1);
    } else {
      replace(text);
    }
    return {};
  }
  return prompt_.Update(msg);
}

void FileEditorScene::findNext(int direction) {
  if (base::TrimSpace(find_).empty()) {
    setStatus(shell_.Text("Find text is empty."), true);
    return;
  }
  const auto matches = findAllMatches(editor_.Value(), find_);
  if (matches.empty()) {
    setStatus(shell_.Format("No matches for {value1}", {{"value1", find_}}), true);
    return;
  }
  const int n = static_cast<int>(matches.size());
  match_ = ((direction + match_ + n) % n + n) % n;
  const EditorMatch& m = matches[static_cast<size_t>(match_)];
  gotoPosition(m.line, m.col);
  setStatus(
      shell_.Format(
          "Match {value1}/{value2} at line {value3}, col {value4}.",
          {{"value1", match_ + 1}, {"value2", n}, {"value3", m.line + 1}, {"value4", m.col + 1}}),
      false);
}

void FileEditorScene::gotoPosition(int line, int col) { editor_.SetCursor(line, col); }

void FileEditorScene::replace(const std::string& text) {
  std::string search;
  std::string with;
  if (const size_t bar = text.find('|'); bar != std::string::npos) {
    search = std::string(base::TrimSpace(std::string_view(text).substr(0, bar)));
    with = std::string(base::TrimSpace(std::string_view(text).substr(bar + 1)));
  } else {
    search = find_;
    with = text;
  }
  if (search.empty()) {
    setStatus(shell_.Text("Replace needs: find | replace"), true);
    return;
  }
  const std::string content = editor_.Value();
  std::string out;
  int count = 0;
  size_t from = 0;
  for (size_t at = content.find(search); at != std::string::npos; at = content.find(search, from)) {
    out.append(content, from, at - from);
    out += with;
    from = at + search.size();
    ++count;
  }
  if (count == 0) {
    setStatus(shell_.Format("No matches for {value1}", {{"value1", search}}), true);
    return;
  }
  out.append(content, from, std::string::npos);
  const int row = editor_.Row();
  const int col = editor_.Column();
  editor_.SetValue(out);
  editor_.SetCursor(row, col);
  find_ = search;
  match_ = -1;
  dirty_ = true;
  confirm_exit_ = false;
  setStatus(shell_.Format("Replaced {value1} occurrence(s).", {{"value1", count}}), false);
}

std::string FileEditorScene::View() {
  resize();
  const int w = frameWidth();
  const std::string name = baseName(path_);
  std::vector<std::string> lines;
  lines.push_back(styles_.card_title.Render(SafeLine(name)) + "   " +
                  (dirty_ ? styles_.warn.Render(shell_.Text("● modified"))
                          : styles_.mute_dim.Render(shell_.Text("saved"))) +
                  "   " + styles_.mute_dim.Render(lang_.empty() ? "text" : lang_));
  lines.push_back(styles_.mute_dim.Render(path_.empty() ? shell_.Text("n/a") : SafeLine(path_)));
  lines.push_back("");
  lines.push_back(styles_.panel.Width(w - 2).Render(editor_.View()));
  lines.push_back("  " + styles_.mute_dim.Render(
                             shell_.Format("Ln {value1}/{value2}   Col {value3}   {value4} chars",
                                           {{"value1", editor_.Row() + 1},
                                            {"value2", editor_.LineCount()},
                                            {"value3", editor_.DisplayColumn() + 1},
                                            {"value4", editor_.Length()}})));
  if (!mode_.empty()) {
    lines.push_back("");
    lines.push_back(styles_.panel.Width(w - 2).Render(
        styles_.card_title.Render(shell_.Text(mode_ == "find" ? "Find" : "Replace")) + "\n" +
        prompt_.View()));
  }
  AppShellParams p{.styles = &styles_,
                   .crumbs = {shell_.Text("Servers"), server_.name, shell_.Text("Files"), name},
                   .user = user_ ? &*user_ : nullptr,
                   .body = JoinVertical(Pos::Start, lines),
                   .status = status_,
                   .status_err = is_err_,
                   .hints = {{"Ctrl-S", "save"},
                             {"Ctrl-F", "find"},
                             {"Ctrl-H", "replace"},
                             {"F3", "next"},
                             {"Esc", "back"}}};
  return renderAppShell(shell_, width_, height_, p);
}

}  // namespace kv::tui
