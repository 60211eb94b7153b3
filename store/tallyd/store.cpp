// The store proper: entries (newest first, with a hash index by key), subscribers,
// request dispatch and the dump file.
#include "tallyd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "portlib/log.h"

namespace {

uint32_t key_hash(const char *p, size_t n)
{
    uint32_t h = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < n; i++) {
        h ^= static_cast<unsigned char>(p[i]);
        h *= 16777619u;
    }
    return h;
}

bool contains(const char *hay, size_t hay_len, const char *needle, size_t needle_len)
{
    if (needle_len > hay_len)
        return false;
    return memmem(hay, hay_len, needle, needle_len) != nullptr;
}

bool begins_with(const char *s, size_t s_len, const char *prefix, size_t prefix_len)
{
    return prefix_len <= s_len && memcmp(s, prefix, prefix_len) == 0;
}

uint64_t now_ms()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

// Double the hash index when it holds more entries than buckets; a failed grow
// keeps the old index, which stays correct, only slower.
void index_grow(struct tallyd_store *store)
{
    if (store->nentries < store->nbuckets)
        return;
    size_t n = store->nbuckets * 2;
    auto **b = static_cast<struct tallyd_stored **>(calloc(n, sizeof(struct tallyd_stored *)));
    if (b == nullptr)
        return;
    for (size_t i = 0; i < store->nbuckets; i++) {
        struct tallyd_stored *s = store->buckets[i];
        while (s != nullptr) {
            struct tallyd_stored *next = s->hnext;
            size_t at = s->hash & (n - 1);
            s->hnext = b[at];
            b[at] = s;
            s = next;
        }
    }
    free(store->buckets);
    store->buckets = b;
    store->nbuckets = n;
}

void index_remove(struct tallyd_store *store, struct tallyd_stored *s)
{
    struct tallyd_stored **pp = &store->buckets[s->hash & (store->nbuckets - 1)];
    while (*pp != s)
        pp = &(*pp)->hnext;
    *pp = s->hnext;
}

void entry_free(struct tallyd_store *store, struct tallyd_stored *s)
{
    TAILQ_REMOVE(&store->entries, s, link);
    index_remove(store, s);
    store->nentries--;
    free(s);
}

struct tallyd_stored *entry_new(const char *key, size_t key_len, int32_t type, const char *text, size_t text_len)
{
    auto *s = static_cast<struct tallyd_stored *>(malloc(sizeof(struct tallyd_stored) + key_len + text_len + 2));
    if (s == nullptr)
        return nullptr;
    char *k = s->data;
    char *t = s->data + key_len + 1;
    memcpy(k, key, key_len);
    k[key_len] = '\0';
    if (text_len > 0)
        memcpy(t, text, text_len);
    t[text_len] = '\0';
    s->hnext = nullptr;
    s->hash = key_hash(key, key_len);
    s->key_len = key_len;
    s->text_len = text_len;
    s->e.key = k;
    s->e.type = type;
    s->e.stamp = now_ms();
    s->e.text = t;
    return s;
}

bool sub_matches(const struct tallyd_subscriber *sub, const struct tallyd_stored *s)
{
    const struct tallyd_pattern *p;
    TAILQ_FOREACH(p, &sub->patterns, link)
    {
        if (contains(s->e.key, s->key_len, p->text, p->len))
            return true;
    }
    return false;
}

struct tallyd_pattern *pattern_find(struct tallyd_subscriber *sub, const char *pat, size_t len)
{
    struct tallyd_pattern *p;
    TAILQ_FOREACH(p, &sub->patterns, link)
    {
        if (p->len == len && memcmp(p->text, pat, len) == 0)
            return p;
    }
    return nullptr;
}

bool name_is(const struct tallyd_subscriber *sub, const char *name, size_t len)
{
    return sub->name_len == len && memcmp(sub->name, name, len) == 0;
}

const char *request_name(int type)
{
    switch (type) {
    case TALLYD_MSG_PUSH:
        return "push";
    case TALLYD_MSG_DELETE:
        return "delete";
    default:
        return "dump";
    }
}

// Writing requests need a privileged peer: refused ones are logged and fail.
bool writer_allowed(struct tallyd_connection *conn, int type)
{
    if (conn->may_write)
        return true;
    log_message(LOG_P_WARN, "Refused %s request from unprivileged client (uid %u)", request_name(type),
                static_cast<unsigned>(conn->uid));
    return false;
}

}  // namespace

struct tallyd_store *tallyd_store_create(struct event_base *base)
{
    auto *store = static_cast<struct tallyd_store *>(calloc(1, sizeof(struct tallyd_store)));
    if (store == nullptr)
        return nullptr;
    store->nbuckets = 64;
    store->buckets = static_cast<struct tallyd_stored **>(calloc(store->nbuckets, sizeof *store->buckets));
    if (store->buckets == nullptr) {
        free(store);
        return nullptr;
    }
    TAILQ_INIT(&store->entries);
    TAILQ_INIT(&store->subscribers);
    TAILQ_INIT(&store->conns);
    TAILQ_INIT(&store->doomed);
    store->base = base;
    store->listen_fd = -1;
    store->queue_limit = TALLYD_QUEUE_LIMIT;
    store->accept_backoff_ms = TALLYD_ACCEPT_BACKOFF_MS;
    store->dump_path = TALLYD_DUMP_PATH;
    return store;
}

void tallyd_store_destroy(struct tallyd_store *store)
{
    if (store == nullptr)
        return;
    struct tallyd_connection *c;
    while ((c = TAILQ_FIRST(&store->doomed)) != nullptr)
        tallyd_client_free(c);
    while ((c = TAILQ_FIRST(&store->conns)) != nullptr)
        tallyd_client_free(c);
    struct tallyd_stored *s;
    while ((s = TAILQ_FIRST(&store->entries)) != nullptr)
        entry_free(store, s);
    if (store->listen_fd >= 0) {
        event_del(&store->accept_ev);
        event_del(&store->backoff_ev);
        close(store->listen_fd);
    }
    free(store->buckets);
    free(store);
}

struct tallyd_stored *tallyd_find_entry(struct tallyd_store *store, const char *key, size_t len)
{
    uint32_t h = key_hash(key, len);
    for (struct tallyd_stored *s = store->buckets[h & (store->nbuckets - 1)]; s != nullptr; s = s->hnext) {
        if (s->hash == h && s->key_len == len && memcmp(s->e.key, key, len) == 0)
            return s;
    }
    return nullptr;
}

int tallyd_handle_get(struct tallyd_store *store, struct tallyd_connection *conn, const char *pattern, size_t len)
{
    struct tallyd_stored *s;
    TAILQ_FOREACH(s, &store->entries, link)
    {
        if (conn->doomed)
            return 0;
        if (contains(s->e.key, s->key_len, pattern, len) && tallyd_queue_reply(conn, TALLYD_MSG_ENTRY, &s->e) < 0)
            return -1;
    }
    return tallyd_queue_reply(conn, TALLYD_MSG_END, nullptr);
}

int tallyd_set_entry(struct tallyd_store *store, const char *key, size_t key_len, int32_t type, const char *text,
                     size_t text_len)
{
    struct tallyd_stored *s = entry_new(key, key_len, type, text, text_len);
    if (s == nullptr) {
        log_message(LOG_P_FATAL, "Could not allocate entry");
        return -1;
    }
    // At most one entry per key: the index finds the one to replace.
    struct tallyd_stored *old = tallyd_find_entry(store, key, key_len);
    if (old != nullptr)
        entry_free(store, old);
    TAILQ_INSERT_HEAD(&store->entries, s, link);
    size_t at = s->hash & (store->nbuckets - 1);
    s->hnext = store->buckets[at];
    store->buckets[at] = s;
    store->nentries++;
    index_grow(store);

    // Safe walk: a subscriber whose queue overflows is dropped on the way.
    struct tallyd_subscriber *sub, *next;
    TAILQ_FOREACH_SAFE(sub, &store->subscribers, link, next)
    {
        if (sub_matches(sub, s) && tallyd_queue_reply(sub->conn, TALLYD_MSG_NOTIFY, &s->e) < 0)
            return -1;
    }
    return 0;
}

int tallyd_delete_prefix(struct tallyd_store *store, const char *prefix, size_t len)
{
    struct tallyd_stored *s, *next;
    TAILQ_FOREACH_SAFE(s, &store->entries, link, next)
    {
        if (begins_with(s->e.key, s->key_len, prefix, len))
            entry_free(store, s);
    }
    return 0;
}

int tallyd_subscribe(struct tallyd_store *store, struct tallyd_connection *conn, const struct tallyd_request *req)
{
    if (conn->sub == nullptr) {
        auto *sub = static_cast<struct tallyd_subscriber *>(malloc(sizeof(struct tallyd_subscriber) + req->name_len + 1));
        if (sub == nullptr) {
            log_message(LOG_P_FATAL, "Could not allocate subscriber entry");
            return -1;
        }
        memcpy(sub->name, req->name, req->name_len);
        sub->name[req->name_len] = '\0';
        sub->name_len = req->name_len;
        sub->conn = conn;
        TAILQ_INIT(&sub->patterns);
        TAILQ_INSERT_TAIL(&store->subscribers, sub, link);
        conn->sub = sub;
    }
    auto *p = static_cast<struct tallyd_pattern *>(malloc(sizeof(struct tallyd_pattern) + req->pattern_len + 1));
    if (p == nullptr) {
        log_message(LOG_P_FATAL, "Could not allocate new subscription");
        return -1;
    }
    memcpy(p->text, req->pattern, req->pattern_len);
    p->text[req->pattern_len] = '\0';
    p->len = req->pattern_len;
    TAILQ_INSERT_TAIL(&conn->sub->patterns, p, link);
    return tallyd_queue_reply(conn, TALLYD_MSG_ACK, nullptr);
}

int tallyd_unsubscribe(struct tallyd_store *store, struct tallyd_connection *conn, const struct tallyd_request *req,
                       int acknowledge)
{
    struct tallyd_pattern *p = nullptr;
    struct tallyd_subscriber *sub = conn->sub;
    // The requesting connection's own subscription first; only root reaches the
    // subscriptions of other connections (the first subscriber of that name).
    if (sub != nullptr && name_is(sub, req->name, req->name_len))
        p = pattern_find(sub, req->pattern, req->pattern_len);
    if (p == nullptr && conn->uid == 0) {
        TAILQ_FOREACH(sub, &store->subscribers, link)
        {
            if (name_is(sub, req->name, req->name_len))
                break;
        }
        if (sub != nullptr)
            p = pattern_find(sub, req->pattern, req->pattern_len);
    }
    if (p == nullptr)
        return -1;
    TAILQ_REMOVE(&sub->patterns, p, link);
    free(p);
    return acknowledge ? tallyd_queue_reply(conn, TALLYD_MSG_ACK, nullptr) : 0;
}

void tallyd_subscriber_free(struct tallyd_store *store, struct tallyd_subscriber *sub)
{
    TAILQ_REMOVE(&store->subscribers, sub, link);
    struct tallyd_pattern *p;
    while ((p = TAILQ_FIRST(&sub->patterns)) != nullptr) {
        TAILQ_REMOVE(&sub->patterns, p, link);
        free(p);
    }
    free(sub);
}

int tallyd_handle_dump(struct tallyd_store *store, struct tallyd_connection *conn, const char *prefix, size_t len)
{
    // A new file beside the dump, renamed over it: whatever sits at the dump's name
    // (a planted link or file) is replaced, never followed or truncated.
    std::string tmpl = std::string(store->dump_path) + ".XXXXXX";
    int fd = mkostemp(&tmpl[0], O_CLOEXEC);
    if (fd < 0)
        return -1;
    FILE *f = (fchmod(fd, 0644) == 0) ? fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        close(fd);
        unlink(tmpl.c_str());
        return -1;
    }
    int count = 0;
    bool ok = true;
    struct tallyd_stored *s;
    TAILQ_FOREACH(s, &store->entries, link)
    {
        if (prefix != nullptr && !begins_with(s->e.key, s->key_len, prefix, len))
            continue;
        if (fprintf(f, "%s -> %llu:%s\n", s->e.key, static_cast<unsigned long long>(s->e.stamp), s->e.text) < 0) {
            ok = false;
            break;
        }
        count++;
    }
    if (fflush(f) != 0 || ferror(f))
        ok = false;
    if (fclose(f) != 0)
        ok = false;
    if (!ok || rename(tmpl.c_str(), store->dump_path) != 0) {
        unlink(tmpl.c_str());
        return -1;
    }
    if (prefix != nullptr)
        log_message(LOG_P_INFO, "Dumped %d entries for entries with prefix: %s", count, std::string(prefix, len).c_str());
    else
        log_message(LOG_P_INFO, "Dumped %d entries for all entries", count);
    return tallyd_queue_reply(conn, TALLYD_MSG_END, nullptr);
}

int tallyd_handle_message(struct tallyd_store *store, struct tallyd_connection *conn, const char *body, size_t len)
{
    struct tallyd_request req;
    switch (tallyd_parse_request(body, len, &req)) {
    case TALLYD_REQ_NO_TYPE:
        log_message(LOG_P_FATAL, "Incomplete message from client");
        return -1;
    case TALLYD_REQ_INVALID:
        log_message(LOG_P_FATAL, "Invalid message from client");
        return -1;
    case TALLYD_REQ_MISSING:
        if (req.type == TALLYD_MSG_GET)
            log_message(LOG_P_FATAL, "Invalid prefix for get request");
        else if (req.type == TALLYD_MSG_DELETE)
            log_message(LOG_P_FATAL, "Invalid prefix for delete request");
        else if (req.type == TALLYD_MSG_UNSUBSCRIBE || req.type == TALLYD_MSG_UNSUBSCRIBE_QUIET)
            log_message(LOG_P_FATAL, "Could not find subscription to remove");
        return -1;
    case TALLYD_REQ_OK:
        break;
    }

    switch (req.type) {
    case TALLYD_MSG_GET:
        return tallyd_handle_get(store, conn, req.arg, req.arg_len);
    case TALLYD_MSG_PUSH:
        if (!writer_allowed(conn, req.type))
            return -1;
        return tallyd_set_entry(store, req.key, req.key_len, req.entry_type, req.text, req.text_len);
    case TALLYD_MSG_SUBSCRIBE:
        return tallyd_subscribe(store, conn, &req);
    case TALLYD_MSG_UNSUBSCRIBE:
    case TALLYD_MSG_UNSUBSCRIBE_QUIET:
        return tallyd_unsubscribe(store, conn, &req, req.type == TALLYD_MSG_UNSUBSCRIBE);
    case TALLYD_MSG_DELETE:
        if (!writer_allowed(conn, req.type))
            return -1;
        return tallyd_delete_prefix(store, req.arg, req.arg_len);
    case TALLYD_MSG_DUMP:
        if (!writer_allowed(conn, req.type))
            return -1;
        return tallyd_handle_dump(store, conn, req.arg, req.arg_len);
    default:
        log_message(LOG_P_FATAL, "Invalid message from client");
        return -1;
    }
}
