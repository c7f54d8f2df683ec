// Names of Asio and Beast as the server's internals use them.
#pragma once

// Every file of the Windows build must see Asio on the same threads (the top CMakeLists.txt).
#if defined(_WIN32) && !defined(BOOST_ASIO_HAS_PTHREADS)
#error "the Windows build defines BOOST_ASIO_HAS_PTHREADS for every file"
#endif

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>

namespace kv::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using RequestMessage = http::request<http::string_body>;

}  // namespace kv::net::detail
