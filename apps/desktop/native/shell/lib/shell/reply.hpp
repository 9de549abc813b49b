// The answer channel of one command call from the page.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace lumox::desktop::shell {

// What a command answered: a JSON value on success, one error text on failure.
struct Answer {
  bool ok = true;
  // The result when ok. Objects keep their keys in the order they were written: the page sees
  // records as they are declared.
  nlohmann::ordered_json value;
  std::string error;  // the error text when !ok
};

// A copyable handle through which one command call is answered exactly once, from any thread.
// The first resolve() or reject() wins; later ones are ignored and return false. When the last
// copy goes away unanswered (a task that threw, a lambda dropped on the floor), the call is
// rejected with a fixed text so that the page's promise never hangs.
class Reply {
 public:
  using Sink = std::function<void(Answer)>;

  // `sink` receives the one answer. The bridge's sink hands it to the main thread; tests pass
  // their own.
  explicit Reply(Sink sink);

  bool resolve(nlohmann::ordered_json value) const;
  bool reject(std::string error) const;
  bool answered() const;

  static constexpr const char* kDroppedText = "command ended without an answer";

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace lumox::desktop::shell
