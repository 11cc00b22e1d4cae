// What a handler receives when it takes over a connection (the WebSocket
// upgrade): the connection, the request as read and the bytes read after it.
// Beast types: include only in the few files that take connections over.
#pragma once
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "transport/http.h"

namespace transport {

struct Takeover {
  boost::beast::tcp_stream stream;
  boost::beast::http::request<boost::beast::http::string_body> request;
  boost::beast::flat_buffer buffer;
};

}  // namespace transport
