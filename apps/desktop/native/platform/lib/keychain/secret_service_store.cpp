// The Secret Service (libsecret) form of SecretStore. Each call runs libsecret's asynchronous API
// on a main context of its own, so it never touches the default context that GTK runs on, and a
// timer on that context cancels the call when the deadline passes. The deadline is for the
// service's answers only: while the service shows the user a prompt (to unlock the keyring), the
// clock stands still, for the command that asked and for the commands waiting behind it.
// The session's object path, which the service only gives out through its "unstable" part, lets a
// command close the session it opened; libsecret itself never closes one.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "lib/keychain/secret_store.hpp"
#include "lib/platform/gobject.hpp"
#include "lumox/build_info.hpp"

namespace lumox::keychain {
namespace {

// Attributes are matched alone (the schema name is not), so an item written by another tool with
// the same service and account is the same item.
const std::string kSchemaName = std::string(build_info::kAppId) + ".Secret";
const SecretSchema kSchema = {kSchemaName.c_str(),
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

using desktop::platform::ErrorPtr;
using desktop::platform::GPtr;
using desktop::platform::ObjectPtr;
using HashPtr = GPtr<GHashTable, g_hash_table_unref>;
void unref_value(SecretValue* v) { secret_value_unref(v); }
using ValuePtr = GPtr<SecretValue, unref_value>;
using ContextPtr = GPtr<GMainContext, g_main_context_unref>;

void free_items(GList* items) { g_list_free_full(items, g_object_unref); }
using ItemsPtr = GPtr<GList, free_items>;

using Clock = std::chrono::steady_clock;

// The spans of time during which a prompt of the Secret Service waited for the user, shared by
// every command of the process: a command queued behind one that prompts must not count the
// user's time at the prompt against its own deadline either.
class PromptSpans {
 public:
  static PromptSpans& instance() {
    static PromptSpans spans;
    return spans;
  }
  // Returns the span's number for end().
  std::uint64_t begin(Clock::time_point at) {
    std::lock_guard lock(mutex_);
    spans_.push_back({++last_, at, std::nullopt});
    // Only spans since the oldest waiting command matter; commands are called a few at a time.
    while (spans_.size() > kKept && spans_.front().end) spans_.pop_front();
    return last_;
  }
  void end(std::uint64_t id, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    for (auto& s : spans_)
      if (s.id == id) s.end = at;
  }
  // How much of [from, to] was spent at a prompt.
  Clock::duration within(Clock::time_point from, Clock::time_point to) const {
    std::lock_guard lock(mutex_);
    Clock::duration total{};
    for (const auto& s : spans_) {
      const auto start = std::max(s.start, from);
      const auto stop = std::min(s.end.value_or(to), to);
      if (stop > start) total += stop - start;
    }
    return total;
  }

 private:
  static constexpr std::size_t kKept = 64;
  struct Span {
    std::uint64_t id;
    Clock::time_point start;
    std::optional<Clock::time_point> end;
  };
  mutable std::mutex mutex_;
  std::deque<Span> spans_;
  std::uint64_t last_ = 0;
};

// Runs asynchronous libsecret calls one after the other on a private main context, all within one
// deadline: when it passes, the call in progress is cancelled. While a prompt waits for the user
// the deadline is held, and what was left of it runs on once the prompt has been answered.
class PrivateLoop {
 public:
  explicit PrivateLoop(std::chrono::milliseconds deadline) : until_(Clock::now() + deadline) {
    g_main_context_push_thread_default(context_.get());
    arm(deadline);
  }
  ~PrivateLoop() {
    release_result();
    if (service_) {
      g_object_set_qdata(G_OBJECT(service_.get()), quark(), nullptr);
      close_session();
    }
    service_.reset();
    disarm();
    g_main_context_pop_thread_default(context_.get());
  }
  PrivateLoop(const PrivateLoop&) = delete;
  PrivateLoop& operator=(const PrivateLoop&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }

  // Waits for the call's callback and hands back its result, which stays valid until the next
  // call starts or the loop ends.
  GAsyncResult* wait() {
    while (!result_) g_main_context_iteration(context_.get(), TRUE);
    return result_.get();
  }

  // The callback to give every call; it releases the result of the call before.
  static void on_done(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<PrivateLoop*>(data);
    self->result_ = desktop::platform::ref_object(result);
  }
  void* data() {
    release_result();
    return this;
  }

  bool timed_out() const { return timed_out_; }

  // The service this loop's calls go through; its prompts hold this loop's deadline.
  void use_service(ObjectPtr<SecretService> service) {
    service_ = std::move(service);
    g_object_set_qdata(G_OBJECT(service_.get()), quark(), this);
  }
  SecretService* service() const { return service_.get(); }
  static PrivateLoop* of(SecretService* service) {
    return static_cast<PrivateLoop*>(g_object_get_qdata(G_OBJECT(service), quark()));
  }

  // The service has answered with a prompt: from here on the user is being asked.
  void prompt_shown() {
    if (prompting_++ > 0) return;
    prompt_started_ = Clock::now();
    prompt_span_ = PromptSpans::instance().begin(prompt_started_);
    disarm();
  }
  void prompt_answered() {
    if (prompting_ == 0 || --prompting_ > 0) return;
    const auto now = Clock::now();
    PromptSpans::instance().end(prompt_span_, now);
    until_ += now - prompt_started_;
    if (timed_out_) return;
    arm(std::max(std::chrono::ceil<std::chrono::milliseconds>(until_ - now), std::chrono::milliseconds(1)));
  }

 private:
  // Each command has a service object and so a session of its own; left open, every command would
  // leave one behind in the keyring until the program ends. Nobody waits for the answer.
  void close_session() {
    const gchar* path = secret_service_get_session_dbus_path(service_.get());
    if (!path) return;
    g_dbus_connection_call(g_dbus_proxy_get_connection(G_DBUS_PROXY(service_.get())),
                           g_dbus_proxy_get_name(G_DBUS_PROXY(service_.get())), path, "org.freedesktop.Secret.Session",
                           "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
  }
  static GQuark quark() { return g_quark_from_static_string("lumox-keyring-loop"); }

  void arm(std::chrono::milliseconds after) {
    timer_ = g_timeout_source_new(static_cast<guint>(after.count()));
    g_source_set_callback(
        timer_,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<PrivateLoop*>(data);
          self->timed_out_ = true;
          g_cancellable_cancel(self->cancellable_.get());
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(timer_, context_.get());
  }
  void disarm() {
    if (!timer_) return;
    g_source_destroy(timer_);
    g_source_unref(timer_);
    timer_ = nullptr;
  }
  void release_result() { result_.reset(); }

  ContextPtr context_{g_main_context_new()};
  ObjectPtr<GCancellable> cancellable_{g_cancellable_new()};
  GSource* timer_ = nullptr;
  ObjectPtr<GAsyncResult> result_;
  ObjectPtr<SecretService> service_;
  Clock::time_point until_;
  Clock::time_point prompt_started_;
  std::uint64_t prompt_span_ = 0;
  int prompting_ = 0;
  bool timed_out_ = false;
};

// A SecretService whose prompts tell the loop of the call that they wait for the user. libsecret
// runs every prompt of a service (unlocking, deleting) through this class's prompt function.
struct PromptAwareService {
  SecretService parent;
};
struct PromptAwareServiceClass {
  SecretServiceClass parent_class;
};

G_DEFINE_TYPE(PromptAwareService, lumox_prompt_aware_service, SECRET_TYPE_SERVICE)

struct PendingPrompt {
  GAsyncReadyCallback callback;
  gpointer user_data;
  SecretService* service;
};

void prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type, GCancellable* cancellable,
                  GAsyncReadyCallback callback, gpointer user_data) {
  if (auto* loop = PrivateLoop::of(self)) loop->prompt_shown();
  auto* pending = new PendingPrompt{callback, user_data, self};
  SECRET_SERVICE_CLASS(lumox_prompt_aware_service_parent_class)
      ->prompt_async(
          self, prompt, return_type, cancellable,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<PendingPrompt> p(static_cast<PendingPrompt*>(data));
            if (auto* loop = PrivateLoop::of(p->service)) loop->prompt_answered();
            p->callback(source, result, p->user_data);
          },
          pending);
}

void lumox_prompt_aware_service_class_init(PromptAwareServiceClass* klass) {
  klass->parent_class.prompt_async = prompt_async;
}
void lumox_prompt_aware_service_init(PromptAwareService*) {}

// Items in a locked collection can be found but neither read nor deleted; libsecret's simple
// calls then answer "nothing there", which would hide the session instead of reporting that it
// cannot be reached.
constexpr const char* kLockedText = "the keyring is locked: unlock it and try again";

class SecretServiceStore final : public SecretStore {
 public:
  SecretServiceStore(std::string service, std::string account, std::string label, std::chrono::milliseconds deadline,
                     std::optional<std::chrono::steady_clock::time_point> called)
      : service_(std::move(service)), account_(std::move(account)), label_(std::move(label)), deadline_(deadline),
        until_(called ? std::optional(*called + deadline) : std::nullopt) {}

  Result<void> store(const std::string& data) override {
    auto left = time_left();
    if (!left) return fail(timeout_text());
    PrivateLoop loop(*left);
    if (auto opened = open(loop); !opened) return opened;
    HashPtr attrs(attributes());
    ValuePtr value(secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain"));
    secret_service_store(loop.service(), &kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT, label_.c_str(), value.get(),
                         loop.cancellable(), &PrivateLoop::on_done, loop.data());
    ErrorPtr error;
    secret_service_store_finish(loop.service(), loop.wait(), error.out());
    if (error.get()) return fail(failure_text(loop, error.get()));
    return {};
  }

  Result<std::optional<std::string>> load() override {
    auto left = time_left();
    if (!left) return fail(timeout_text());
    PrivateLoop loop(*left);
    if (auto opened = open(loop); !opened) return std::move(opened).error();
    auto items = search(loop, SECRET_SEARCH_LOAD_SECRETS);
    if (!items) return std::move(items).error();
    bool locked = false;
    for (GList* l = items->get(); l; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      ValuePtr value(secret_item_get_secret(item));
      if (!value.get()) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value.get(), &length);
      return std::optional<std::string>{std::string(bytes, length)};
    }
    if (locked) return fail(kLockedText);
    return std::optional<std::string>{};
  }

  Result<void> clear() override {
    auto left = time_left();
    if (!left) return fail(timeout_text());
    PrivateLoop loop(*left);
    if (auto opened = open(loop); !opened) return std::move(opened).error();
    auto items = search(loop, SECRET_SEARCH_NONE);
    if (!items) return std::move(items).error();
    bool locked = false;
    for (GList* l = items->get(); l; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      secret_item_delete(item, loop.cancellable(), &PrivateLoop::on_done, loop.data());
      ErrorPtr error;
      secret_item_delete_finish(item, loop.wait(), error.out());
      if (error.get()) return fail(failure_text(loop, error.get()));
    }
    // What stays behind in a locked collection would come back once it is unlocked.
    if (locked) return fail(kLockedText);
    return {};
  }

 private:
  // Every matching item, locked or not. Locked ones are unlocked first where the Secret Service
  // can ask the user (an unlock prompt); where it cannot, they stay locked.
  Result<ItemsPtr> search(PrivateLoop& loop, SecretSearchFlags extra) const {
    HashPtr attrs(attributes());
    secret_service_search(loop.service(), &kSchema, attrs.get(),
                          static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | extra),
                          loop.cancellable(), &PrivateLoop::on_done, loop.data());
    ErrorPtr error;
    ItemsPtr items(secret_service_search_finish(loop.service(), loop.wait(), error.out()));
    if (error.get()) return fail(failure_text(loop, error.get()));
    return items;
  }

  // A service object of the command's own, so that its prompts know the command's loop. Opening
  // it is a call the service must answer like any other.
  Result<void> open(PrivateLoop& loop) const {
    secret_service_open(lumox_prompt_aware_service_get_type(), nullptr, SECRET_SERVICE_NONE, loop.cancellable(),
                        &PrivateLoop::on_done, loop.data());
    ErrorPtr error;
    ObjectPtr<SecretService> service(secret_service_open_finish(loop.wait(), error.out()));
    if (error.get()) return fail(failure_text(loop, error.get()));
    loop.use_service(std::move(service));
    return {};
  }

  GHashTable* attributes() const {
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service_.c_str()));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account_.c_str()));
    return attrs;
  }

  // What is left of the deadline; nothing once it has passed. Time the user spent at a prompt
  // since the call, this command's or another's, does not count.
  std::optional<std::chrono::milliseconds> time_left() const {
    if (!until_) return deadline_;
    const auto now = Clock::now();
    const auto at_prompt = PromptSpans::instance().within(*until_ - deadline_, now);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*until_ + at_prompt - now);
    if (left.count() <= 0) return std::nullopt;
    return left;
  }

  std::string timeout_text() const {
    std::string text = "the keyring did not answer within ";
    if (deadline_.count() % 1000 == 0) {
      text += std::to_string(deadline_.count() / 1000);
      text += " s";
    } else {
      text += std::to_string(deadline_.count());
      text += " ms";
    }
    return text;
  }

  // A call that D-Bus gave up on is the same silence as one our deadline cut, and is worded so:
  // D-Bus's own "Timeout was reached" says nothing about the keyring.
  std::string failure_text(const PrivateLoop& loop, const GError* error) const {
    if (loop.timed_out() || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT))
      return timeout_text();
    return error->message ? error->message : "Secret Service failure";
  }

  std::string service_;
  std::string account_;
  std::string label_;
  std::chrono::milliseconds deadline_;
  std::optional<std::chrono::steady_clock::time_point> until_;
};

}  // namespace

std::unique_ptr<SecretStore> make_secret_service_store(std::string service, std::string account, std::string label,
                                                       std::chrono::milliseconds deadline,
                                                       std::optional<std::chrono::steady_clock::time_point> called) {
  return std::make_unique<SecretServiceStore>(std::move(service), std::move(account), std::move(label), deadline,
                                              called);
}

}  // namespace lumox::keychain
