#include "assistant/patch_store.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "assistant/detail/patch_record.h"
#include "assistant/detail/paths.h"
#include "assistant/patch_text.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "platform/confined.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kv::assistant {

namespace {

constexpr std::string_view kStoreCorrupt =
    "patch recovery record is corrupt or belongs to another server";

std::string storeHexId() {
  std::string id = base::NewUUID();
  std::erase(id, '-');
  return id;
}

Result<std::string> storeResolveLinks(const std::string& path) {
  std::error_code ec;
  auto real = std::filesystem::canonical(platform::PathFromUTF8(path), ec);
  if (ec) return Fail(Error::FromErrno("resolve " + path, ec.value()));
  return detail::cleanSlashPath(real.string());
}

// Where the recovery folder will really be once made: the links of its existing part resolved
// and the missing elements appended again.
Result<std::string> aiPatchFuturePath(std::string_view dir) {
  auto abs = detail::absoluteClean(dir);
  if (!abs) return Fail("private recovery directory is unavailable or linked");
  std::string cur = *abs;
  std::vector<std::string> missing;
  // Windows names its folders with "\" as well, and its roots ("C:") hold none.
  constexpr std::string_view kSeparators =
      platform::kSystemPathRules == platform::PathRules::kWindows ? "/\\" : "/";
  for (;;) {
    auto info = platform::StatPath(cur, false);
    if (info) break;
    if (!Is(info.error(), ErrNotFound)) return Fail(info.error());
    auto slash = cur.find_last_of(kSeparators);
    if (cur == "/" || slash == std::string::npos) return Fail("no existing folder above " + *abs);
    missing.push_back(cur.substr(slash + 1));
    cur = slash == 0 ? "/" : cur.substr(0, slash);
  }
  auto real = storeResolveLinks(cur);
  if (!real) return Fail(real.error());
  std::string out = *real;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    out += (out == "/" ? "" : "/") + *it;
  }
  return out;
}

// The folder is `root` or lies inside it, compared without regard to letter case.
bool aiPatchUnder(const std::string& root, const std::string& dir) {
  return detail::pathInside(base::ToLower(root), base::ToLower(dir));
}

// Occurrences of `needle`, overlapping ones included, stopping at two; an empty needle occurs
// once in an empty text.
size_t storeOccurrences(std::string_view text, std::string_view needle, size_t* first) {
  if (needle.empty()) {
    *first = 0;
    return text.empty() ? 1 : 2;
  }
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos && n < 2;
       at = text.find(needle, at + 1)) {
    if (n == 0) *first = at;
    ++n;
  }
  return n;
}

std::string storeReplaceAt(std::string_view text, size_t at, size_t len, std::string_view with) {
  std::string out(text.substr(0, at));
  out += with;
  out += text.substr(at + len);
  return out;
}

bool storeValidId(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

AiPatchResult storeResult(const AiPatchRecord& r, std::string revision, bool already,
                          std::string validation) {
  return {.path = r.proposal.path,
          .revision = std::move(revision),
          .state = r.proposal.state,
          .already_applied = already,
          .recovery_id = r.proposal.id,
          .validation = std::move(validation)};
}

}  // namespace

base::OrderedJson AiPatchResult::ToJson() const {
  base::OrderedJson j;
  j["path"] = path;
  j["revision"] = revision;
  j["state"] = state;
  j["already_applied"] = already_applied;
  j["recovery_id"] = recovery_id;
  j["validation"] = validation;
  return j;
}

std::shared_ptr<std::mutex> AiPatchStoreLocks::For(const std::string& state_dir) {
  std::lock_guard hold(mu_);
  auto& slot = locks_[base::ToLower(state_dir)];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

Result<AiFilePatchStore> newAIFilePatchStore(std::string_view server_root,
                                             std::string_view recovery_dir,
                                             AiPatchStoreLocks& locks,
                                             AiPatchStoreOptions options) {
  if (base::TrimSpace(server_root).empty() || base::TrimSpace(recovery_dir).empty()) {
    return Fail("server root and private recovery directory are required");
  }
  auto abs = detail::absoluteClean(server_root);
  if (!abs) return Fail("server root is unavailable or linked");
  auto top = platform::StatPath(*abs, false);
  if (!top || top->type != platform::FileType::kDir) {
    return Fail("server root is unavailable or linked");
  }
  auto root = storeResolveLinks(*abs);
  if (!root) return Fail(root.error());

  auto state = aiPatchFuturePath(recovery_dir);
  if (!state) return Fail(state.error());
  if (aiPatchUnder(*root, *state))
    return Fail("recovery directory must be outside the server root");
  if (auto st = platform::MkdirAll(*state, platform::kPrivateDirMode); !st) return Fail(st.error());
  auto state_info = platform::StatPath(*state, false);
  if (!state_info || state_info->type != platform::FileType::kDir) {
    return Fail("private recovery directory is unavailable or linked");
  }
  auto root_info = platform::StatPath(*root, true);
  if (!root_info || root_info->type != platform::FileType::kDir) {
    return Fail("server root is unavailable or linked");
  }

  AiFilePatchStore store;
  store.root_ = std::move(*root);
  store.state_dir_ = std::move(*state);
  store.root_identity_ = {root_info->volume, root_info->index};
  store.state_identity_ = {state_info->volume, state_info->index};
  store.lock_ = locks.For(store.state_dir_);
  store.clock_ = std::move(options.clock);
  return store;
}

Result<std::string> aiPatchRecoveryDir(std::string_view config_dir, std::int64_t host_user_id,
                                       std::int64_t server_id, std::string_view server_folder) {
  auto abs = detail::absoluteClean(server_folder);
  if (!abs) return Fail("server root is unavailable or linked");
  auto real = storeResolveLinks(*abs);
  if (!real) return Fail(real.error());
  auto digest = base::Sha256(base::ToLower(*real));
  digest.resize(16);
  return (platform::PathFromUTF8(config_dir) / "ai-patches" / std::to_string(host_user_id) /
          std::to_string(server_id) / base::HexLower(digest))
      .string();
}

std::chrono::system_clock::time_point AiFilePatchStore::now() const { return clock_->WallNow(); }

bool AiFilePatchStore::expired(const AiPatchRecord& record) const {
  return now() - record.created > kPatchProposalLifetime;
}

Result<AiPatchRecord> AiFilePatchStore::load(std::string_view id) const {
  if (!storeValidId(id)) return Fail("invalid patch proposal identifier");
  auto text = readRecordFile(std::string(id) + ".json");
  if (!text) return Fail(text.error());
  auto decoded = detail::decodePatchRecord(*text);
  if (!decoded) return Fail(std::string(kStoreCorrupt));
  AiPatchRecord r = std::move(*decoded);
  AiPatchProposal& p = r.proposal;
  if (r.version != 1 || p.id != id || r.root != root_ || r.created == detail::zeroPatchTime() ||
      r.original.size() > kPatchFileLimit || r.replacement.size() > kPatchFileLimit) {
    return Fail(std::string(kStoreCorrupt));
  }
  if (aiPatchRevision(r.original, r.original_exists) != p.expected_revision ||
      aiPatchRevision(r.replacement, true) != p.new_revision) {
    return Fail("patch recovery content does not match its revisions");
  }
  auto rel = relative(p.path);
  if (!rel) return Fail(rel.error());
  if (*rel != p.path || (!r.original_exists && !r.original.empty()) || r.mode < 0 ||
      r.mode > platform::kPermissionBits || aiPatchCharCount(p.before) > kPatchTextLimit ||
      aiPatchCharCount(p.after) > kPatchTextLimit) {
    return Fail("patch recovery metadata does not match a valid proposal");
  }

  auto original = aiPatchDecode(r.original);
  if (!original) return Fail(original.error());
  std::string patched;
  if (r.original_exists) {
    size_t at = 0;
    if ((p.before.empty() && !original->text.empty()) ||
        storeOccurrences(original->text, p.before, &at) != 1) {
      return Fail("patch recovery preview does not identify one original text range");
    }
    patched = storeReplaceAt(original->text, at, p.before.size(), p.after);
  } else {
    if (!p.before.empty()) return Fail("new-file recovery preview must have no original text");
    patched = p.after;
  }
  auto encoded = aiPatchEncode(patched, original->encoding);
  if (!encoded || *encoded != r.replacement) {
    return Fail("patch recovery preview does not match the stored replacement");
  }
  p.diff = aiPatchDiff(p.path, p.before, p.after);
  auto validation = aiPatchValidate(p.path, r.replacement);
  if (!validation) return Fail(validation.error());
  p.validation = std::move(*validation);

  if (p.state == kPatchStateProposed || p.state == kPatchStateApplied ||
      p.state == kPatchStateRolledBack) {
    return r;
  }
  if (p.state != kPatchStateApplying && p.state != kPatchStateRollingBack) {
    return Fail("unknown patch recovery state");
  }
  auto file = readBytes(p.path);
  if (!file) return Fail(file.error());
  std::string revision = aiPatchRevision(file->bytes, file->exists);
  if (revision == p.new_revision) {
    p.state = kPatchStateApplied;
  } else if (revision != p.expected_revision) {
    return Fail("interrupted patch has an unknown file revision; recovery will not overwrite it");
  } else {
    p.state = p.state == kPatchStateApplying ? kPatchStateProposed : kPatchStateRolledBack;
  }
  if (auto st = save(r); !st) return Fail(st.error());
  return r;
}

Result<AiPatchProposal> AiFilePatchStore::Propose(std::string_view path,
                                                  std::string_view expected_revision,
                                                  std::string_view old_text,
                                                  std::string_view new_text) {
  std::lock_guard hold(*lock_);
  if (aiPatchCharCount(old_text) > kPatchTextLimit ||
      aiPatchCharCount(new_text) > kPatchTextLimit) {
    return Fail("patch replacements are limited to 16000 characters");
  }
  auto rel = relative(path);
  if (!rel) return Fail(rel.error());
  auto file = readBytes(*rel);
  if (!file) return Fail(file.error());
  const std::string current_revision = aiPatchRevision(file->bytes, file->exists);
  if (current_revision != expected_revision) {
    return Fail("file revision changed; read the file again before proposing a patch");
  }
  auto current = aiPatchDecode(file->bytes);
  if (!current) return Fail(current.error());
  const std::string ending =
      aiPatchPreferredLineEnding(current->text.empty() ? new_text : current->text);
  const std::string after = aiPatchNormalize(new_text, ending);

  std::string before(old_text);
  std::string patched;
  if (file->exists) {
    if (old_text.empty() && !current->text.empty()) {
      return Fail("existing-file patches require a non-empty unique old_text");
    }
    size_t at = 0;
    if (storeOccurrences(current->text, before, &at) != 1) {
      before = aiPatchNormalize(old_text, ending);
      if (storeOccurrences(current->text, before, &at) != 1) {
        return Fail("old_text must occur exactly once in the current file");
      }
    }
    patched = storeReplaceAt(current->text, at, before.size(), after);
  } else {
    if (!old_text.empty()) return Fail("new-file patches require empty old_text");
    patched = after;
  }

  auto bytes = aiPatchEncode(patched, current->encoding);
  if (!bytes) return Fail(bytes.error());
  if (bytes->size() > kPatchFileLimit) return Fail("patched file exceeds 512 KiB");
  if (file->exists && *bytes == file->bytes) return Fail("patch does not change the file");
  auto validation = aiPatchValidate(*rel, *bytes);
  if (!validation) return Fail(validation.error());

  AiPatchRecord record;
  AiPatchProposal& p = record.proposal;
  p.id = storeHexId();
  p.path = *rel;
  p.before = std::move(before);
  p.after = after;
  p.diff = aiPatchDiff(p.path, p.before, p.after);
  p.expected_revision = current_revision;
  p.new_revision = aiPatchRevision(*bytes, true);
  p.state = kPatchStateProposed;
  p.validation = std::move(*validation);
  record.root = root_;
  record.original = std::move(file->bytes);
  record.replacement = std::move(*bytes);
  record.original_exists = file->exists;
  record.mode = file->exists ? file->mode : platform::kPrivateFileMode;
  record.created = std::chrono::floor<std::chrono::microseconds>(now());
  if (auto st = save(record); !st) return Fail(st.error());
  return record.proposal;
}

Result<AiPatchProposal> AiFilePatchStore::Get(std::string_view id) {
  std::lock_guard hold(*lock_);
  auto record = load(id);
  if (!record) return Fail(record.error());
  if (record->proposal.state == kPatchStateProposed && expired(*record)) {
    return Fail("patch proposal expired; read the file and propose it again");
  }
  return record->proposal;
}

Result<AiPatchResult> AiFilePatchStore::repeatedOutcome(const AiPatchRecord& r) const {
  const bool rolled_back = r.proposal.state == kPatchStateRolledBack;
  std::string revision = rolled_back ? r.proposal.expected_revision : r.proposal.new_revision;
  std::string validation =
      rolled_back ? std::string(kPatchRolledBackSentence) : r.proposal.validation;
  auto file = readBytes(r.proposal.path);
  if (!file) return Fail(file.error());
  if (aiPatchRevision(file->bytes, file->exists) != revision) {
    return Fail(
        "this operation already completed, but the file changed afterward; no write was "
        "performed and the current file is not verified");
  }
  return storeResult(r, std::move(revision), true, std::move(validation));
}

Status AiFilePatchStore::restore(AiPatchRecord& r) const {
  auto file = readBytes(r.proposal.path);
  if (!file) return Fail(file.error());
  if (aiPatchRevision(file->bytes, file->exists) != r.proposal.new_revision) {
    return Fail("file changed after the patch; rollback will not overwrite user changes");
  }
  if (file->exists && (file->mode & 0200) != (r.mode & 0200)) {
    return Fail(
        "file permissions changed after the patch; rollback will not overwrite user changes");
  }
  r.proposal.state = kPatchStateRollingBack;
  if (auto st = save(r); !st) return st;
  if (r.original_exists) {
    if (auto st = write(r.proposal.path, r.original, r.mode, r.proposal.new_revision); !st) {
      return st;
    }
  } else if (auto st = removeCreated(r.proposal.path, r.proposal.new_revision); !st) {
    return st;
  }
  auto after = readBytes(r.proposal.path);
  if (!after) return Fail(after.error());
  if (aiPatchRevision(after->bytes, after->exists) != r.proposal.expected_revision) {
    return Fail("rollback revision verification failed");
  }
  r.proposal.state = kPatchStateRolledBack;
  return save(r);
}

AiPatchApplyOutcome AiFilePatchStore::Apply(std::string_view id) {
  std::lock_guard hold(*lock_);
  auto fail = [](Error e) { return AiPatchApplyOutcome{.error = std::move(e)}; };
  auto loaded = load(id);
  if (!loaded) return fail(loaded.error());
  AiPatchRecord& r = *loaded;
  const std::string state = r.proposal.state;
  if (state == kPatchStateApplied) {
    auto repeated = repeatedOutcome(r);
    if (!repeated) return fail(repeated.error());
    return {.result = std::move(*repeated)};
  }
  if (state != kPatchStateProposed) {
    return fail(Error("a rolled-back patch cannot be applied again; propose a new change"));
  }
  if (expired(r)) return fail(Error("patch proposal expired; read the file and propose it again"));
  auto file = readBytes(r.proposal.path);
  if (!file) return fail(file.error());
  if (aiPatchRevision(file->bytes, file->exists) != r.proposal.expected_revision) {
    return fail(Error("file revision changed; the approved patch was not applied"));
  }
  if (file->exists && (file->mode & 0200) != (r.mode & 0200)) {
    return fail(Error("file permissions changed; read the file and prepare a new patch"));
  }
  r.proposal.state = kPatchStateApplying;
  if (auto st = save(r); !st) return fail(st.error());
  if (auto st = write(r.proposal.path, r.replacement, r.mode, r.proposal.expected_revision); !st) {
    return fail(st.error());
  }

  auto verify = [&]() -> Status {
    auto back = readBytes(r.proposal.path);
    if (!back) return Fail(back.error());
    if (aiPatchRevision(back->bytes, back->exists) != r.proposal.new_revision) {
      return Fail("saved patch revision does not match the approved change");
    }
    auto valid = aiPatchValidate(r.proposal.path, back->bytes);
    if (!valid) return Fail(valid.error());
    return Ok();
  };
  if (auto checked = verify(); !checked) {
    const Error& why = checked.error();
    if (auto undone = restore(r); !undone) {
      return fail(Error("patch verification failed (" + why.What() +
                        "); automatic rollback could not complete (" + undone.error().What() +
                        "); retain recovery " + r.proposal.id));
    }
    return {.result = storeResult(r, r.proposal.expected_revision, false,
                                  std::string(kPatchRolledBackSentence)),
            .error = Error::Wrapping("patch verification failed and original bytes were "
                                     "restored (recovery " +
                                         r.proposal.id + "): " + why.What(),
                                     why)};
  }
  r.proposal.state = kPatchStateApplied;
  if (auto st = save(r); !st) {
    return fail(
        Error::Wrapping("patch was written but completion could not be recorded; retry "
                        "recovery " +
                            r.proposal.id + ": " + st.error().What(),
                        st.error()));
  }
  return {.result = storeResult(r, r.proposal.new_revision, false, r.proposal.validation)};
}

Result<AiPatchResult> AiFilePatchStore::Rollback(std::string_view id) {
  std::lock_guard hold(*lock_);
  auto loaded = load(id);
  if (!loaded) return Fail(loaded.error());
  AiPatchRecord& r = *loaded;
  if (r.proposal.state == kPatchStateRolledBack) return repeatedOutcome(r);
  if (r.proposal.state != kPatchStateApplied) {
    return Fail("only an applied patch can be rolled back");
  }
  if (auto st = restore(r); !st) return Fail(st.error());
  return storeResult(r, r.proposal.expected_revision, false, std::string(kPatchRolledBackSentence));
}

}  // namespace kv::assistant
