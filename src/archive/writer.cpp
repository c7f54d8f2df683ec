// Writing archives: zip, 7z and gzip-compressed tar through libarchive's writer.
#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "archive/archive.h"
#include "archive/names.h"
#include "platform/file_modes.h"
#include "platform/locale.h"
#include "platform/paths.h"

namespace kv::archive {

namespace {

namespace fs = std::filesystem;

constexpr size_t kWriterBlock = 64 * 1024;

Error writerError(::archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return Error(fmt::format("{}: {}", what, text ? text : "unreadable archive"));
}

}  // namespace

struct Writer::Impl {
  struct WriteFree {
    void operator()(::archive* a) const { archive_write_free(a); }
  };
  std::unique_ptr<::archive, WriteFree> a;
  Sink sink;
  std::function<Status()> finish;   // run once the archive is complete (a file is closed)
  std::optional<Error> sink_error;  // the sink's own failure, kept for the message
  bool closed = false;

  Error failure(std::string_view what) {
    if (sink_error) return *sink_error;
    return writerError(a.get(), what);
  }

  static la_ssize_t write(::archive*, void* user, const void* buf, size_t n) {
    auto* self = static_cast<Impl*>(user);
    if (self->sink_error) return -1;
    auto st = self->sink(std::string_view(static_cast<const char*>(buf), n));
    if (!st) {
      self->sink_error = st.error();
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }

  Status header(std::string_view name, int type, std::uint64_t size, const FileFacts& facts) {
    if (closed) return Fail("archive is already closed");
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(),
                                                               archive_entry_free);
    std::string n(name);
    // Libarchive fails inside its own code on a name that is not UTF-8.
    if (!IsUTF8(n)) {
      std::string shown;
      for (unsigned char c : n) shown += c < 0x80 ? static_cast<char>(c) : '?';
      return Fail(fmt::format("add {}: the name is not valid UTF-8", shown));
    }
    archive_entry_set_pathname_utf8(e.get(), n.c_str());
#ifdef _WIN32
    // Libarchive on Windows converts a name for the archive from its wide form; from UTF-8 it
    // would go through the code page, which lacks most of the world's letters, and the zip
    // writer then reads a name that is not there.
    archive_entry_copy_pathname_w(e.get(), platform::PathFromUTF8(n).wstring().c_str());
#endif
    archive_entry_set_filetype(e.get(), static_cast<unsigned>(type));
    archive_entry_set_perm(e.get(), static_cast<unsigned>(facts.mode & platform::kPermissionBits));
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(size));
    std::int64_t mtime = facts.mtime;
    if (mtime <= 0) {
      mtime = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    }
    archive_entry_set_mtime(e.get(), static_cast<time_t>(mtime), 0);
    platform::ScopedUTF8Text scope;
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) {
      return Fail(failure("add " + n));
    }
    return Ok();
  }

  Status data(std::string_view bytes, std::string_view name) {
    while (!bytes.empty()) {
      la_ssize_t n = archive_write_data(a.get(), bytes.data(), bytes.size());
      if (n <= 0) return Fail(failure("write " + std::string(name)));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }
};

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Writer::~Writer() = default;

Result<std::unique_ptr<Writer>> Writer::ToSink(Sink sink, Format format) {
  platform::ScopedUTF8Text utf8;
  auto impl = std::make_unique<Impl>();
  impl->a.reset(archive_write_new());
  if (!impl->a) return Fail("cannot write archives");
  ::archive* a = impl->a.get();
  int r = ARCHIVE_OK;
  switch (format) {
    case Format::kZip:
      r = archive_write_set_format_zip(a);
      if (r == ARCHIVE_OK) r = archive_write_set_options(a, "zip:compression=deflate");
      // Names are marked as UTF-8, so every reader shows them the same way.
      if (r == ARCHIVE_OK) r = archive_write_set_options(a, "zip:hdrcharset=UTF-8");
      if (r == ARCHIVE_OK) r = archive_write_set_bytes_in_last_block(a, 1);
      break;
    case Format::kSevenZip:
      r = archive_write_set_format_7zip(a);
      if (r == ARCHIVE_OK) r = archive_write_set_bytes_in_last_block(a, 1);
      break;
    case Format::kTar:
      r = archive_write_set_format_pax_restricted(a);
      if (r == ARCHIVE_OK) r = archive_write_add_filter_gzip(a);
      break;
  }
  if (r != ARCHIVE_OK) return Fail(writerError(a, "set up archive"));
  impl->sink = std::move(sink);
  if (archive_write_open2(a, impl.get(), nullptr, &Impl::write, nullptr, nullptr) != ARCHIVE_OK) {
    return Fail(impl->failure("open archive"));
  }
  return std::unique_ptr<Writer>(new Writer(std::move(impl)));
}

Result<std::unique_ptr<Writer>> Writer::ToFile(const std::string& path, Format format) {
  auto out = std::make_shared<std::ofstream>(path, std::ios::binary | std::ios::trunc);
  if (!*out) return Fail(Error::FromErrno("create " + path, errno));
  auto w = ToSink(
      [out, path](std::string_view bytes) -> Status {
        out->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!*out) return Fail("write " + path);
        return Ok();
      },
      format);
  if (!w) return w;
  (*w)->impl_->finish = [out, path]() -> Status {
    out->close();
    if (!*out) return Fail("write " + path);
    return Ok();
  };
  return w;
}

Status Writer::AddFile(std::string_view name, std::string_view data, const FileFacts& facts) {
  if (auto st = impl_->header(name, AE_IFREG, data.size(), facts); !st) return st;
  return impl_->data(data, name);
}

Status Writer::AddFileFrom(std::string_view name, const std::string& source,
                           const FileFacts& facts) {
  std::error_code ec;
  auto size = fs::file_size(platform::PathFromUTF8(source), ec);
  if (ec) return Fail(Error::FromErrno("read " + source, ec.value()));
  std::ifstream in(platform::PathFromUTF8(source), std::ios::binary);
  if (!in) return Fail(Error::FromErrno("open " + source, errno));
  if (auto st = impl_->header(name, AE_IFREG, size, facts); !st) return st;
  std::vector<char> buf(kWriterBlock);
  std::uint64_t left = size;
  while (left > 0) {
    in.read(buf.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(buf.size(), left)));
    auto n = static_cast<size_t>(in.gcount());
    if (n == 0) return Fail("read " + source + ": the file became shorter while it was added");
    if (auto st = impl_->data(std::string_view(buf.data(), n), name); !st) return st;
    left -= n;
  }
  return Ok();
}

Status Writer::AddOpenFile(std::string_view name, platform::File& file, const FileFacts& facts) {
  auto info = file.Stat();
  if (!info) return Fail(info.error());
  if (auto st = impl_->header(name, AE_IFREG, info->size, facts); !st) return st;
  std::vector<char> buf(kWriterBlock);
  std::uint64_t left = info->size;
  while (left > 0) {
    auto n = file.Read(buf.data(), static_cast<size_t>(std::min<std::uint64_t>(buf.size(), left)));
    if (!n) return Fail(n.error());
    if (*n == 0) {
      return Fail("read " + file.Name() + ": the file became shorter while it was added");
    }
    if (auto st = impl_->data(std::string_view(buf.data(), *n), name); !st) return st;
    left -= *n;
  }
  return Ok();
}

Status Writer::AddDir(std::string_view name, const FileFacts& facts) {
  std::string n(name);
  if (!n.ends_with('/')) n += '/';
  return impl_->header(n, AE_IFDIR, 0, facts);
}

Status Writer::Close() {
  if (impl_->closed) return Ok();
  impl_->closed = true;
  platform::ScopedUTF8Text utf8;
  if (archive_write_close(impl_->a.get()) != ARCHIVE_OK) {
    return Fail(impl_->failure("close archive"));
  }
  return impl_->finish ? impl_->finish() : Ok();
}

}  // namespace kv::archive
