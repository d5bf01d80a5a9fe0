#include "platform/linux/libsecret_store.h"

#include "platform/platform_error.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <string>
#include <thread>
#include <unistd.h>

// libsecret's GLib headers use "signals" as an identifier, which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

namespace tallowbay {

// Every libsecret, GIO, GObject and GLib function the store calls, resolved from the loaded
// library (dlsym on its handle also finds the functions of the libraries it depends on). The
// agent links none of them: GIO, GObject and libsecret are mapped only once a key is read or
// stored, not for the idle life of an agent whose worker needs no key.
#define TALLOWBAY_SECRET_FUNCTIONS(X)                                                              \
    X(g_error_free)                                                                                \
    X(g_list_free_full)                                                                            \
    X(g_hash_table_new)                                                                            \
    X(g_hash_table_insert)                                                                         \
    X(g_hash_table_unref)                                                                          \
    X(g_str_hash)                                                                                  \
    X(g_str_equal)                                                                                 \
    X(g_object_unref)                                                                              \
    X(g_cancellable_new)                                                                           \
    X(g_cancellable_cancel)                                                                        \
    X(g_bus_get_sync)                                                                              \
    X(g_dbus_connection_set_exit_on_close)                                                         \
    X(secret_service_get_sync)                                                                     \
    X(secret_service_search_sync)                                                                  \
    X(secret_collection_for_alias_sync)                                                            \
    X(secret_collection_get_locked)                                                                \
    X(secret_item_get_locked)                                                                      \
    X(secret_item_set_secret_sync)                                                                 \
    X(secret_item_create_sync)                                                                     \
    X(secret_item_get_secret)                                                                      \
    X(secret_value_new)                                                                            \
    X(secret_value_get)                                                                            \
    X(secret_value_unref)

struct LibsecretStore::Api {
#define TALLOWBAY_DECLARE(name) decltype(&::name) name = nullptr;
    TALLOWBAY_SECRET_FUNCTIONS(TALLOWBAY_DECLARE)
#undef TALLOWBAY_DECLARE
};

namespace {

using Api = LibsecretStore::Api;

// Loads the library and resolves every function; throws PlatformError with the loader's
// reason when it cannot. The handle is never closed: GLib's type system cannot unload the
// types the library registers.
std::unique_ptr<Api> loadApi(const char* library) {
    void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        throw PlatformError(reason ? reason : std::string("cannot load ") + library);
    }
    auto api = std::make_unique<Api>();
#define TALLOWBAY_RESOLVE(name)                                                                    \
    api->name = reinterpret_cast<decltype(api->name)>(::dlsym(handle, #name));                     \
    if (!api->name)                                                                                \
        throw PlatformError(std::string(library) + ": no function " #name);
    TALLOWBAY_SECRET_FUNCTIONS(TALLOWBAY_RESOLVE)
#undef TALLOWBAY_RESOLVE
    return api;
}

// Deleters that call the loaded library.
struct ObjectUnref {
    const Api* api;
    void operator()(gpointer object) const { api->g_object_unref(object); }
};
template <typename T> using Ref = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
    const Api* api;
    void operator()(GError* error) const { api->g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
    const Api* api;
    void operator()(SecretValue* value) const { api->secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct ItemListFree {
    const Api* api;
    void operator()(GList* items) const { api->g_list_free_full(items, api->g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

// Cancels a GCancellable once the deadline passes, unless finished first. libsecret's
// synchronous calls otherwise wait up to the D-Bus default of 25 s per message, and a
// stopped daemon never answers at all.
class Deadline {
public:
    Deadline(const Api& api, int milliseconds)
        : api_(api), cancellable_(api.g_cancellable_new()), thread_([this, milliseconds] {
              std::unique_lock lock(mutex_);
              if (!cv_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                [this] { return done_; }))
                  api_.g_cancellable_cancel(cancellable_);
          }) {}
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
        api_.g_object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* get() const { return cancellable_; }

private:
    const Api& api_;
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_; // last: it uses the members above
};

// The attribute table of an item: exactly "service" and "account".
class Attributes {
public:
    Attributes(const Api& api, const QString& service, const QString& account)
        : api_(api), service_(service.toUtf8()), account_(account.toUtf8()),
          table_(api.g_hash_table_new(api.g_str_hash, api.g_str_equal)) {
        api.g_hash_table_insert(table_, const_cast<char*>("service"), service_.data());
        api.g_hash_table_insert(table_, const_cast<char*>("account"), account_.data());
    }
    ~Attributes() { api_.g_hash_table_unref(table_); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;

    GHashTable* table() const { return table_; }
    const char* service() const { return service_.constData(); }

private:
    const Api& api_;
    QByteArray service_, account_;
    GHashTable* table_;
};

// The process's Secret Service proxy, or null when the bus or the service cannot be
// reached. The session bus connection is shared by the whole process, and GLib's default
// for it is to end the process with SIGTERM once the bus goes away; the agent must outlive
// its session bus and merely find its key-chain calls failing, so that is switched off.
Ref<SecretService> openService(const Api& api, GCancellable* cancellable) {
    GError* raw = nullptr;
    Ref<GDBusConnection> bus(api.g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &raw),
                             ObjectUnref{&api});
    ErrorPtr busError(raw, ErrorFree{&api});
    if (!bus)
        return Ref<SecretService>(nullptr, ObjectUnref{&api});
    api.g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

    raw = nullptr;
    Ref<SecretService> service(api.secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &raw),
                               ObjectUnref{&api});
    ErrorPtr serviceError(raw, ErrorFree{&api});
    return service;
}

// Every item that carries both attributes, in any collection, locked or not. Nothing is
// unlocked (no prompt); secrets of unlocked items are loaded when loadSecrets is set.
std::optional<ItemList> search(const Api& api, SecretService* service, const Attributes& attributes,
                               bool loadSecrets, GCancellable* cancellable) {
    int flags = SECRET_SEARCH_ALL;
    if (loadSecrets)
        flags |= SECRET_SEARCH_LOAD_SECRETS;
    GError* raw = nullptr;
    ItemList items(api.secret_service_search_sync(service, nullptr, attributes.table(),
                                                  static_cast<SecretSearchFlags>(flags),
                                                  cancellable, &raw),
                   ItemListFree{&api});
    ErrorPtr error(raw, ErrorFree{&api});
    if (error)
        return std::nullopt;
    return items;
}

ValuePtr newValue(const Api& api, const QByteArray& secret) {
    // Opaque bytes of an exact length: no terminator, and the content type says binary.
    return ValuePtr(
        api.secret_value_new(secret.constData(), secret.size(), "application/octet-stream"),
        ValueUnref{&api});
}

// The list's items are SecretItem objects (libsecret's search returns nothing else).
SecretItem* itemOf(GList* link) {
    return static_cast<SecretItem*>(link->data);
}

} // namespace

LibsecretStore::LibsecretStore(int deadlineMilliseconds, const char* library)
    : deadlineMilliseconds_(deadlineMilliseconds), library_(library) {}

LibsecretStore::~LibsecretStore() = default;

const LibsecretStore::Api* LibsecretStore::api() {
    std::call_once(loaded_, [this] {
        // A missing library is an installation fault: said once, plainly; every call of the
        // store then fails as a refused one would.
        try {
            api_ = loadApi(library_);
        } catch (const PlatformError& error) {
            std::fprintf(stderr, "Tallowbay: the secret store cannot be used: %s\n", error.what());
        }
    });
    return api_.get();
}

SecretStore::Status LibsecretStore::update(const QString& service, const QString& account,
                                           const QByteArray& secret) {
    const Api* api = this->api();
    if (!api)
        return Status::failed;
    Deadline deadline(*api, deadlineMilliseconds_);
    const Ref<SecretService> secrets = openService(*api, deadline.get());
    if (!secrets)
        return Status::failed;
    const Attributes attributes(*api, service, account);
    const auto items = search(*api, secrets.get(), attributes, false, deadline.get());
    if (!items)
        return Status::failed;
    if (!*items)
        return Status::itemNotFound;

    // A locked item cannot be changed without an unlock prompt: refuse before changing any.
    for (GList* l = items->get(); l; l = l->next)
        if (api->secret_item_get_locked(itemOf(l)))
            return Status::failed;
    const ValuePtr value = newValue(*api, secret);
    for (GList* l = items->get(); l; l = l->next) {
        GError* raw = nullptr;
        const gboolean ok =
            api->secret_item_set_secret_sync(itemOf(l), value.get(), deadline.get(), &raw);
        ErrorPtr error(raw, ErrorFree{api});
        if (!ok)
            return Status::failed;
    }
    return Status::success;
}

SecretStore::Status LibsecretStore::add(const QString& service, const QString& account,
                                        const QByteArray& secret) {
    const Api* api = this->api();
    if (!api)
        return Status::failed;
    Deadline deadline(*api, deadlineMilliseconds_);
    const Ref<SecretService> secrets = openService(*api, deadline.get());
    if (!secrets)
        return Status::failed;

    // The default collection ("login" under gnome-keyring). A missing one would have to be
    // created, and a locked one unlocked, through a prompt: both fail instead.
    GError* raw = nullptr;
    const Ref<SecretCollection> collection(
        api->secret_collection_for_alias_sync(secrets.get(), SECRET_COLLECTION_DEFAULT,
                                              SECRET_COLLECTION_NONE, deadline.get(), &raw),
        ObjectUnref{api});
    ErrorPtr collectionError(raw, ErrorFree{api});
    if (!collection || api->secret_collection_get_locked(collection.get()))
        return Status::failed;

    const Attributes attributes(*api, service, account);
    const ValuePtr value = newValue(*api, secret);
    raw = nullptr;
    // Replace: should another writer have added the pair meanwhile, it still ends as one item.
    const Ref<SecretItem> item(
        api->secret_item_create_sync(collection.get(), nullptr, attributes.table(),
                                     attributes.service(), value.get(), SECRET_ITEM_CREATE_REPLACE,
                                     deadline.get(), &raw),
        ObjectUnref{api});
    ErrorPtr itemError(raw, ErrorFree{api});
    return item ? Status::success : Status::failed;
}

std::optional<QByteArray> LibsecretStore::copyMatching(const QString& service,
                                                       const QString& account) {
    const Api* api = this->api();
    if (!api)
        return std::nullopt;
    Deadline deadline(*api, deadlineMilliseconds_);
    const Ref<SecretService> secrets = openService(*api, deadline.get());
    if (!secrets)
        return std::nullopt;
    const Attributes attributes(*api, service, account);
    const auto items = search(*api, secrets.get(), attributes, true, deadline.get());
    if (!items)
        return std::nullopt;
    for (GList* l = items->get(); l; l = l->next) {
        SecretItem* item = itemOf(l);
        if (api->secret_item_get_locked(item))
            continue;
        const ValuePtr value(api->secret_item_get_secret(item), ValueUnref{api});
        if (!value)
            continue;
        gsize length = 0;
        const gchar* bytes = api->secret_value_get(value.get(), &length);
        return QByteArray(bytes, static_cast<qsizetype>(length));
    }
    return std::nullopt;
}

QString LibsecretStore::userName() const {
    const passwd* entry = ::getpwuid(::getuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

} // namespace tallowbay
