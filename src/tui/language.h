// The language picker: a scrolling list of the catalogue's languages. Enter makes the
// highlighted one the interface language and saves it; Esc goes back unchanged. It borrows its
// styles, size, user and way back from the scene that opened it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "localization/localization.h"
#include "tui/app.h"

namespace kv::tui {

// What the picker borrows from the scene that opened it.
class LanguageParent : public Scene {
 public:
  virtual const Styles& ParentStyles() const = 0;
  virtual int ParentWidth() const = 0;
  virtual int ParentHeight() const = 0;
  virtual void SetParentSize(int width, int height) = 0;
  virtual const api::User* ParentUser() const = 0;
};

struct LanguageSavedMsg {
  std::optional<Error> err;
};

class LanguageScene : public Scene {
 public:
  LanguageScene(ShellServices shell, std::shared_ptr<LanguageParent> parent);

  Cmd Init() override { return {}; }
  Cmd Update(const Msg& msg) override;
  std::string View() override;

  int Cursor() const { return cursor_; }
  const std::string& Status() const { return status_; }

 private:
  ShellServices shell_;
  std::shared_ptr<LanguageParent> parent_;
  std::vector<localization::Language> languages_;
  int cursor_ = 0;
  std::string status_;
};

std::shared_ptr<LanguageScene> newLanguageScene(ShellServices shell,
                                                std::shared_ptr<LanguageParent> parent);

}  // namespace kv::tui
