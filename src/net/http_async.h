#pragma once
// The HTTP client for coroutines: the same blocking calls, run on the runtime's blocking pool so
// that no executor thread waits on the network.

#include <boost/asio/awaitable.hpp>

#include "net/http_client.h"

namespace kelm::runtime {
class Runtime;
}

namespace kelm::net {

boost::asio::awaitable<Result<HttpResponse>> http_send_async(runtime::Runtime& runtime,
                                                             HttpRequest request);

// The callbacks run on a thread of the blocking pool, one call at a time, in order.
boost::asio::awaitable<Result<HttpResponseHead>> http_stream_async(runtime::Runtime& runtime,
                                                                   HttpRequest request,
                                                                   OnHttpHead on_head,
                                                                   OnHttpChunk on_chunk);

}  // namespace kelm::net
