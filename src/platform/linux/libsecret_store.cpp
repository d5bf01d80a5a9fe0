#include "platform/linux/libsecret_store.h"

#include "core/constants.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <pwd.h>
#include <unistd.h>

// libsecret's GLib headers use "signals" as an identifier, which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

namespace tallowbay {
namespace {

const SecretSchema* schema() {
    static const QByteArray name = QByteArray(bundleIdentifier) + ".ProviderKey";
    static const SecretSchema s = [] {
        SecretSchema built{};
        built.name = name.constData();
        built.flags = SECRET_SCHEMA_NONE;
        built.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        built.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return built;
    }();
    return &s;
}

// Cancels a GCancellable once the deadline passes, unless finished first. libsecret's
// synchronous calls otherwise wait up to the D-Bus default of 25 s per message.
class Deadline {
public:
    explicit Deadline(int milliseconds)
        : cancellable_(g_cancellable_new()), thread_([this, milliseconds] {
              std::unique_lock lock(mutex_);
              if (!cv_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                [this] { return done_; }))
                  g_cancellable_cancel(cancellable_);
          }) {}
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
        g_object_unref(cancellable_);
    }
    GCancellable* get() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

struct Attributes {
    QByteArray service, account;
    GHashTable* table;
    Attributes(const QString& s, const QString& a)
        : service(s.toUtf8()), account(a.toUtf8()),
          table(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table, const_cast<char*>("service"), service.data());
        g_hash_table_insert(table, const_cast<char*>("account"), account.data());
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

SecretValue* newValue(const QByteArray& secret) {
    // Opaque bytes: the content type marks them as binary, not text.
    return secret_value_new(secret.constData(), secret.size(), "application/octet-stream");
}

} // namespace

LibsecretStore::LibsecretStore(int deadlineMilliseconds)
    : deadlineMilliseconds_(deadlineMilliseconds) {}

SecretStore::Status LibsecretStore::update(const QString& service, const QString& account,
                                           const QByteArray& secret) {
    Deadline deadline(deadlineMilliseconds_);
    Attributes attributes(service, account);
    GError* error = nullptr;
    GList* items = secret_service_search_sync(
        nullptr, schema(), attributes.table,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), deadline.get(),
        &error);
    if (error) {
        g_error_free(error);
        return Status::failed;
    }
    if (!items)
        return Status::itemNotFound;

    Status status = Status::success;
    SecretValue* value = newValue(secret);
    for (GList* l = items; l; l = l->next) {
        if (!secret_item_set_secret_sync(SECRET_ITEM(l->data), value, deadline.get(), &error)) {
            if (error)
                g_clear_error(&error);
            status = Status::failed;
            break;
        }
    }
    secret_value_unref(value);
    g_list_free_full(items, g_object_unref);
    return status;
}

SecretStore::Status LibsecretStore::add(const QString& service, const QString& account,
                                        const QByteArray& secret) {
    Deadline deadline(deadlineMilliseconds_);
    Attributes attributes(service, account);
    SecretValue* value = newValue(secret);
    GError* error = nullptr;
    const QByteArray label = service.toUtf8();
    const gboolean ok =
        secret_password_storev_binary_sync(schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                           label.constData(), value, deadline.get(), &error);
    secret_value_unref(value);
    if (error)
        g_error_free(error);
    return ok ? Status::success : Status::failed;
}

std::optional<QByteArray> LibsecretStore::copyMatching(const QString& service,
                                                       const QString& account) {
    Deadline deadline(deadlineMilliseconds_);
    Attributes attributes(service, account);
    GError* error = nullptr;
    SecretValue* value =
        secret_password_lookupv_binary_sync(schema(), attributes.table, deadline.get(), &error);
    if (error) {
        g_error_free(error);
        if (value)
            secret_value_unref(value);
        return std::nullopt;
    }
    if (!value)
        return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    QByteArray result(bytes, static_cast<qsizetype>(length));
    secret_value_unref(value);
    return result;
}

QString LibsecretStore::userName() const {
    const passwd* entry = ::getpwuid(::getuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

} // namespace tallowbay
