#include "localization/localization.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/embed.h"
#include "base/json.h"
#include "localization/detail/catalog.h"
#include "platform/files.h"
#include "session/store.h"
#include "support/manual_clock.h"
#include "support/temp_config.h"

namespace kv::base {
const EmbeddedFS& Embedded_localization();
}

namespace kv::localization {
namespace {

// Each test starts as a fresh process would: no current language yet, a private preference
// store.
class LocalizationTest : public kv::testing::ConfigTest {
 protected:
  // A restart of the program: the next CurrentLanguage reads the preference again.
  void Restart() { tr_ = std::make_unique<Translator>(store_); }
  std::string CurrentLanguage() const { return tr_->CurrentLanguage(); }
  Status SetLanguage(std::string_view code, bool persist) {
    return tr_->SetLanguage(code, persist);
  }

  std::shared_ptr<session::Store> store_ = std::make_shared<session::Store>();
  std::unique_ptr<Translator> tr_ = std::make_unique<Translator>(store_);
};

// The regional indicator pair of a two-letter country code, spelled out in UTF-8.
std::string flagOf(const std::string& country) {
  std::string out;
  for (char c : country) {
    char32_t cp = U'\U0001F1E6' + static_cast<char32_t>(c - 'A');
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

TEST_F(LocalizationTest, BuiltInCatalogueListsTheFifteenLanguages) {
  ASSERT_TRUE(Load().has_value()) << Load().error().What();
  struct Want {
    const char* code;
    const char* label;
    const char* country;
  };
  const Want want[] = {
      {"en", "English (United Kingdom)", "GB"}, {"pt-PT", "Português (Portugal)", "PT"},
      {"pt-BR", "Português (Brasil)", "BR"},    {"de", "Deutsch (Deutschland)", "DE"},
      {"zh-CN", "简体中文（中国）", "CN"},      {"fr", "Français (France)", "FR"},
      {"es", "Español (España)", "ES"},         {"ru", "Русский (Россия)", "RU"},
      {"uk", "Українська (Україна)", "UA"},     {"hi", "हिन्दी (भारत)", "IN"},
      {"ja", "日本語（日本）", "JP"},           {"ko", "한국어 (대한민국)", "KR"},
      {"it", "Italiano (Italia)", "IT"},        {"tr", "Türkçe (Türkiye)", "TR"},
      {"ar", "العربية (السعودية)", "SA"},
  };
  const auto& langs = Languages();
  ASSERT_EQ(langs.size(), std::size(want));
  for (size_t i = 0; i < langs.size(); ++i) {
    const auto& l = langs[i];
    SCOPED_TRACE(l.code);
    EXPECT_EQ(l.code, want[i].code);
    EXPECT_EQ(l.label, want[i].label);
    EXPECT_EQ(l.country, want[i].country);
    EXPECT_EQ(l.flag, flagOf(want[i].country));
    std::string lower = want[i].country;
    for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
    EXPECT_EQ(l.flag_path, "/assets/localization/flags/" + lower + ".svg");
    EXPECT_EQ(l.direction, l.code == "ar" ? "rtl" : "ltr");
  }
}

TEST_F(LocalizationTest, BuiltInCatalogueHasATableForEveryLanguage) {
  auto bytes = base::Embedded_localization().Read("catalog.json");
  ASSERT_TRUE(bytes.has_value());
  auto doc = base::ParseJson(*bytes);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["version"], 1);
  EXPECT_EQ((*doc)["defaultLanguage"], "en");
  for (const auto& l : Languages()) {
    EXPECT_TRUE((*doc)["translations"][l.code].is_object()) << l.code;
  }
}

TEST_F(LocalizationTest, NormalisesToTheCataloguesSpelling) {
  const std::pair<const char*, const char*> cases[] = {
      {"PT-br", "pt-BR"}, {"pt-pt", "pt-PT"}, {"zh-cn", "zh-CN"}, {"AR", "ar"},
      {"en", "en"},       {"de", "de"},       {"pt", "en"},       {"xx", "en"},
      {"", "en"},         {" de", "en"},      {"de-DE", "en"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(NormalizeLanguage(in), want) << in;
}

TEST_F(LocalizationTest, CurrentLanguageComesFromThePreference) {
  const std::pair<const char*, const char*> cases[] = {
      {"de", "de"}, {"pt-br", "pt-BR"}, {"xx", "en"}, {"", "en"}};
  for (auto [stored, want] : cases) {
    ASSERT_TRUE(store_->SetPrefs({{"ui_language", stored}}));
    Restart();
    EXPECT_EQ(CurrentLanguage(), want) << stored;
  }
}

TEST_F(LocalizationTest, WithoutAPreferenceTheLanguageIsEnglish) {
  EXPECT_EQ(CurrentLanguage(), "en");
}

TEST_F(LocalizationTest, PreferenceIsReadOncePerProcess) {
  ASSERT_TRUE(store_->SetPrefs({{"ui_language", "de"}}));
  EXPECT_EQ(CurrentLanguage(), "de");
  ASSERT_TRUE(store_->SetPrefs({{"ui_language", "fr"}}));
  EXPECT_EQ(CurrentLanguage(), "de");
}

// A preference file that another program holds tells nothing about the choice: the fallback
// serves meanwhile, and the stored language comes once the file is free.
TEST_F(LocalizationTest, AReadThatTimesOutIsNoChoice) {
  ASSERT_TRUE(store_->SetPrefs({{"ui_language", "de"}}));
  store_ = std::make_shared<session::Store>(
      session::Store::Options{.lock_timeout = std::chrono::milliseconds(50)});
  const std::string lock_path = config_.ConfigDir() + "/prefs.json.lock";
  for (bool read_on_first_use : {true, false}) {
    SCOPED_TRACE(read_on_first_use);
    tr_ = std::make_unique<Translator>(
        store_, Translator::Options{.read_on_first_use = read_on_first_use,
                                    .retry_after_failure = std::chrono::milliseconds(0)});
    auto lock = platform::FileLock::Acquire(lock_path);
    ASSERT_TRUE(lock.has_value()) << lock.error().What();
    EXPECT_EQ(CurrentLanguage(), "en");
    EXPECT_FALSE(tr_->ReadStored().has_value());
    EXPECT_EQ(CurrentLanguage(), "en");
    *lock = platform::FileLock();
    // Without a read on first use nothing waits for the file, so nothing reads it either.
    EXPECT_EQ(CurrentLanguage(), read_on_first_use ? "de" : "en");
    EXPECT_TRUE(tr_->ReadStored().has_value());
    EXPECT_EQ(CurrentLanguage(), "de");
  }
  // After a failed read, uses within the retry time take the fallback and leave the file
  // alone (a daemon would otherwise wait for the lock on every text); an explicit read still
  // reads.
  tr_ = std::make_unique<Translator>(
      store_, Translator::Options{.retry_after_failure = std::chrono::hours(1)});
  {
    auto lock = platform::FileLock::Acquire(lock_path);
    ASSERT_TRUE(lock.has_value()) << lock.error().What();
    EXPECT_EQ(CurrentLanguage(), "en");
  }
  EXPECT_EQ(CurrentLanguage(), "en");
  EXPECT_TRUE(tr_->ReadStored().has_value());
  EXPECT_EQ(CurrentLanguage(), "de");
  // A language chosen before the read wins over the stored one.
  tr_ = std::make_unique<Translator>(store_, Translator::Options{.read_on_first_use = false});
  ASSERT_TRUE(SetLanguage("fr", false));
  EXPECT_TRUE(tr_->ReadStored().has_value());
  EXPECT_EQ(CurrentLanguage(), "fr");
}

// The wait after a failed read is the translator's clock's: the file is left alone until that
// clock has moved past it, however much real time passes.
TEST_F(LocalizationTest, TheRetryAfterAFailedReadFollowsTheTranslatorsClock) {
  ASSERT_TRUE(store_->SetPrefs({{"ui_language", "de"}}));
  store_ = std::make_shared<session::Store>(
      session::Store::Options{.lock_timeout = std::chrono::milliseconds(50)});
  auto clock = kv::testing::NewManualClock();
  tr_ = std::make_unique<Translator>(
      store_, Translator::Options{.retry_after_failure = std::chrono::seconds(5), .clock = clock});
  {
    auto lock = platform::FileLock::Acquire(config_.ConfigDir() + "/prefs.json.lock");
    ASSERT_TRUE(lock.has_value()) << lock.error().What();
    EXPECT_EQ(CurrentLanguage(), "en");
  }
  clock->Advance(std::chrono::milliseconds(4900));
  EXPECT_EQ(CurrentLanguage(), "en");
  clock->Advance(std::chrono::milliseconds(200));
  EXPECT_EQ(CurrentLanguage(), "de");
}

TEST_F(LocalizationTest, SetLanguageWithPersistStoresTheNormalisedCode) {
  ASSERT_TRUE(SetLanguage("PT-br", true));
  EXPECT_EQ(CurrentLanguage(), "pt-BR");
  EXPECT_EQ(store_->GetPref("ui_language", ""), "pt-BR");
  Restart();
  EXPECT_EQ(CurrentLanguage(), "pt-BR");

  ASSERT_TRUE(SetLanguage("klingon", true));
  EXPECT_EQ(CurrentLanguage(), "en");
  EXPECT_EQ(store_->GetPref("ui_language", ""), "en");
}

TEST_F(LocalizationTest, SetLanguageWithoutPersistLastsOnlyForTheProcess) {
  ASSERT_TRUE(store_->SetPrefs({{"ui_language", "fr"}}));
  ASSERT_TRUE(SetLanguage("ar", false));
  EXPECT_EQ(CurrentLanguage(), "ar");
  EXPECT_EQ(store_->GetPref("ui_language", ""), "fr");
  Restart();  // the preference decides again
  EXPECT_EQ(CurrentLanguage(), "fr");
}

TEST_F(LocalizationTest, FailedPersistLeavesTheLanguageUnchanged) {
  store_ = std::make_shared<session::Store>(
      session::Store::Options{.lock_timeout = std::chrono::milliseconds(50)});
  Restart();
  ASSERT_TRUE(SetLanguage("de", false));
  // The preference file's lock cannot be taken: its lock file is a folder.
  std::filesystem::create_directories(config_.ConfigDir() + "/prefs.json.lock");
  auto st = SetLanguage("ja", true);
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(CurrentLanguage(), "de");
}

TEST_F(LocalizationTest, TranslateOfTheBuiltInCatalogueFallsBackToTheText) {
  // No table holds these, so every lookup ends at the text itself.
  EXPECT_EQ(Translate("No such text anywhere", "de"), "No such text anywhere");
  ASSERT_TRUE(SetLanguage("ja", false));
  EXPECT_EQ(tr_->T("Nothing {name} translates"), "Nothing {name} translates");
}

TEST_F(LocalizationTest, EveryLanguageTranslatesTheInterface) {
  struct Want {
    const char* code;
    const char* servers;
    const char* settings;
    const char* delete_count;
  };
  const Want want[] = {
      {"pt-PT", "Servidores", "Definições", "Eliminar {count}"},
      {"pt-BR", "Servidores", "Configurações", "Excluir {count}"},
      {"de", "Server", "Einstellungen", "{count} löschen"},
      {"zh-CN", "服务器", "设置", "删除 {count}"},
      {"fr", "Serveurs", "Paramètres", "Supprimer {count}"},
      {"es", "Servidores", "Ajustes", "Eliminar {count}"},
      {"ru", "Серверы", "Настройки", "Удалить {count}"},
      {"uk", "Сервери", "Налаштування", "Видалити {count}"},
      {"hi", "सर्वर", "सेटिंग्स", "{count} हटाएँ"},
      {"ja", "サーバー", "設定", "{count} を削除"},
      {"ko", "서버", "설정", "{count} 삭제"},
      {"it", "Server", "Impostazioni", "Elimina {count}"},
      {"tr", "Sunucular", "Ayarlar", "{count} sil"},
      {"ar", "الخوادم", "الإعدادات", "حذف {count}"},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.code);
    EXPECT_EQ(Translate("Servers", w.code), w.servers);
    EXPECT_EQ(Translate("Settings", w.code), w.settings);
    EXPECT_EQ(Translate("Delete {count}", w.code), w.delete_count);
  }
  // English has no table of its own: its texts are the keys.
  EXPECT_EQ(Translate("Servers", "en"), "Servers");
}

TEST_F(LocalizationTest, ThePreferredLanguageTranslatesT) {
  ASSERT_TRUE(store_->SetPrefs({{"ui_language", "de"}}));
  Restart();
  EXPECT_EQ(tr_->T("Settings"), "Einstellungen");
  ASSERT_TRUE(SetLanguage("JA", false));
  EXPECT_EQ(tr_->T("Settings"), "設定");
  ASSERT_TRUE(SetLanguage("xx", false));
  EXPECT_EQ(tr_->T("Settings"), "Settings");
}

TEST_F(LocalizationTest, EveryBuiltInLanguageFileNamesACatalogueLanguage) {
  // A file under another name would be built in and never read.
  for (const auto& [path, bytes] : base::Embedded_localization().Files()) {
    if (!path.starts_with("translations/")) continue;
    std::string code = path.substr(13);
    ASSERT_TRUE(code.ends_with(".json")) << path;
    code.resize(code.size() - 5);
    EXPECT_EQ(NormalizeLanguage(code), code) << path;
    // Decoded only when its language is first used: a broken one would not stop the program.
    auto c = detail::Catalog::Parse(*base::Embedded_localization().Read("catalog.json"));
    ASSERT_TRUE(c.has_value()) << c.error().What();
    auto st = c->Merge(code, bytes);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().What());
  }
}

constexpr const char* kSample = R"json({
  "version": 1,
  "defaultLanguage": "en",
  "languages": [
    {"code": "en", "label": "English", "flag": "", "flagPath": "", "country": "GB", "direction": "ltr"},
    {"code": "de", "label": "Deutsch", "flag": "", "flagPath": "", "country": "DE", "direction": "ltr"},
    {"code": "zh-CN", "label": "中文", "flag": "", "flagPath": "", "country": "CN", "direction": "ltr"}
  ],
  "translations": {
    "en": {"status": "Status", "Stop": "Stop", "Only English": "Only English (en)"},
    "de": {"status": "Zustand", "Start": "Starten", "Stop": "", "Hello {name}": "Hallo {name}",
           " padded ": " gepolstert "},
    "zh-CN": {"Start": "启动"}
  }
})json";

TEST(CatalogTest, TranslateFallsBackToEnglishThenToTheText) {
  auto c = detail::Catalog::Parse(kSample);
  ASSERT_TRUE(c.has_value()) << c.error().What();
  struct Case {
    const char* text;
    const char* code;
    const char* want;
  };
  const Case cases[] = {
      {"Start", "de", "Starten"},
      {"Start", "DE", "Starten"},
      {"Start", "ZH-CN", "启动"},
      {"status", "de", "Zustand"},
      {"Hello {name}", "de", "Hallo {name}"},
      {" padded ", "de", " gepolstert "},
      // An empty text counts as missing.
      {"Stop", "de", "Stop"},
      {"Only English", "de", "Only English (en)"},
      // An unknown language is English.
      {"status", "xx", "Status"},
      {"Start", "xx", "Start"},
      // Keys match byte for byte.
      {"start", "de", "start"},
      {"padded", "de", "padded"},
      {"Nowhere", "zh-CN", "Nowhere"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c->Translate(k.text, k.code), k.want) << k.text << " / " << k.code;
  }
}

TEST(CatalogTest, ALanguagesOwnFileAddsToAndReplacesItsTable) {
  auto c = detail::Catalog::Parse(kSample);
  ASSERT_TRUE(c.has_value()) << c.error().What();
  ASSERT_TRUE(c->Merge("de", R"({"Start": "Los", "Stop": "Anhalten", "New": "Neu"})"));
  ASSERT_TRUE(c->Merge("ko", R"({"Start": "시작"})"));  // no table yet: one is made
  EXPECT_EQ(c->Translate("Start", "de"), "Los");
  EXPECT_EQ(c->Translate("Stop", "de"), "Anhalten");
  EXPECT_EQ(c->Translate("New", "de"), "Neu");
  EXPECT_EQ(c->Translate("status", "de"), "Zustand");  // untouched by the file
  EXPECT_EQ(c->Translate("Start", "zh-CN"), "启动");   // other languages untouched
  EXPECT_EQ(c->Translate("Start", "ko"), "Start");     // not a catalogue language
}

TEST(CatalogTest, ALanguagesOwnFileIsDecodedOnFirstUse) {
  auto c = detail::Catalog::Parse(kSample);
  ASSERT_TRUE(c.has_value()) << c.error().What();
  const std::string de = R"({"Start": "Los", "New": "Neu"})";
  const std::string zh = R"({"Start": 1})";  // does not decode
  c->MergeLater("de", de);
  c->MergeLater("zh-CN", zh);
  EXPECT_EQ(c->Translate("Start", "de"), "Los");
  EXPECT_EQ(c->Translate("New", "de"), "Neu");
  EXPECT_EQ(c->Translate("status", "de"), "Zustand");  // untouched by the file
  EXPECT_EQ(c->Translate("Start", "zh-CN"), "启动");   // the catalogue's own text stays
  EXPECT_EQ(c->Translate("Start", "en"), "Start");
}

TEST(CatalogTest, ABadLanguageFileIsAnErrorAndChangesNothing) {
  auto c = detail::Catalog::Parse(kSample);
  ASSERT_TRUE(c.has_value()) << c.error().What();
  const char* cases[] = {"", "[]", R"({"Start": "Los", "Stop": 1})", R"({"Start": null})",
                         R"({"Start": "Los")"};
  for (const char* text : cases) {
    auto st = c->Merge("de", text);
    ASSERT_FALSE(st.has_value()) << text;
    EXPECT_NE(st.error().What().find("translations/de.json"), std::string::npos)
        << st.error().What();
    EXPECT_EQ(c->Translate("Start", "de"), "Starten") << text;
  }
}

TEST(CatalogTest, MalformedCataloguesAreErrors) {
  const char* cases[] = {
      "",
      "[]",
      R"({"translations": {}})",
      R"({"languages": [], "translations": []})",
      R"({"languages": [{"code": "en"}], "translations": {}})",
      R"({"languages": [{"code": "", "label": "", "flag": "", "flagPath": "", "country": "",
          "direction": ""}], "translations": {}})",
      R"({"languages": [], "translations": {"en": {"a": 1}}})",
  };
  for (const char* text : cases) EXPECT_FALSE(detail::Catalog::Parse(text).has_value()) << text;
}

}  // namespace
}  // namespace kv::localization
