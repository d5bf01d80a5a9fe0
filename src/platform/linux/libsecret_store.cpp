#include "platform/linux/libsecret_store.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <thread>
#include <unistd.h>

// libsecret's GLib headers use "signals" as an identifier, which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

namespace tallowbay {
namespace {

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T> using Ref = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct ItemListFree {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

// Cancels a GCancellable once the deadline passes, unless finished first. libsecret's
// synchronous calls otherwise wait up to the D-Bus default of 25 s per message, and a
// stopped daemon never answers at all.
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
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* get() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_; // last: it uses the members above
};

// The attribute table of an item: exactly "service" and "account".
class Attributes {
public:
    Attributes(const QString& service, const QString& account)
        : service_(service.toUtf8()), account_(account.toUtf8()),
          table_(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table_, const_cast<char*>("service"), service_.data());
        g_hash_table_insert(table_, const_cast<char*>("account"), account_.data());
    }
    ~Attributes() { g_hash_table_unref(table_); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;

    GHashTable* table() const { return table_; }
    const char* service() const { return service_.constData(); }

private:
    QByteArray service_, account_;
    GHashTable* table_;
};

// The process's Secret Service proxy, or null when the bus or the service cannot be
// reached. The session bus connection is shared by the whole process, and GLib's default
// for it is to end the process with SIGTERM once the bus goes away; the agent must outlive
// its session bus and merely find its key-chain calls failing, so that is switched off.
Ref<SecretService> openService(GCancellable* cancellable) {
    GError* raw = nullptr;
    Ref<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &raw));
    ErrorPtr busError(raw);
    if (!bus)
        return nullptr;
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

    raw = nullptr;
    Ref<SecretService> service(secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &raw));
    ErrorPtr serviceError(raw);
    return service;
}

// Every item that carries both attributes, in any collection, locked or not. Nothing is
// unlocked (no prompt); secrets of unlocked items are loaded when loadSecrets is set.
std::optional<ItemList> search(SecretService* service, const Attributes& attributes,
                               bool loadSecrets, GCancellable* cancellable) {
    int flags = SECRET_SEARCH_ALL;
    if (loadSecrets)
        flags |= SECRET_SEARCH_LOAD_SECRETS;
    GError* raw = nullptr;
    ItemList items(secret_service_search_sync(service, nullptr, attributes.table(),
                                              static_cast<SecretSearchFlags>(flags), cancellable,
                                              &raw));
    ErrorPtr error(raw);
    if (error)
        return std::nullopt;
    return items;
}

ValuePtr newValue(const QByteArray& secret) {
    // Opaque bytes of an exact length: no terminator, and the content type says binary.
    return ValuePtr(
        secret_value_new(secret.constData(), secret.size(), "application/octet-stream"));
}

} // namespace

LibsecretStore::LibsecretStore(int deadlineMilliseconds)
    : deadlineMilliseconds_(deadlineMilliseconds) {}

SecretStore::Status LibsecretStore::update(const QString& service, const QString& account,
                                           const QByteArray& secret) {
    Deadline deadline(deadlineMilliseconds_);
    const Ref<SecretService> secrets = openService(deadline.get());
    if (!secrets)
        return Status::failed;
    const Attributes attributes(service, account);
    const auto items = search(secrets.get(), attributes, false, deadline.get());
    if (!items)
        return Status::failed;
    if (!*items)
        return Status::itemNotFound;

    // A locked item cannot be changed without an unlock prompt: refuse before changing any.
    for (GList* l = items->get(); l; l = l->next)
        if (secret_item_get_locked(SECRET_ITEM(l->data)))
            return Status::failed;
    const ValuePtr value = newValue(secret);
    for (GList* l = items->get(); l; l = l->next) {
        GError* raw = nullptr;
        const gboolean ok =
            secret_item_set_secret_sync(SECRET_ITEM(l->data), value.get(), deadline.get(), &raw);
        ErrorPtr error(raw);
        if (!ok)
            return Status::failed;
    }
    return Status::success;
}

SecretStore::Status LibsecretStore::add(const QString& service, const QString& account,
                                        const QByteArray& secret) {
    Deadline deadline(deadlineMilliseconds_);
    const Ref<SecretService> secrets = openService(deadline.get());
    if (!secrets)
        return Status::failed;

    // The default collection ("login" under gnome-keyring). A missing one would have to be
    // created, and a locked one unlocked, through a prompt: both fail instead.
    GError* raw = nullptr;
    const Ref<SecretCollection> collection(secret_collection_for_alias_sync(
        secrets.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.get(), &raw));
    ErrorPtr collectionError(raw);
    if (!collection || secret_collection_get_locked(collection.get()))
        return Status::failed;

    const Attributes attributes(service, account);
    const ValuePtr value = newValue(secret);
    raw = nullptr;
    // Replace: should another writer have added the pair meanwhile, it still ends as one item.
    const Ref<SecretItem> item(
        secret_item_create_sync(collection.get(), nullptr, attributes.table(), attributes.service(),
                                value.get(), SECRET_ITEM_CREATE_REPLACE, deadline.get(), &raw));
    ErrorPtr itemError(raw);
    return item ? Status::success : Status::failed;
}

std::optional<QByteArray> LibsecretStore::copyMatching(const QString& service,
                                                       const QString& account) {
    Deadline deadline(deadlineMilliseconds_);
    const Ref<SecretService> secrets = openService(deadline.get());
    if (!secrets)
        return std::nullopt;
    const Attributes attributes(service, account);
    const auto items = search(secrets.get(), attributes, true, deadline.get());
    if (!items)
        return std::nullopt;
    for (GList* l = items->get(); l; l = l->next) {
        SecretItem* item = SECRET_ITEM(l->data);
        if (secret_item_get_locked(item))
            continue;
        const ValuePtr value(secret_item_get_secret(item));
        if (!value)
            continue;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        return QByteArray(bytes, static_cast<qsizetype>(length));
    }
    return std::nullopt;
}

QString LibsecretStore::userName() const {
    const passwd* entry = ::getpwuid(::getuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

} // namespace tallowbay
