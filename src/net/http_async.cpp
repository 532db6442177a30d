#include "net/http_async.h"

#include "runtime/runtime.h"

namespace kelm::net {

// The jobs are named before they are handed over: g++ 12 destroys a lambda temporary passed by
// value to a coroutine from inside another coroutine twice.

boost::asio::awaitable<Result<HttpResponse>> http_send_async(runtime::Runtime& runtime,
                                                             HttpRequest request) {
  auto job = [request = std::move(request)] { return http_send(request); };
  co_return co_await runtime.on_blocking_pool(std::move(job));
}

boost::asio::awaitable<Result<HttpResponseHead>> http_stream_async(runtime::Runtime& runtime,
                                                                   HttpRequest request,
                                                                   OnHttpHead on_head,
                                                                   OnHttpChunk on_chunk) {
  auto job = [request = std::move(request), on_head = std::move(on_head),
              on_chunk = std::move(on_chunk)] { return http_stream(request, on_head, on_chunk); };
  co_return co_await runtime.on_blocking_pool(std::move(job));
}

}  // namespace kelm::net
