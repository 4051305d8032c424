#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <utility>

namespace qm {

// A concurrent task of the system: a coroutine on one event loop.
template <class T>
using Task = asio::awaitable<T>;

// Completion token that gives an operation's error code as a value beside its
// result, so expected failures never travel as exceptions.
inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Logs what a task let escape; nothing it threw is ever lost.
void logEscaped(std::exception_ptr e);

// Starts a concurrent task; anything it throws is logged.
template <class Executor, class Awaitable>
void spawn(Executor&& ex, Awaitable&& task) {
  asio::co_spawn(std::forward<Executor>(ex), std::forward<Awaitable>(task),
                 [](std::exception_ptr e) { logEscaped(e); });
}

}  // namespace qm
