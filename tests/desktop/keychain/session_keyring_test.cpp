#include <gio/gio.h>

#include <libsecret/secret.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "lib/commands/session_storage.hpp"
#include "lib/keychain/secret_store.hpp"
#include "lumox/build_info.hpp"
#include "support/held_prompter.hpp"
#include "support/secret_service_fixture.hpp"
#include "support/silent_bus_name.hpp"

namespace lumox::commands {
namespace {

using test::PrivateSecretService;

// Where the desktop keeps the session: the service named after the application identifier.
const std::string kService = std::string(build_info::kAppId) + ".auth";

std::string outcome(const Result<ordered_json>& r) { return r ? r->dump() : "error: " + r.error().message; }

// One private bus per test suite. The process keeps its own reference to the shared session
// connection with exit-on-close turned off, so stopping the bus at the end never ends the process.
class BusSuite : public ::testing::Test {
 protected:
  static void start(PrivateSecretService::Keyring keyring) {
    service_ = new PrivateSecretService(keyring);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus_, nullptr);
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    // GLib hands out one session connection per process; once an earlier suite's bus is gone
    // it cannot be pointed at a new one. ctest runs every test in a process of its own.
    stale_ = g_dbus_connection_is_closed(bus_);
  }
  void SetUp() override {
    if (stale_) GTEST_SKIP() << "needs a process of its own (run it through ctest)";
  }
  static void TearDownTestSuite() {
    secret_service_disconnect();
    if (bus_) g_object_unref(bus_);
    bus_ = nullptr;
    delete service_;
    service_ = nullptr;
  }
  static inline PrivateSecretService* service_ = nullptr;
  static inline GDBusConnection* bus_ = nullptr;
  static inline bool stale_ = false;
};

class SessionKeyring : public BusSuite {
 protected:
  static void SetUpTestSuite() { start(PrivateSecretService::Keyring::Running); }
  void SetUp() override {
    BusSuite::SetUp();
    if (!IsSkipped()) {
      ASSERT_EQ(outcome(auth_clear()), "null");
    }
  }
};

TEST_F(SessionKeyring, LoadBeforeAnyStoreIsNull) { EXPECT_EQ(outcome(auth_load()), "null"); }

TEST_F(SessionKeyring, StoringAgainLeavesOnlyTheSecondTextWhereOtherToolsFindIt) {
  const std::string first = R"({"accessToken":"a1","refreshToken":"r1"})";
  const std::string second = "{\"accessToken\":\"a2\",\n \"user\":{\"name\":\"Zoë\"}} ";
  EXPECT_EQ(outcome(auth_store(first)), "null");
  EXPECT_EQ(outcome(auth_store(second)), "null");
  EXPECT_EQ(outcome(auth_load()), json(second).dump());

  auto looked_up =
      test::run_program_with_input({"secret-tool", "lookup", "service", kService, "account", "workos-session"});
  EXPECT_EQ(looked_up.exit_code, 0);
  EXPECT_EQ(looked_up.out, second);
  auto items = test::run_program_with_input({"secret-tool", "search", "--all", "service", kService});
  EXPECT_EQ(items.out.find("a1"), std::string::npos) << "the first text must be gone";
}

TEST_F(SessionKeyring, ClearTwiceIsNullBothTimesAndLoadThenFindsNothing) {
  ASSERT_EQ(outcome(auth_store("s")), "null");
  EXPECT_EQ(outcome(auth_clear()), "null");
  EXPECT_EQ(outcome(auth_clear()), "null");
  EXPECT_EQ(outcome(auth_load()), "null");
}

TEST_F(SessionKeyring, AnEmptyTextIsStoredAndReturnedAsText) {
  ASSERT_EQ(outcome(auth_store("")), "null");
  EXPECT_EQ(outcome(auth_load()), R"("")");
}

TEST_F(SessionKeyring, StoredDataThatIsNotUtf8IsAnErrorNotAText) {
  auto entry = auth_entry();
  ASSERT_TRUE(entry->store(std::string("\xFF\xFEsession")));
  auto r = auth_load(*entry);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
}

TEST_F(SessionKeyring, AnItemWrittenByAnotherToolIsTheSameEntry) {
  auto stored = test::run_program_with_input(
      {"secret-tool", "store", "--label=other", "service", kService, "account", "workos-session"}, "from-secret-tool");
  ASSERT_EQ(stored.exit_code, 0);
  EXPECT_EQ(outcome(auth_load()), R"("from-secret-tool")");
  EXPECT_EQ(outcome(auth_clear()), "null");
  auto looked_up =
      test::run_program_with_input({"secret-tool", "lookup", "service", kService, "account", "workos-session"});
  EXPECT_NE(looked_up.exit_code, 0);
}

// Every command opens a session with the keyring to carry the secret; none is left open after it.
TEST_F(SessionKeyring, NoCommandLeavesASessionOpenInTheKeyring) {
  ASSERT_EQ(outcome(auth_store("s")), "null");
  ASSERT_EQ(outcome(auth_load()), R"("s")");
  ASSERT_EQ(outcome(auth_load()), R"("s")");
  ASSERT_EQ(outcome(auth_clear()), "null");
  // A call over the same connection is answered only after the keyring has read every close before it.
  GVariant* ping = g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                               "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(ping, nullptr);
  g_variant_unref(ping);
  auto sessions = test::run_program_with_input({"dbus-send", "--session", "--print-reply",
                                                "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets/session",
                                                "org.freedesktop.DBus.Introspectable.Introspect"});
  ASSERT_EQ(sessions.exit_code, 0);
  EXPECT_EQ(sessions.out.find("<node name="), std::string::npos) << sessions.out;
}

// The session's item sits in a collection that is then locked (as a keyring is after the screen
// locks, or before the user has unlocked it). No unlock prompt can be shown here, so it stays locked.
class LockedKeyring : public BusSuite {
 protected:
  static void SetUpTestSuite() { start(PrivateSecretService::Keyring::Running); }

  static void lock_default_collection() {
    GError* error = nullptr;
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(secrets, nullptr) << error->message;
    SecretCollection* collection =
        secret_collection_for_alias_sync(secrets, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr) << (error ? error->message : "no default collection");
    GList* objects = g_list_append(nullptr, collection);
    GList* locked = nullptr;
    const gint count = secret_service_lock_sync(secrets, objects, nullptr, &locked, &error);
    g_list_free(objects);
    g_list_free_full(locked, g_object_unref);
    g_object_unref(collection);
    g_object_unref(secrets);
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_EQ(count, 1);
  }

  // The items that match the session's attributes, locked ones included, as other tools see them.
  static std::vector<bool> items_locked() {
    const std::string service = auth_service();
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(kAuthAccount));
    GList* items = secret_service_search_sync(nullptr, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, nullptr);
    g_hash_table_unref(attrs);
    std::vector<bool> locked;
    for (GList* l = items; l; l = l->next) locked.push_back(secret_item_get_locked(static_cast<SecretItem*>(l->data)));
    g_list_free_full(items, g_object_unref);
    return locked;
  }
};

TEST_F(LockedKeyring, EveryCommandAnswersAnErrorAndTheSessionStaysWhereItWas) {
  ASSERT_EQ(outcome(auth_store("old session")), "null");
  lock_default_collection();
  ASSERT_EQ(items_locked(), std::vector<bool>{true});

  struct Case {
    const char* command;
    Result<ordered_json> result;
  } cases[] = {
      {"auth_load", auth_load()},
      {"auth_clear", auth_clear()},
      {"auth_store", auth_store("new session")},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.command << " answered " << c.result->dump();
    EXPECT_FALSE(c.result.error().message.empty()) << c.command;
  }
  EXPECT_EQ(cases[0].result.error().message, "the keyring is locked: unlock it and try again");
  EXPECT_EQ(cases[1].result.error().message, "the keyring is locked: unlock it and try again");
  // Nothing was removed, and nothing was added beside it.
  EXPECT_EQ(items_locked(), std::vector<bool>{true});
}

// As above, but the keyring can ask: a prompter is on the bus, and it holds each unlock dialog
// until the test answers for the user.
class PromptingKeyring : public LockedKeyring {
 protected:
  static void SetUpTestSuite() {
    LockedKeyring::SetUpTestSuite();
    prompter_ = new test::HeldPrompter(service_->bus_address());
  }
  static void TearDownTestSuite() {
    delete prompter_;
    prompter_ = nullptr;
    LockedKeyring::TearDownTestSuite();
  }
  static inline test::HeldPrompter* prompter_ = nullptr;
};

TEST_F(PromptingKeyring, AnUnlockPromptWaitsForTheUserAndACommandQueuedBehindItKeepsItsDeadline) {
  ASSERT_EQ(outcome(auth_store("old session")), "null");
  lock_default_collection();

  // Both commands are called at once and run one after the other, as the program queues them.
  constexpr std::chrono::milliseconds kDeadline{300};
  const auto called = std::chrono::steady_clock::now();
  auto entry = [&] {
    return keychain::make_secret_service_store(auth_service(), kAuthAccount, "test", kDeadline, called);
  };
  auto answers = std::async(std::launch::async, [&] {
    auto first = auth_load(*entry());
    auto second = auth_clear(*entry());
    return std::pair{outcome(first), outcome(second)};
  });

  ASSERT_TRUE(prompter_->wait_for_prompts(1, std::chrono::seconds(20))) << "the keyring never asked to unlock";
  // Many deadlines later the command still waits for the user's answer.
  const bool waited = answers.wait_for(kDeadline * 5) == std::future_status::timeout;
  prompter_->refuse(0);
  if (!waited) FAIL() << "the command did not wait for the prompt: " << answers.get().first;
  // The queued command was not charged the time at the prompt: it reached the keyring, which asked again.
  const bool asked_again = prompter_->wait_for_prompts(2, std::chrono::seconds(20));
  if (asked_again) prompter_->refuse(1);
  auto [first, second] = answers.get();
  EXPECT_TRUE(asked_again) << second;
  EXPECT_EQ(first, "error: the keyring is locked: unlock it and try again");
  EXPECT_EQ(second, "error: the keyring is locked: unlock it and try again");
  EXPECT_EQ(items_locked(), std::vector<bool>{true});
}

class NoSecretService : public BusSuite {
 protected:
  static void SetUpTestSuite() { start(PrivateSecretService::Keyring::Absent); }
};

TEST_F(NoSecretService, EveryKeyringCommandFailsWithATextAndNothingIsWrittenElsewhere) {
  for (auto r : {auth_store("session"), auth_load(), auth_clear()}) {
    ASSERT_FALSE(r) << r->dump();
    EXPECT_FALSE(r.error().message.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(service_->home() / ".lumox"));
}

// A Secret Service that takes the name on the bus and never answers a call.
class SilentSecretService : public BusSuite {
 protected:
  static void SetUpTestSuite() {
    start(PrivateSecretService::Keyring::Absent);
    silent_ = new test::SilentBusName(service_->bus_address(), "org.freedesktop.secrets");
  }
  static void TearDownTestSuite() {
    delete silent_;
    silent_ = nullptr;
    BusSuite::TearDownTestSuite();
  }
  static inline test::SilentBusName* silent_ = nullptr;
};

TEST_F(SilentSecretService, ACallThatIsNeverAnsweredEndsAtTheDeadlineWithAnError) {
  auto entry =
      keychain::make_secret_service_store(auth_service(), kAuthAccount, "test", std::chrono::milliseconds(300));
  auto r = auth_load(*entry);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the keyring did not answer within 300 ms");
}

}  // namespace
}  // namespace lumox::commands
