// The Secret Service (libsecret) form of SecretStore. Each call runs libsecret's asynchronous API
// on a main context of its own, so it never touches the default context that GTK runs on, and a
// timer on that context cancels the call when the deadline passes.
#include <libsecret/secret.h>

#include <chrono>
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
                              0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

using desktop::platform::ErrorPtr;
using desktop::platform::GPtr;
using desktop::platform::ObjectPtr;
using HashPtr = GPtr<GHashTable, g_hash_table_unref>;
void unref_value(SecretValue* v) { secret_value_unref(v); }
using ValuePtr = GPtr<SecretValue, unref_value>;
using ContextPtr = GPtr<GMainContext, g_main_context_unref>;

void free_items(GList* items) { g_list_free_full(items, g_object_unref); }
using ItemsPtr = GPtr<GList, free_items>;

// Runs asynchronous libsecret calls one after the other on a private main context, all within one
// deadline: when it passes, the call in progress is cancelled.
class PrivateLoop {
 public:
  explicit PrivateLoop(std::chrono::milliseconds deadline) {
    g_main_context_push_thread_default(context_.get());
    timer_ = g_timeout_source_new(static_cast<guint>(deadline.count()));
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
  ~PrivateLoop() {
    release_result();
    g_source_destroy(timer_);
    g_source_unref(timer_);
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

 private:
  void release_result() { result_.reset(); }

  ContextPtr context_{g_main_context_new()};
  ObjectPtr<GCancellable> cancellable_{g_cancellable_new()};
  GSource* timer_ = nullptr;
  ObjectPtr<GAsyncResult> result_;
  bool timed_out_ = false;
};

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
    HashPtr attrs(attributes());
    ValuePtr value(secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain"));
    secret_password_storev_binary(&kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT, label_.c_str(), value.get(),
                                  loop.cancellable(), &PrivateLoop::on_done, loop.data());
    ErrorPtr error;
    secret_password_store_finish(loop.wait(), error.out());
    if (error.get()) return fail(failure_text(loop, error.get()));
    return {};
  }

  Result<std::optional<std::string>> load() override {
    auto left = time_left();
    if (!left) return fail(timeout_text());
    PrivateLoop loop(*left);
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
    secret_service_search(nullptr, &kSchema, attrs.get(),
                          static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | extra),
                          loop.cancellable(), &PrivateLoop::on_done, loop.data());
    ErrorPtr error;
    ItemsPtr items(secret_service_search_finish(nullptr, loop.wait(), error.out()));
    if (error.get()) return fail(failure_text(loop, error.get()));
    return items;
  }

  GHashTable* attributes() const {
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service_.c_str()));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account_.c_str()));
    return attrs;
  }

  // What is left of the deadline; nothing once it has passed.
  std::optional<std::chrono::milliseconds> time_left() const {
    if (!until_) return deadline_;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*until_ - std::chrono::steady_clock::now());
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
