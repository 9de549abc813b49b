/*
 * Copies of a Reply share one State whose atomic flag lets only the first resolve or reject reach
 * the sink; destroying the last copy unanswered rejects with kDroppedText.
 */
#include "lib/shell/reply.hpp"

#include <atomic>

namespace lumox::desktop::shell {

struct Reply::State {
  Sink sink;
  std::atomic<bool> done{false};

  explicit State(Sink s) : sink(std::move(s)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  bool answer(Answer a) {
    // One atomic exchange checks and marks, so racing answers reach the sink once.
    if (done.exchange(true)) return false;
    if (sink) sink(std::move(a));
    return true;
  }

  ~State() {
    if (!done.load()) answer(Answer{false, nullptr, kDroppedText});
  }
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

bool Reply::resolve(nlohmann::ordered_json value) const { return state_->answer(Answer{true, std::move(value), {}}); }

bool Reply::reject(std::string error) const { return state_->answer(Answer{false, nullptr, std::move(error)}); }

bool Reply::answered() const { return state_->done.load(); }

}  // namespace lumox::desktop::shell
