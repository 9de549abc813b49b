// The Secret Service (libsecret) form of SecretStore. Each call runs libsecret's asynchronous API
// on a main context of its own, so it never touches the default context that GTK runs on, and a
// timer on that context cancels the call when the deadline passes.
#include <libsecret/secret.h>

#include "lib/keychain/secret_store.hpp"

namespace lumox::keychain {
namespace {

// Attributes are matched alone (the schema name is not), so an item written by another tool with
// the same service and account is the same item.
const SecretSchema kSchema = {"app.lumox.desktop.Secret",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

template <class T, void (*Free)(T*)>
struct GPtr {
  T* p = nullptr;
  GPtr() = default;
  explicit GPtr(T* v) : p(v) {}
  GPtr(const GPtr&) = delete;
  GPtr& operator=(const GPtr&) = delete;
  ~GPtr() {
    if (p) Free(p);
  }
  T* get() const { return p; }
  T** out() { return &p; }
};
using ErrorPtr = GPtr<GError, g_error_free>;
using HashPtr = GPtr<GHashTable, g_hash_table_unref>;
void unref_value(SecretValue* v) { secret_value_unref(v); }
using ValuePtr = GPtr<SecretValue, unref_value>;
using ContextPtr = GPtr<GMainContext, g_main_context_unref>;

// Runs one asynchronous libsecret call to its end on a private main context.
class PrivateLoop {
 public:
  explicit PrivateLoop(std::chrono::milliseconds deadline) : deadline_(deadline) {
    g_main_context_push_thread_default(context_.get());
  }
  ~PrivateLoop() {
    if (timer_) {
      g_source_destroy(timer_);
      g_source_unref(timer_);
    }
    g_main_context_pop_thread_default(context_.get());
    g_object_unref(cancellable_);
  }
  PrivateLoop(const PrivateLoop&) = delete;
  PrivateLoop& operator=(const PrivateLoop&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

  // Starts the timer, waits for the call's callback and hands back its result.
  GAsyncResult* wait() {
    timer_ = g_timeout_source_new(static_cast<guint>(deadline_.count()));
    g_source_set_callback(
        timer_,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<PrivateLoop*>(data);
          self->timed_out_ = true;
          g_cancellable_cancel(self->cancellable_);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(timer_, context_.get());
    while (!result_) g_main_context_iteration(context_.get(), TRUE);
    return result_;
  }

  static void on_done(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<PrivateLoop*>(data);
    self->result_ = G_ASYNC_RESULT(g_object_ref(result));
  }

  bool timed_out() const { return timed_out_; }

  void release_result() {
    if (result_) g_object_unref(result_);
    result_ = nullptr;
  }

 private:
  std::chrono::milliseconds deadline_;
  ContextPtr context_{g_main_context_new()};
  GCancellable* cancellable_ = g_cancellable_new();
  GSource* timer_ = nullptr;
  GAsyncResult* result_ = nullptr;
  bool timed_out_ = false;
};

class SecretServiceStore final : public SecretStore {
 public:
  SecretServiceStore(std::string service, std::string account, std::string label, std::chrono::milliseconds deadline)
      : service_(std::move(service)), account_(std::move(account)), label_(std::move(label)), deadline_(deadline) {}

  Result<void> store(const std::string& data) override {
    PrivateLoop loop(deadline_);
    HashPtr attrs(attributes());
    ValuePtr value(secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain"));
    secret_password_storev_binary(&kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT, label_.c_str(), value.get(),
                                  loop.cancellable(), &PrivateLoop::on_done, &loop);
    ErrorPtr error;
    secret_password_store_finish(loop.wait(), error.out());
    loop.release_result();
    if (error.get()) return fail(failure_text(loop, error.get()));
    return {};
  }

  Result<std::optional<std::string>> load() override {
    PrivateLoop loop(deadline_);
    HashPtr attrs(attributes());
    secret_password_lookupv(&kSchema, attrs.get(), loop.cancellable(), &PrivateLoop::on_done, &loop);
    ErrorPtr error;
    ValuePtr value(secret_password_lookup_binary_finish(loop.wait(), error.out()));
    loop.release_result();
    if (error.get()) return fail(failure_text(loop, error.get()));
    // libsecret answers "no match" with no value and no error.
    if (!value.get()) return std::optional<std::string>{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>{std::string(bytes, length)};
  }

  Result<void> clear() override {
    PrivateLoop loop(deadline_);
    HashPtr attrs(attributes());
    secret_password_clearv(&kSchema, attrs.get(), loop.cancellable(), &PrivateLoop::on_done, &loop);
    ErrorPtr error;
    // FALSE without an error means nothing matched, which counts as cleared.
    secret_password_clear_finish(loop.wait(), error.out());
    loop.release_result();
    if (error.get()) return fail(failure_text(loop, error.get()));
    return {};
  }

 private:
  GHashTable* attributes() const {
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service_.c_str()));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account_.c_str()));
    return attrs;
  }

  std::string failure_text(const PrivateLoop& loop, const GError* error) const {
    if (loop.timed_out())
      return "the Secret Service did not answer within " +
             (deadline_.count() % 1000 == 0 ? std::to_string(deadline_.count() / 1000) + " s"
                                            : std::to_string(deadline_.count()) + " ms");
    return error->message ? error->message : "Secret Service failure";
  }

  std::string service_;
  std::string account_;
  std::string label_;
  std::chrono::milliseconds deadline_;
};

}  // namespace

std::unique_ptr<SecretStore> make_secret_service_store(std::string service, std::string account, std::string label,
                                                       std::chrono::milliseconds deadline) {
  return std::make_unique<SecretServiceStore>(std::move(service), std::move(account), std::move(label), deadline);
}

}  // namespace lumox::keychain
