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

// memcpy keeps the read legal at any alignment. The caller must have eight readable bytes at p,
// and the word comes out in host byte order.
uint64_t load64(const char *p)
{
    uint64_t w;
    memcpy(&w, p, 8);
    return w;
}

// Hash of a key, eight bytes at a time (keys come only from privileged writers).
// The last eight bytes are read whole, overlapping the words before them.
uint32_t key_hash(const char *p, size_t len)
{
    uint64_t h = 0x9e3779b97f4a7c15ull ^ len;
    size_t n = len;
    const char *q = p;
    // The test is n > 8, not n >= 8, so one to eight bytes of a non-empty key are left for the
    // final word. With len 20 the loop takes bytes 0-7 and 8-15, and the load below then reads
    // bytes 12-19.
    for (; n > 8; q += 8, n -= 8)
        h = (h ^ load64(q)) * 0xff51afd7ed558ccdull, h ^= h >> 32;
    uint64_t w = 0;
    if (len >= 8) {
        w = load64(p + len - 8);
    } else {
        // Below eight bytes a whole load would run outside the key, so the word is put together
        // byte by byte. The loop above has not run here, so q is still p and n is len; an empty
        // key leaves w at 0.
        for (size_t i = 0; i < n; i++)
            w |= static_cast<uint64_t>(static_cast<unsigned char>(q[i])) << (8 * i);
    }
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 29;
    return static_cast<uint32_t>(h ^ (h >> 32));
}

// Finds the needle anywhere in hay, both given by length. An empty needle matches everything.
bool contains(const char *hay, size_t hay_len, const char *needle, size_t needle_len)
{
    if (needle_len > hay_len)
        return false;
    return memmem(hay, hay_len, needle, needle_len) != nullptr;
}

// The length test comes first so that memcmp stays inside s. An empty prefix matches every string.
bool begins_with(const char *s, size_t s_len, const char *prefix, size_t prefix_len)
{
    return prefix_len <= s_len && memcmp(s, prefix, prefix_len) == 0;
}

// Wall-clock milliseconds since the epoch. The value can step backwards when the system clock is
// set, so stamps are no proof of order; the entry list holds that.
uint64_t now_ms()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

// Linear probing from the key's home slot. Returns the slot holding the key or, if it is absent,
// the empty slot where it belongs, so callers must look at e to tell which. nslots must be a power
// of two for the mask to work, and at least one slot must stay empty or a search for an absent key
// never ends.
size_t slot_of(const struct tallyd_store *store, uint32_t hash, const char *key, size_t len)
{
    size_t mask = store->nslots - 1;
    size_t i = hash & mask;
    for (;; i = (i + 1) & mask) {
        const struct tallyd_slot *sl = &store->slots[i];
        if (sl->e == nullptr)
            return i;
        if (sl->hash == hash && sl->e->key_len == len && memcmp(tallyd_stored_key(sl->e), key, len) == 0)
            return i;
    }
}

// Double the index when it would be more than three quarters full; a failed grow
// keeps the old index while it has room.
bool index_room(struct tallyd_store *store)
{
    // With 64 slots the 48th entry still fits (48 * 4 = 192 = 64 * 3), while the 49th gives 196
    // and doubles the index to 128.
    if ((store->nentries + 1) * 4 <= store->nslots * 3)
        return true;
    size_t n = store->nslots * 2;
    auto *slots = static_cast<struct tallyd_slot *>(calloc(n, sizeof(struct tallyd_slot)));
    // The strict comparison leaves one slot empty even after the insertion, which slot_of needs in
    // order to stop.
    if (slots == nullptr)
        return store->nentries + 1 < store->nslots;
    for (size_t i = 0; i < store->nslots; i++) {
        if (store->slots[i].e == nullptr)
            continue;
        // The stored hash gives the new home without reading the key again. Keys in the index are
        // distinct, so the first empty slot will do and no comparison is needed.
        size_t j = store->slots[i].hash & (n - 1);
        while (slots[j].e != nullptr)
            j = (j + 1) & (n - 1);
        slots[j] = store->slots[i];
    }
    free(store->slots);
    // Slot numbers obtained before this point are void, since entries now sit under a wider mask.
    store->slots = slots;
    store->nslots = n;
    return true;
}

// Empty slot I, moving later entries of its probe run back so none is cut off.
void index_clear(struct tallyd_store *store, size_t i)
{
    size_t mask = store->nslots - 1;
    for (size_t j = (i + 1) & mask; store->slots[j].e != nullptr; j = (j + 1) & mask) {
        size_t home = store->slots[j].hash & mask;
        // The entry at J may move to I when its home is not inside (I, J].
        bool between = i <= j ? (home > i && home <= j) : (home > i || home <= j);
        // With I = 10 and J = 12, an entry whose home is 11 stays, as its probe never passes 10;
        // one whose home is 10 moves to 10 and slot 12 becomes the new hole. With 64 slots, I = 62
        // and J = 1 the range wraps: home 63 stays, home 62 moves.
        if (!between) {
            store->slots[i] = store->slots[j];
            i = j;
        }
    }
    // Only e marks a slot as empty; the old hash may remain because it is not read while e is
    // null.
    store->slots[i].e = nullptr;
}

// The entry must be in both the index and the list. The index goes first because finding the slot
// reads the key stored inside the entry, so the memory is released last. A caller walking the list
// must have saved the next entry.
void entry_free(struct tallyd_store *store, struct tallyd_stored *s)
{
    index_clear(store, slot_of(store, s->hash, tallyd_stored_key(s), s->key_len));
    TAILQ_REMOVE(&store->entries, s, link);
    store->nentries--;
    free(s);
}

// One block holds the header, the key and the text, each string with its own terminator: key "ab"
// and text "xyz" take 2 + 3 + 2 = 7 bytes of data, with the text at offset 3. The result is in
// neither list nor index; until the caller links it, a plain free releases it.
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
    s->hash = key_hash(key, key_len);
    s->key_len = static_cast<uint32_t>(key_len);
    s->text_len = static_cast<uint32_t>(text_len);
    s->type = type;
    s->stamp = now_ms();
    return s;
}

// One pattern found anywhere in the key is enough. A subscriber with no patterns left matches
// nothing, though it stays registered.
bool sub_matches(const struct tallyd_subscriber *sub, const struct tallyd_stored *s)
{
    const struct tallyd_pattern *p;
    TAILQ_FOREACH(p, &sub->patterns, link)
    {
        if (contains(tallyd_stored_key(s), s->key_len, p->text, p->len))
            return true;
    }
    return false;
}

// Compares the whole pattern, not a part of it. The same pattern may be present several times, and
// the first one is returned.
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

// Meant only for the requests that pass through writer_allowed, which is why everything but push
// and delete is named dump.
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
    // Must be a power of two: slot_of masks with nslots - 1, and index_room keeps the property by
    // doubling.
    store->nslots = 64;
    store->slots = static_cast<struct tallyd_slot *>(calloc(store->nslots, sizeof(struct tallyd_slot)));
    if (store->slots == nullptr) {
        free(store);
        return nullptr;
    }
    // Zeroed memory is not an empty TAILQ: the head's last pointer must point back at the head
    // before anything can be inserted at the tail.
    TAILQ_INIT(&store->entries);
    TAILQ_INIT(&store->subscribers);
    TAILQ_INIT(&store->conns);
    TAILQ_INIT(&store->doomed);
    TAILQ_INIT(&store->pending);
    store->base = base;
    // Zero is a valid descriptor, so -1 stands for no listener; tallyd_store_destroy tests it
    // before touching the events.
    store->listen_fd = -1;
    store->queue_limit = TALLYD_QUEUE_LIMIT;
    store->accept_backoff_ms = TALLYD_ACCEPT_BACKOFF_MS;
    store->dump_path = TALLYD_DUMP_PATH;
    return store;
}

// Frees the connections, then the entries, then the slots, which entry_free still uses. The event
// base is not freed here; it must outlive this call because the listener's events are removed from
// it. Null is accepted.
void tallyd_store_destroy(struct tallyd_store *store)
{
    if (store == nullptr)
        return;
    struct tallyd_connection *c;
    // Both loops take the head again each time, so they end only if tallyd_client_free removes the
    // connection from its list.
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
    free(store->slots);
    free(store);
}

// An absent key leads to an empty slot, whose e is null, so null means not found. The pointer
// holds only until that key is replaced or deleted.
struct tallyd_stored *tallyd_find_entry(struct tallyd_store *store, const char *key, size_t len)
{
    return store->slots[slot_of(store, key_hash(key, len), key, len)].e;
}

void tallyd_prefetch(struct tallyd_store *store, const char *body, size_t len, int stage)
{
    // Only a plain "1" SEP key ... body: anything else is left to the handler.
    if (len < 3 || body[0] != '1' || body[1] != TALLYD_SEP || body[2] == TALLYD_SEP)
        return;
    // The checks above guarantee at least one key byte. Without a second separator the key runs to
    // the end of the body.
    const char *key = body + 2;
    const char *end = static_cast<const char *>(memchr(key, TALLYD_SEP, len - 2));
    size_t klen = end != nullptr ? static_cast<size_t>(end - key) : len - 2;
    uint32_t h = key_hash(key, klen);
    // Only the home slot is considered. For a key that probing has moved elsewhere the hint is
    // wasted, but no result depends on it.
    const struct tallyd_slot *sl = &store->slots[h & (store->nslots - 1)];
    // Stages build on each other: 0 fetches the slot, 1 reads the slot to fetch the entry, and
    // later ones read the entry to fetch its neighbours. Run out of order, a stage waits for the
    // very memory it should have fetched ahead.
    if (stage == 0) {
        __builtin_prefetch(sl);
    } else if (sl->e != nullptr && stage == 1) {
        __builtin_prefetch(sl->e);
    } else if (sl->e != nullptr) {
        // The neighbours that unlinking a replaced entry writes to.
        __builtin_prefetch(sl->e->link.tqe_next, 1);
        __builtin_prefetch(sl->e->link.tqe_prev, 1);
    }
}

// Queues one ENTRY for each key containing the pattern, newest first, then an END. No match gives
// just the END.
int tallyd_handle_get(struct tallyd_store *store, struct tallyd_connection *conn, const char *pattern, size_t len)
{
    struct tallyd_stored *s;
    TAILQ_FOREACH(s, &store->entries, link)
    {
        // Tested on every pass, so the walk stops as soon as the connection is marked. That is not
        // reported as an error, and no END is queued.
        if (conn->doomed)
            return 0;
        if (!contains(tallyd_stored_key(s), s->key_len, pattern, len))
            continue;
        struct tallyd_entry e = tallyd_stored_entry(s);
        if (tallyd_queue_reply(conn, TALLYD_MSG_ENTRY, &e) < 0)
            return -1;
    }
    return tallyd_queue_reply(conn, TALLYD_MSG_END, nullptr);
}

int tallyd_set_entry(struct tallyd_store *store, const char *key, size_t key_len, int32_t type, const char *text,
                     size_t text_len)
{
    // Built before anything is changed, so a failed allocation leaves the old value for the key in
    // place.
    struct tallyd_stored *s = entry_new(key, key_len, type, text, text_len);
    if (s == nullptr) {
        log_message(LOG_P_FATAL, "Could not allocate entry");
        return -1;
    }
    // At most one entry per key: the index finds the one to replace, and its slot
    // takes the new entry.
    size_t at = slot_of(store, s->hash, key, key_len);
    struct tallyd_stored *old = store->slots[at].e;
    if (old != nullptr) {
        // The slot already carries the right hash because the key is the same, so only its pointer
        // changes and nentries stays as it is. The new entry goes to the head of the list, not to
        // the old one's place.
        TAILQ_REMOVE(&store->entries, old, link);
        free(old);
        store->slots[at].e = s;
    } else {
        if (!index_room(store)) {
            free(s);
            log_message(LOG_P_FATAL, "Could not allocate entry");
            return -1;
        }
        // index_room may have moved everything to a larger table, so the slot found earlier cannot
        // be used.
        at = slot_of(store, s->hash, key, key_len);
        store->slots[at].hash = s->hash;
        store->slots[at].e = s;
        store->nentries++;
    }
    // From here on the entry is stored; a failure while notifying returns -1 but does not take it
    // back.
    TAILQ_INSERT_HEAD(&store->entries, s, link);

    // The NOTIFY is printed once, when the first subscriber matches. Safe walk: a
    // subscriber whose queue overflows is dropped on the way.
    const char *frame = nullptr;
    size_t frame_len = 0;
    char *heap = nullptr;
    int rc = 0;
    struct tallyd_subscriber *sub, *next;
    TAILQ_FOREACH_SAFE(sub, &store->subscribers, link, next)
    {
        if (!sub_matches(sub, s))
            continue;
        struct tallyd_entry e = tallyd_stored_entry(s);
        if (frame == nullptr && (frame = tallyd_print_frame(store, TALLYD_MSG_NOTIFY, &e, &frame_len, &heap)) == nullptr) {
            log_message(LOG_P_FATAL, "Couldnt create message for client");
            rc = -1;
            break;
        }
        if (tallyd_queue_frame(sub->conn, frame, frame_len) < 0) {
            rc = -1;
            break;
        }
    }
    // The frame is shared by all matching subscribers, so its buffer is released only after the
    // walk. heap is still null when nobody matched, which free accepts.
    free(heap);
    return rc;
}

// The hash index cannot look up prefixes, so every entry is visited. Nothing matching also counts
// as success; no reply is queued and subscribers are not told.
int tallyd_delete_prefix(struct tallyd_store *store, const char *prefix, size_t len)
{
    struct tallyd_stored *s, *next;
    TAILQ_FOREACH_SAFE(s, &store->entries, link, next)
    {
        if (begins_with(tallyd_stored_key(s), s->key_len, prefix, len))
            entry_free(store, s);
    }
    return 0;
}

int tallyd_subscribe(struct tallyd_store *store, struct tallyd_connection *conn, const struct tallyd_request *req)
{
    // A connection has at most one subscriber, made by its first subscribe request. Later requests
    // only add patterns, and the name they carry is ignored.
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
    // If this allocation fails, a subscriber created just above stays linked to the connection,
    // without a pattern.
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
    // Root gets here also when its own subscription has the name but not the pattern. Only the
    // first subscriber of that name is searched; if it lacks the pattern, others with the same
    // name are not tried.
    if (p == nullptr && conn->uid == 0) {
        TAILQ_FOREACH(sub, &store->subscribers, link)
        {
            if (name_is(sub, req->name, req->name_len))
                break;
        }
        // The list walk leaves sub null when no name matched.
        if (sub != nullptr)
            p = pattern_find(sub, req->pattern, req->pattern_len);
    }
    if (p == nullptr)
        return -1;
    // sub is the owner of the pattern, which may be another connection's subscriber; the
    // acknowledgement below still goes to the requester. The subscriber stays even after its last
    // pattern is gone.
    TAILQ_REMOVE(&sub->patterns, p, link);
    free(p);
    return acknowledge ? tallyd_queue_reply(conn, TALLYD_MSG_ACK, nullptr) : 0;
}

// Does not reset conn->sub, so the caller must not use that pointer afterwards.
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
    // mkostemp creates the file with mode 0600; the wider mode lets other users read the dump.
    FILE *f = (fchmod(fd, 0644) == 0) ? fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        // No stream took over the descriptor, so it is closed here. Once fdopen succeeds, fclose
        // does that.
        close(fd);
        unlink(tmpl.c_str());
        return -1;
    }
    int count = 0;
    bool ok = true;
    struct tallyd_stored *s;
    TAILQ_FOREACH(s, &store->entries, link)
    {
        if (prefix != nullptr && !begins_with(tallyd_stored_key(s), s->key_len, prefix, len))
            continue;
        if (fprintf(f, "%s -> %llu:%s\n", tallyd_stored_key(s), static_cast<unsigned long long>(s->stamp),
                    tallyd_stored_text(s)) < 0) {
            ok = false;
            break;
        }
        count++;
    }
    // Output is buffered, so a full disk may show up only at the flush or the close. Both are
    // checked before the rename, so that a short file does not replace the previous dump.
    if (fflush(f) != 0 || ferror(f))
        ok = false;
    if (fclose(f) != 0)
        ok = false;
    if (!ok || rename(tmpl.c_str(), store->dump_path) != 0) {
        unlink(tmpl.c_str());
        return -1;
    }
    // The prefix comes with a length, so exactly len bytes are copied to get a terminated string
    // for the log.
    if (prefix != nullptr)
        log_message(LOG_P_INFO, "Dumped %d entries for entries with prefix: %s", count, std::string(prefix, len).c_str());
    else
        log_message(LOG_P_INFO, "Dumped %d entries for all entries", count);
    // Queued after the rename, so a client that receives END can already open the new dump.
    return tallyd_queue_reply(conn, TALLYD_MSG_END, nullptr);
}

// Parses one request and passes it to its handler, returning the handler's result; -1 means the
// request failed. A successful push or delete queues no reply to the sender.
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
        // Relies on the parser having set req.type although an argument is missing. Other types
        // fail here without a log line.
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
        // Checked before the store is touched. Get, subscribe and unsubscribe have no such check.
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
