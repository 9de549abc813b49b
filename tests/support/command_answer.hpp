// Runs one of the desktop's asynchronous commands and waits for its answer, so that a test reads
// like a call while the program's own path (the command calling back when its reply is in) is the
// one under test.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "lumox/result.hpp"

namespace lumox::test {

// The argument a completion callback of type std::function<void(A)> is called with.
template <class Finish>
struct CallbackArgument;
template <class A>
struct CallbackArgument<std::function<void(A)>> {
  using type = std::decay_t<A>;
};

// The answer of `command(given..., finish)`, or an error when none came within `patience`. The
// command's last parameter is its completion callback; whatever it is called with is the answer.
template <class... Params, class... Given>
auto answer_within(std::chrono::seconds patience, void (*command)(Params...), Given&&... given) {
  using Finish = std::decay_t<std::tuple_element_t<sizeof...(Params) - 1, std::tuple<Params...>>>;
  using Answer = typename CallbackArgument<Finish>::type;
  // Shared with the callback, which may still run after a wait that gave up.
  auto outcome = std::make_shared<std::promise<Answer>>();
  auto future = outcome->get_future();
  command(std::forward<Given>(given)..., Finish([outcome](Answer a) { outcome->set_value(std::move(a)); }));
  if (future.wait_for(patience) != std::future_status::ready)
    return Answer(lumox::fail("the command gave no answer within " + std::to_string(patience.count()) + " s"));
  return future.get();
}

// The same with a minute's patience, far past any deadline the commands keep themselves.
template <class... Params, class... Given>
auto answer(void (*command)(Params...), Given&&... given) {
  return answer_within(std::chrono::seconds(60), command, std::forward<Given>(given)...);
}

}  // namespace lumox::test
