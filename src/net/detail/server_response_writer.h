// The ResponseWriter a handler gets: builds the answer and writes it through its connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "net/detail/beast.h"
#include "net/http_server.h"

namespace kv::net::detail {

class Connection;

// Used by the handler's thread only.
class ServerResponseWriter : public ResponseWriter {
 public:
  ServerResponseWriter(Connection& conn, const Request& req, const RequestMessage& msg,
                       Context ctx);

  const Context& Ctx() const override { return ctx_; }
  const Context& ServerCtx() const override { return server_ctx_; }
  void SetHeader(std::string_view name, std::string_view value) override;
  void AddHeader(std::string_view name, std::string_view value) override;
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  bool HeaderWritten() const override { return wrote_header_; }
  void Abandon() override;
  Result<std::shared_ptr<WebSocket>> UpgradeWebSocket() override;

  // Completes the response; true when the connection may carry another request.
  bool Finish();
  // A handler threw: a 500 if nothing went out yet, otherwise the response is cut short.
  bool Abort();

 private:
  enum class Framing { kNone, kLength, kChunked, kUntilClose };
  static constexpr size_t kFlushAt = 32 * 1024;

  bool flushOut(bool final);
  std::string header(bool final);

  Connection& conn_;
  const RequestMessage& msg_;
  Context ctx_;
  const Context server_ctx_;
  const bool head_;
  const bool http11_;
  bool keep_alive_;
  const bool upgrade_request_;

  Headers headers_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool header_sent_ = false;
  bool upgraded_ = false;
  bool failed_ = false;
  Framing framing_ = Framing::kNone;
  std::optional<std::uint64_t> declared_length_;
  std::string buffer_;
  std::uint64_t sent_bytes_ = 0;
  std::uint64_t head_bytes_ = 0;
};

}  // namespace kv::net::detail
