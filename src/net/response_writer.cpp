#include <cstdio>

#include "base/strings.h"
#include "net/detail/connection.h"
#include "net/detail/server_response_writer.h"
#include "net/detail/server_text.h"

namespace kv::net {

void ResponseWriter::Reply(int status, std::string_view body, std::string_view content_type) {
  SetHeader("Content-Type", content_type);
  SetHeader("Content-Length", std::to_string(body.size()));
  WriteHeader(status);
  Write(body);
}

namespace detail {

namespace {
bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }
}  // namespace

ServerResponseWriter::ServerResponseWriter(Connection& conn, const Request& req,
                                           const RequestMessage& msg, Context ctx)
    : conn_(conn),
      msg_(msg),
      ctx_(std::move(ctx)),
      server_ctx_(conn.ServerContext()),
      head_(req.method == "HEAD"),
      http11_(msg.version() >= 11),
      keep_alive_(msg.keep_alive()),
      upgrade_request_(websocket::is_upgrade(msg)) {}

void ServerResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  if (wrote_header_) return;
  headers_.erase(std::string(name));
  headers_.emplace(name, value);
}

void ServerResponseWriter::AddHeader(std::string_view name, std::string_view value) {
  if (wrote_header_) return;
  headers_.emplace(name, value);
}

void ServerResponseWriter::WriteHeader(int status) {
  if (wrote_header_ || (status >= 100 && status < 200)) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  wrote_header_ = true;
  if (auto it = headers_.find("Content-Length"); it != headers_.end()) {
    if (auto n = base::ParseInt(base::TrimSpace(it->second)); n && *n >= 0) {
      declared_length_ = static_cast<std::uint64_t>(*n);
    } else {
      headers_.erase(it);
    }
  }
}

bool ServerResponseWriter::Write(std::string_view data) {
  if (upgraded_ || failed_) return false;
  if (!wrote_header_) WriteHeader(200);
  if (!bodyAllowed(status_)) return data.empty();
  bool complete = true;
  if (declared_length_) {
    std::uint64_t used = (head_ ? head_bytes_ : sent_bytes_ + buffer_.size());
    std::uint64_t room = *declared_length_ > used ? *declared_length_ - used : 0;
    if (data.size() > room) {
      data = data.substr(0, room);
      complete = false;
    }
  }
  if (head_) {
    head_bytes_ += data.size();
    return complete;
  }
  buffer_.append(data);
  if (buffer_.size() >= kFlushAt && !flushOut(false)) return false;
  return complete;
}

bool ServerResponseWriter::Flush() {
  if (upgraded_ || failed_) return false;
  if (!wrote_header_) WriteHeader(200);
  return flushOut(false);
}

void ServerResponseWriter::Abandon() {
  buffer_.clear();
  failed_ = true;
  keep_alive_ = false;
}

bool ServerResponseWriter::Finish() {
  if (upgraded_ || failed_) return false;
  if (!wrote_header_) WriteHeader(200);
  if (!flushOut(true) || failed_) return false;
  if (framing_ == Framing::kLength && !head_ && declared_length_ &&
      sent_bytes_ != *declared_length_) {
    return false;  // the client still waits for bytes that will never come
  }
  return keep_alive_ && framing_ != Framing::kUntilClose;
}

bool ServerResponseWriter::Abort() {
  if (upgraded_ || header_sent_) return false;
  headers_.clear();
  buffer_.clear();
  head_bytes_ = 0;
  declared_length_.reset();
  wrote_header_ = false;
  keep_alive_ = false;
  SetHeader("Content-Type", "text/plain; charset=utf-8");
  WriteHeader(500);
  Write("500 internal server error\n");
  return Finish();
}

Result<std::shared_ptr<WebSocket>> ServerResponseWriter::UpgradeWebSocket() {
  if (!upgrade_request_) return Fail("websocket upgrade: not an upgrade request");
  if (wrote_header_ || upgraded_) return Fail("websocket upgrade: response already started");
  wrote_header_ = true;
  upgraded_ = true;
  auto ws = conn_.Upgrade(msg_, headers_);
  if (!ws) return Fail(Wrap(ws.error(), "websocket upgrade"));
  return ws;
}

bool ServerResponseWriter::flushOut(bool final) {
  std::string out;
  if (!header_sent_) out = header(final);
  if (!buffer_.empty() && !head_ && framing_ != Framing::kNone) {
    if (framing_ == Framing::kChunked) {
      char size[32];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", buffer_.size());
      out.append(size, static_cast<size_t>(n));
      out += buffer_;
      out += "\r\n";
    } else {
      out += buffer_;
    }
    sent_bytes_ += buffer_.size();
  }
  buffer_.clear();
  if (final && framing_ == Framing::kChunked && !head_) out += "0\r\n\r\n";
  if (out.empty()) return true;
  if (!conn_.WriteAll(out)) {
    failed_ = true;
    conn_.CancelRequest();
  }
  return !failed_;
}

std::string ServerResponseWriter::header(bool final) {
  header_sent_ = true;
  headers_.erase("Transfer-Encoding");
  if (!bodyAllowed(status_)) {
    framing_ = Framing::kNone;
    if (status_ != 304) headers_.erase("Content-Length");
  } else if (declared_length_) {
    framing_ = Framing::kLength;
  } else if (final) {
    std::uint64_t n = head_ ? head_bytes_ : buffer_.size();
    headers_.emplace("Content-Length", std::to_string(n));
    declared_length_ = n;
    framing_ = Framing::kLength;
  } else if (http11_) {
    headers_.emplace("Transfer-Encoding", "chunked");
    framing_ = Framing::kChunked;
    conn_.SetLongLived();
  } else {
    framing_ = Framing::kUntilClose;
    conn_.SetLongLived();
  }
  auto conn_header = headers_.find("Connection");
  bool handler_closes =
      conn_header != headers_.end() && base::EqualFold(conn_header->second, "close");
  if (handler_closes || framing_ == Framing::kUntilClose || conn_.ServerStopping() ||
      conn_.BodyUnread()) {
    keep_alive_ = false;
  }
  headers_.erase("Connection");
  if (!keep_alive_) {
    headers_.emplace("Connection", "close");
  } else if (!http11_) {
    headers_.emplace("Connection", "keep-alive");
  }

  std::string out = "HTTP/1.1 " + std::to_string(status_) + " " + ReasonPhrase(status_) + "\r\n";
  for (const auto& [name, value] : headers_) {
    if (!ValidHeaderName(name)) continue;
    out += name;
    out += ": ";
    out += HeaderValue(value);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace detail
}  // namespace kv::net
