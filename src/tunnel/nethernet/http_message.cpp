#include "tunnel/nethernet/http_message.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>

#include "base/strings.h"
#include "net/download.h"
#include "platform/sockets.h"

namespace kv::tunnel::nethernet {

namespace {

std::string_view httpTrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool httpTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::vector<std::string_view> httpSplitCRLF(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find("\r\n", start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 2;
  }
}

std::vector<std::string_view> httpSplitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(' ', start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

Error NetherNetFormatError(std::string text) { return Error(std::move(text), &ErrNetherNetFormat); }

Error NetherNetIOError(const boost::system::error_code& ec) {
  namespace ae = boost::asio::error;
  namespace errc = boost::system::errc;
  if (ec == ae::eof) return Error(ErrNetherNetEOF);
  if (ec == ae::timed_out) return Error(platform::ErrTimeout);
  if (ec == ae::operation_aborted || ec == ae::bad_descriptor || ec == ae::not_connected) {
    return Error(ErrNetherNetClosed);
  }
  if (ec == ae::connection_reset || ec == ae::connection_aborted || ec == ae::broken_pipe) {
    return Error(fmt::format("connection reset by peer ({})", ec.message()), &ErrNetherNetReset);
  }
  if (ec == ae::no_descriptors || ec == errc::too_many_files_open_in_system) {
    return Error(ec.message(), &ErrNetherNetDescriptors);
  }
  return Error(ec.message());
}

bool netherNetConnectionReset(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Kind() == &ErrNetherNetReset) return true;
    std::string lower = base::ToLower(e->What());
    if (e->Kind() == nullptr &&
        (lower.find("reset") != std::string::npos || lower.find("aborted") != std::string::npos)) {
      return true;
    }
  }
  return false;
}

bool netherNetConnectionReset(const boost::system::error_code& ec) {
  namespace ae = boost::asio::error;
  if (ec == ae::connection_reset || ec == ae::connection_aborted) return true;
  std::string lower = base::ToLower(ec.message());
  return lower.find("reset") != std::string::npos || lower.find("aborted") != std::string::npos;
}

bool NetherNetTimedOut(const Error& err) { return Is(err, platform::ErrTimeout); }

NetherNetRequestReader::State NetherNetRequestReader::fail(Error err) {
  error_ = std::move(err);
  state_ = State::kFailed;
  return state_;
}

NetherNetRequestReader::State NetherNetRequestReader::Feed(std::string_view data) {
  if (state_ != State::kNeedMore || data.empty()) return state_;
  if (!first_byte_seen_) {
    first_byte_seen_ = true;
    if (static_cast<unsigned char>(data[0]) == 0x16) return fail(Error(ErrNetherNetTLSProbe));
  }
  while (!data.empty() && !in_body_) {
    std::size_t nl = data.find('\n');
    std::size_t take = nl == std::string_view::npos ? data.size() : nl + 1;
    if (progress_->header_bytes + pending_.size() + take >= kNetherNetHeaderLimit) {
      progress_->header_bytes += pending_.size() + take;
      return fail(NetherNetFormatError("HTTP headers too large"));
    }
    pending_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (nl == std::string_view::npos) return state_;
    progress_->header_bytes += pending_.size();
    if (!pending_.ends_with("\r\n")) return fail(NetherNetFormatError("malformed HTTP headers"));
    block_ += pending_;
    pending_.clear();
    if (block_.size() >= 4 && block_.ends_with("\r\n\r\n")) {
      if (parseHead() == State::kFailed) return state_;
      in_body_ = true;
      progress_->stage = "body";
      progress_->body_read = 0;
      request_.body.reserve(progress_->body_length);
    }
  }
  if (in_body_) {
    std::size_t want = progress_->body_length - request_.body.size();
    request_.body.append(data.substr(0, std::min(want, data.size())));
    progress_->body_read = request_.body.size();
    if (request_.body.size() == progress_->body_length) state_ = State::kDone;
  }
  return state_;
}

Error NetherNetRequestReader::End(const Error& read_error) {
  if (state_ == State::kFailed) return error_;
  error_ = read_error;
  state_ = State::kFailed;
  return error_;
}

NetherNetRequestReader::State NetherNetRequestReader::parseHead() {
  std::string_view block(block_);
  block.remove_suffix(4);
  auto lines = httpSplitCRLF(block);
  auto parts = httpSplitSpaces(lines[0]);
  if (parts.size() != 3 || (parts[2] != "HTTP/1.0" && parts[2] != "HTTP/1.1")) {
    return fail(NetherNetFormatError("unsupported HTTP request line"));
  }
  std::string_view target = parts[1];
  if (!target.starts_with('/') || target.starts_with("//") ||
      target.find_first_of("#\r\n\t") != std::string_view::npos) {
    return fail(NetherNetFormatError("expected an origin-form HTTP request target"));
  }
  request_.method = std::string(parts[0]);
  request_.target = std::string(target);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) continue;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !netherNetHeaderName(line.substr(0, colon))) {
      return fail(NetherNetFormatError("ambiguous HTTP headers"));
    }
    std::string name = netherNetCanonicalName(line.substr(0, colon));
    if (request_.headers.contains(name)) {
      return fail(NetherNetFormatError("ambiguous HTTP headers"));
    }
    std::string_view value = httpTrimBlanks(line.substr(colon + 1));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return fail(NetherNetFormatError("invalid HTTP header value"));
    }
    request_.headers[name].emplace_back(value);
  }
  if (request_.headers.contains("Transfer-Encoding") || request_.headers.contains("Expect")) {
    return fail(NetherNetFormatError("unsupported HTTP framing"));
  }
  std::size_t length = 0;
  if (auto it = request_.headers.find("Content-Length"); it != request_.headers.end()) {
    std::string_view v = it->second.front();
    bool ok = !v.empty();
    for (char c : v) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      length = length * 10 + static_cast<std::size_t>(c - '0');
      if (length > kNetherNetBodyLimit) {
        ok = false;  // also stops the sum before it could overflow
        break;
      }
    }
    if (!ok) return fail(NetherNetFormatError("invalid HTTP body length"));
  }
  progress_->body_length = length;
  return state_;
}

Result<NetherNetRequest> readNetherNetRequest(std::string_view stream,
                                              NetherNetProgress* progress) {
  NetherNetRequestReader reader(progress);
  if (stream.empty()) return Fail(reader.End(Error(ErrNetherNetEOF)));
  auto state = reader.Feed(stream);
  if (state == NetherNetRequestReader::State::kDone) return std::move(reader.request());
  return Fail(reader.End(Error(ErrNetherNetEOF)));
}

bool netherNetHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), httpTokenChar);
}

std::string netherNetCanonicalName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::set<std::string> netherNetConnectionHeaders(const NetherNetHeaders& headers) {
  std::set<std::string> out;
  auto it = headers.find("Connection");
  if (it == headers.end()) return out;
  for (const auto& value : it->second) {
    for (const auto& item : base::Split(value, ',')) {
      std::string_view t = base::TrimSpace(item);
      if (!t.empty()) out.insert(base::ToLower(t));
    }
  }
  return out;
}

bool netherNetHopByHop(std::string_view name) {
  static constexpr std::string_view kHop[] = {"te",
                                              "host",
                                              "expect",
                                              "trailer",
                                              "upgrade",
                                              "connection",
                                              "keep-alive",
                                              "content-length",
                                              "transfer-encoding",
                                              "proxy-authenticate",
                                              "proxy-authorization"};
  return std::any_of(std::begin(kHop), std::end(kHop),
                     [&](std::string_view h) { return base::EqualFold(h, name); });
}

std::string respondNetherNet(int status, std::string_view content_type, std::string_view body,
                             const NetherNetHeaders* headers) {
  NetherNetHeaders out;
  out["Content-Type"] = {
      std::string(content_type.empty() ? "application/octet-stream" : content_type)};
  out["Content-Length"] = {std::to_string(body.size())};
  out["Connection"] = {"close"};
  if (headers != nullptr) {
    auto listed = netherNetConnectionHeaders(*headers);
    for (const auto& [name, values] : *headers) {
      if (netherNetHopByHop(name) || listed.contains(base::ToLower(name)) ||
          base::EqualFold(name, "Content-Type") || base::EqualFold(name, "Content-Encoding")) {
        continue;
      }
      auto& dst = out[netherNetCanonicalName(name)];
      dst.insert(dst.end(), values.begin(), values.end());
    }
  }
  std::string text = fmt::format("HTTP/1.1 {} {}\r\n", status, net::StatusText(status));
  for (const auto& [name, values] : out) {
    for (std::string value : values) {
      std::replace(value.begin(), value.end(), '\r', ' ');
      std::replace(value.begin(), value.end(), '\n', ' ');
      text += name;
      text += ": ";
      text += base::TrimSpace(value);
      text += "\r\n";
    }
  }
  text += "\r\n";
  text += body;
  return text;
}

}  // namespace kv::tunnel::nethernet
