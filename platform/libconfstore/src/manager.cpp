// The configuration manager: the tree of one config.xml, recorded changes, and
// the locked, atomic write that replays them on the file as it is at that time.
#include "confstore.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "portlib/log.h"

namespace tarnvale {

namespace {

// An unsigned decimal text (digits only), or false.
bool parse_count(const char *text, unsigned *value)
{
    // Testing the first character keeps out the blanks and signs that strtoul accepts; "-1" would
    // otherwise wrap to a huge number.
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    // ERANGE covers overflow of unsigned long, and the UINT_MAX test covers platforms where long
    // is wider than unsigned. "12a" fails because end stops at the 'a'.
    if (errno != 0 || *end != '\0' || v > UINT_MAX)
        return false;
    *value = static_cast<unsigned>(v);
    return true;
}

// The element's own text wins over a "total" child: if there is text but it is no number, the
// result is 0 and "total" is not consulted. A null element or an unreadable total also counts as
// 0, so callers cannot tell an empty list from a missing one.
unsigned element_size(const xml_element *element)
{
    if (element == nullptr)
        return 0;
    unsigned value = 0;
    const char *text = xml_element_contents(element);
    if (text != nullptr)
        return parse_count(text, &value) ? value : 0;
    const xml_element *total = xml_element_by_name(element, "total");
    if (total != nullptr && parse_count(xml_element_contents(total), &value))
        return value;
    return 0;
}

// "config.xml" gives ".", "/config.xml" gives "/" and "/a/config.xml" gives "/a". The result can
// thus be opened as a directory in each case, which the lock and the temporary file in write()
// depend on.
std::string directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whole contents of PATH into TEXT. 0, or -1 with errno (ENOENT: no file).
int read_file(const std::string &path, std::string &text)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    text.clear();
    char chunk[16384];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // close may overwrite errno, and write() reads it afterwards to tell a missing file
            // from a real failure.
            int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
        if (n == 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return 0;
}

// write may take fewer bytes than asked, so the loop advances past what was accepted until nothing
// is left. On -1, errno is that of the failed write and part of the data may already be in the
// file.
int write_all(int fd, const char *data, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

std::string describe_parse_error(const xml_parser *parser)
{
    std::string text = xml_parser_error_string(parser);
    // The line number is added just for syntax errors, and only when the parser has one.
    if (xml_parser_error(parser) == XML_ERROR_SYNTAX && xml_parser_error_line(parser) > 0)
        text += " at line " + std::to_string(xml_parser_error_line(parser));
    return text;
}

// An empty result means failure. The buffer is released with free once its bytes have been copied
// into the string.
std::string serialize(const xml_tree *tree)
{
    size_t length = 0;
    char *buffer = xml_tree_write_buffer(tree, &length);
    if (buffer == nullptr)
        return std::string();
    std::string text(buffer, length);
    free(buffer);
    return text;
}

// Holds flock(LOCK_EX) on a directory until destroyed.
class DirectoryLock {
public:
    // Failure is not thrown: held() is then false and errno tells why, ETIMEDOUT when another
    // holder kept the lock too long. The directory is locked rather than the file because write()
    // replaces the file by rename, and a lock on the old inode would not stop a process that opens
    // the new one.
    DirectoryLock(const std::string &directory, int timeoutMs) : fd_(-1)
    {
        int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return;
        struct timespec start;
        // The monotonic clock keeps the timeout correct when the system time is set during the
        // wait.
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                fd_ = fd;
                return;
            }
            if (errno != EWOULDBLOCK && errno != EINTR)
                break;
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The nanosecond difference may be negative and corrects the seconds: from 1.9 s to
            // 2.1 s is 1000 - 800 = 200 ms.
            long long waited = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
            // This is tested after a failed attempt, so a timeout of 0 still tries the lock once.
            if (waited >= timeoutMs) {
                errno = ETIMEDOUT;
                break;
            }
            // Poll every 10 ms, because a blocking flock has no timeout of its own.
            struct timespec pause = {0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        int saved = errno;
        close(fd);
        errno = saved;
    }
    ~DirectoryLock()
    {
        // Closing the descriptor releases the flock, as it belongs to this open of the directory.
        if (fd_ >= 0)
            close(fd_);
    }
    bool held() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_;
};

// List helpers working on one tree.
class TreeList {
public:
    TreeList(xml_element *root, const std::string &base, const std::string &prefix, char separator)
        : root_(root), base_(base), prefix_(prefix), sep_(separator)
    {
    }

    // Items are numbered from 1, and the number is part of the element's name, so inserting or
    // removing means renaming the items behind.
    std::string itemName(unsigned index) const { return prefix_ + std::to_string(index); }
    std::string itemId(unsigned index) const { return base_ + sep_ + itemName(index); }
    xml_element *baseElement() const { return configtree_find(root_, base_.c_str(), sep_); }
    unsigned count() const { return element_size(baseElement()); }
    xml_element *item(unsigned index) const
    {
        xml_element *base = baseElement();
        return base ? xml_element_by_name(base, itemName(index).c_str()) : nullptr;
    }

    // Append; the new number or 0.
    unsigned add(const std::map<std::string, std::string> &elements)
    {
        // Appending is place() with the index one past the end; place() then checks the name and
        // clears a leftover there.
        unsigned n = count();
        return place(n + 1, n, elements) ? n + 1 : 0;
    }

    // Puts the new item at INDEX and moves that item and those behind it up by one. INDEX is
    // clamped to 1..n+1, so 0 inserts in front and a large value appends. The result is the number
    // really used, or 0.
    unsigned insert(unsigned index, const std::map<std::string, std::string> &elements)
    {
        unsigned n = count();
        if (index < 1)
            index = 1;
        if (index > n + 1)
            index = n + 1;
        // Check the new item's id before anything moves.
        if (!validName(index) || !validName(n + 1))
            return 0;
        // The last item is about to be renamed to n + 1, so a leftover of that name must go first
        // or there would be two.
        removeStale(n + 1);
        // Rename from the back so that the target name is free at each step. Inserting at 2 into
        // three items renames 3 to 4, then 2 to 3, and leaves 2 for the new one. Going forwards
        // would make two items share a name.
        for (unsigned i = n; i >= index && i > 0; i--) {
            xml_element *e = item(i);
            if (e != nullptr)
                xml_element_set_name(e, itemName(i + 1).c_str());
        }
        return place(index, n, elements) ? index : 0;
    }

    // Number of the first item whose KEY element has the text VALUE, or 0.
    unsigned find(const std::string &key, const std::string &value) const
    {
        unsigned n = count();
        for (unsigned i = 1; i <= n; i++) {
            xml_element *e = item(i);
            // The id passed to configtree_find begins with the name of the element searched from,
            // hence the item's own name before the key.
            xml_element *k = e ? configtree_find(e, (itemName(i) + sep_ + key).c_str(), sep_) : nullptr;
            const char *text = k ? xml_element_contents(k) : nullptr;
            // An element without text equals an empty VALUE, but an item that lacks the key
            // altogether does not match.
            if (k != nullptr && value == (text ? text : ""))
                return i;
        }
        return 0;
    }

    // Deletes the item and closes the gap. Index 0 is refused, and apply() relies on that when
    // find() has no match.
    bool remove(unsigned index)
    {
        unsigned n = count();
        if (index < 1 || index > n)
            return false;
        xml_element *e = item(index);
        if (e != nullptr)
            xml_element_delete(e);
        // Rename from the front here, as the deletion freed the lower name. Removing 2 of four
        // items turns 3 into 2, then 4 into 3, and the total becomes 3.
        for (unsigned i = index + 1; i <= n; i++) {
            xml_element *next = item(i);
            if (next != nullptr)
                xml_element_set_name(next, itemName(i - 1).c_str());
        }
        setTotal(n - 1);
        reorder(n - 1);
        return true;
    }

private:
    bool validName(unsigned index) const
    {
        // configtree_find does not check names; make does, on a scratch root.
        xml_tree *scratch = xml_tree_create();
        if (scratch == nullptr)
            return false;
        // The scratch root bears the real root's name because ids begin with it. The real tree
        // stays unchanged whatever the outcome.
        xml_element *root = xml_tree_set_root(scratch, xml_element_name(root_));
        bool ok = root && configtree_make(root, itemId(index).c_str(), sep_) != nullptr;
        xml_tree_destroy(scratch);
        return ok;
    }

    // An element beyond the list's end left by an inconsistent file.
    void removeStale(unsigned index)
    {
        xml_element *e = item(index);
        if (e != nullptr)
            xml_element_delete(e);
    }

    // Create item INDEX with ELEMENTS, the list then holding OLD + 1 items.
    bool place(unsigned index, unsigned old, const std::map<std::string, std::string> &elements)
    {
        // Only the append case is checked here; for an index inside the list insert() has already
        // checked the names and moved the old item away.
        if (index == old + 1) {
            if (!validName(index))
                return false;
            removeStale(index);
        }
        xml_element *e = configtree_make(root_, itemId(index).c_str(), sep_);
        if (e == nullptr)
            return false;
        std::string id = itemId(index);
        for (const auto &kv : elements) {
            xml_element *child = configtree_make(root_, (id + sep_ + kv.first).c_str(), sep_);
            if (child != nullptr)
                xml_element_set_contents(child, kv.second.c_str());
        }
        // The total is written before reorder(), which may replace item elements by copies.
        // Pointers to items taken earlier must not be used after it.
        setTotal(old + 1);
        reorder(old + 1);
        return true;
    }

    // Creates the "total" element when the list has none yet, so that count() finds the new size
    // next time.
    void setTotal(unsigned n)
    {
        xml_element *total = configtree_make(root_, (base_ + sep_ + "total").c_str(), sep_);
        if (total != nullptr)
            xml_element_set_contents(total, std::to_string(n).c_str());
    }

    // Keep the items in numeric order in the document (renumbering moves names).
    void reorder(unsigned n)
    {
        xml_element *base = baseElement();
        if (base == nullptr)
            return;
        // Walk the children and expect item 1, 2, 3 in turn. Other elements, such as "total", do
        // not disturb the order, while an item that shows up before its turn does. For the order
        // 2, 3, 1 the first child already clears the flag.
        unsigned expected = 1;
        bool sorted = true;
        for (xml_element *c = xml_element_first(base); c; c = xml_element_next(c)) {
            if (expected <= n && itemName(expected) == xml_element_name(c))
                expected++;
            else if (expected <= n && isItem(c))
                sorted = false;
        }
        if (sorted)
            return;
        // Moving the items to the back one after another, lowest number first, leaves them in
        // numeric order. Missing numbers are passed over.
        for (unsigned i = 1; i <= n; i++) {
            xml_element *e = xml_element_by_name(base, itemName(i).c_str());
            if (e == nullptr)
                continue;
            // Copy before deleting: if the copy fails, the original is still in the tree and just
            // the order is left unfinished.
            xml_element *copy = xml_element_copy(e);
            if (copy == nullptr)
                return;
            xml_element_delete(e);
            xml_element_adopt(base, copy);
        }
    }

    // True for the prefix followed by digits alone; the bare prefix is no item because parse_count
    // refuses an empty text.
    bool isItem(const xml_element *e) const
    {
        const char *name = xml_element_name(e);
        if (strncmp(name, prefix_.c_str(), prefix_.size()) != 0)
            return false;
        unsigned v;
        return parse_count(name + prefix_.size(), &v);
    }

    // Borrowed from the tree, so a TreeList must not outlive it; apply() and getItem() build one
    // for a single call.
    xml_element *root_;
    std::string base_;
    std::string prefix_;
    char sep_;
};

} // namespace

// A missing key and an empty value look the same to the caller.
std::string ConfigSubtree::get(const std::string &key) const
{
    auto it = elements_.find(key);
    return it == elements_.end() ? std::string() : it->second;
}

ConfigManager::ConfigManager(const std::string &path, const std::string &separator)
    : path_(path), separator_(separator)
{
}

ConfigManager::~ConfigManager()
{
    xml_tree_destroy(tree_);
}

// Null until read() has succeeded. The pointer goes stale when read(true) or write() replaces the
// tree, so it must be fetched again after them.
xml_element *ConfigManager::getRoot() const
{
    return tree_ ? xml_tree_root(tree_) : nullptr;
}

// Without REREAD a loaded tree is kept as it is. A successful reread drops the changes not yet
// written, since they were applied to the tree that is being replaced.
bool ConfigManager::read(bool reread)
{
    if (tree_ != nullptr && !reread)
        return true;
    // The tree functions take the separator as one char, so a longer or empty one is refused
    // before anything is loaded.
    if (separator_.size() != 1) {
        error_ = "Invalid separator '" + separator_ + "': must be one character";
        return false;
    }
    xml_parser *parser = xml_parser_create(0);
    if (parser == nullptr) {
        error_ = "Failed to create XML parser";
        return false;
    }
    xml_tree *tree = xml_parser_load_file(parser, path_.c_str());
    if (tree == nullptr) {
        error_ = "Failed to load " + path_ + ": " + describe_parse_error(parser);
        xml_parser_destroy(parser);
        return false;
    }
    xml_parser_destroy(parser);
    if (xml_tree_root(tree) == nullptr) {
        xml_tree_destroy(tree);
        error_ = "Failed to load " + path_ + ": no root element";
        return false;
    }
    // The old tree goes only now that the new one is complete, so a failed reread keeps both the
    // old tree and its recorded changes.
    xml_tree_destroy(tree_);
    tree_ = tree;
    changes_.clear();
    return true;
}

// An absent element and one without text both give an empty string.
std::string ConfigManager::getElement(const std::string &id) const
{
    const xml_element *e = configtree_find(getRoot(), id.c_str(), sep());
    const char *text = e ? xml_element_contents(e) : nullptr;
    return text ? text : "";
}

unsigned ConfigManager::getSize(const std::string &id) const
{
    return element_size(configtree_find(getRoot(), id.c_str(), sep()));
}

// Words compare without regard to case. A missing element, one without text, or an unknown word
// such as "maybe" gives FALLBACK.
bool ConfigManager::getBoolean(const std::string &id, bool fallback) const
{
    const xml_element *e = configtree_find(getRoot(), id.c_str(), sep());
    const char *text = e ? xml_element_contents(e) : nullptr;
    if (text == nullptr)
        return fallback;
    static const char *const yes[] = {"on", "true", "yes", "1"};
    static const char *const no[] = {"off", "false", "no", "0"};
    for (const char *word : yes)
        if (strcasecmp(text, word) == 0)
            return true;
    for (const char *word : no)
        if (strcasecmp(text, word) == 0)
            return false;
    return fallback;
}

namespace {
int collect(void *context, const char *id, const xml_element *element)
{
    auto *elements = static_cast<std::map<std::string, std::string> *>(context);
    const char *text = xml_element_contents(element);
    // Elements that merely hold children are left out, while an empty leaf is kept with an empty
    // text. emplace keeps the first text when an id occurs twice.
    if (text != nullptr || xml_element_first(element) == nullptr)
        elements->emplace(id, text ? text : "");
    return 0;
}
} // namespace

// Adds to ELEMENTS without clearing it, so ids already in the map keep their value. When the
// element does not exist, false is returned and the map stays untouched.
bool ConfigManager::getSubElements(const std::string &id, std::map<std::string, std::string> &elements) const
{
    const xml_element *e = configtree_find(getRoot(), id.c_str(), sep());
    if (e == nullptr)
        return false;
    configtree_walk(e, sep(), collect, &elements);
    return true;
}

// Carries out one change on TREE. record() uses it on the tree in memory and write() on the
// freshly read file, so both follow the same rules. NUMBER receives the item number for an add or
// insert, and 1 or 0 for the other kinds that reach the end.
bool ConfigManager::apply(xml_tree *tree, const Change &change, unsigned *number)
{
    xml_element *root = tree ? xml_tree_root(tree) : nullptr;
    if (root == nullptr)
        return false;
    TreeList list(root, change.id, change.prefix, sep());
    unsigned n = 0;
    switch (change.kind) {
    case Change::SET: {
        xml_element *e = configtree_make(root, change.id.c_str(), sep());
        if (e == nullptr || xml_element_set_contents(e, change.value.c_str()) != 0)
            return false;
        n = 1;
        break;
    }
    case Change::DELETE:
        n = configtree_delete(root, change.id.c_str(), sep()) == 0;
        break;
    case Change::LIST_ADD:
        n = list.add(change.elements);
        break;
    case Change::LIST_INSERT:
        n = list.insert(change.index, change.elements);
        break;
    case Change::LIST_DELETE:
        n = list.remove(change.index);
        break;
    case Change::LIST_DELETE_MATCH:
        // find() gives 0 when nothing matches, and remove(0) then fails. The change must hold one
        // key and value pair, as deleteItem() builds it.
        n = list.remove(list.find(change.elements.begin()->first, change.elements.begin()->second));
        break;
    }
    if (number != nullptr)
        *number = n;
    return n != 0;
}

// The change is applied to the tree in memory first and queued only if that worked. Getters
// therefore see it at once, while the file changes no earlier than write().
bool ConfigManager::record(const Change &change, unsigned *number)
{
    if (tree_ == nullptr) {
        error_ = "No configuration loaded";
        return false;
    }
    if (!apply(tree_, change, number)) {
        error_ = change.kind == Change::SET || change.kind == Change::DELETE
                     ? "Invalid config element id: '" + change.id + "'"
                     : "Cannot change the list '" + change.id + "'";
        return false;
    }
    changes_.push_back(change);
    return true;
}

bool ConfigManager::setElement(const std::string &id, const std::string &value)
{
    // XML cannot hold control characters; refuse rather than store something else.
    for (unsigned char c : value)
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            error_ = "Invalid value for config element '" + id + "': control characters cannot be stored";
            return false;
        }
    Change change{Change::SET, id, value, "", 0, {}};
    return record(change, nullptr);
}

bool ConfigManager::delElement(const std::string &id)
{
    Change change{Change::DELETE, id, "", "", 0, {}};
    return record(change, nullptr);
}

// Reads the file again, replays the recorded changes on it and replaces it by rename. On failure
// the tree in memory and the changes are kept, so the call can be repeated.
bool ConfigManager::write()
{
    if (tree_ == nullptr) {
        error_ = "No configuration loaded";
        return false;
    }
    if (changes_.empty())
        return true;

    std::string directory = directory_of(path_);
    // Held until the function returns, so that no other writer using this lock can slip in between
    // the read and the rename.
    DirectoryLock lock(directory, lockTimeoutMs_);
    if (!lock.held()) {
        error_ = "Failed to lock " + directory + ": " + strerror(errno);
        return false;
    }

    // Replay the changes on the file as it is now.
    std::string current;
    struct stat old;
    // errno comes from whichever of the two calls failed. ENOENT is no error: with no file to
    // replay on, the whole tree in memory is written instead.
    bool exists = read_file(path_, current) == 0 && stat(path_.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) {
        error_ = "Failed to read " + path_ + ": " + strerror(errno);
        return false;
    }
    xml_tree *fresh = nullptr;
    std::string before;
    if (exists) {
        xml_parser *parser = xml_parser_create(0);
        fresh = parser ? xml_parser_load_buffer(parser, current.data(), current.size()) : nullptr;
        if (fresh == nullptr || xml_tree_root(fresh) == nullptr) {
            error_ = "Failed to load " + path_ + ": " + (parser ? describe_parse_error(parser) : "no memory");
            xml_parser_destroy(parser);
            xml_tree_destroy(fresh);
            return false;
        }
        xml_parser_destroy(parser);
        // Compare with the parsed file written out again, not with its raw text, so that a mere
        // difference in layout does not count as a change.
        before = serialize(fresh);
        // Results are ignored: a change that no longer fits, such as deleting an item another
        // writer has already removed, is dropped and the others still go in.
        for (const Change &change : changes_)
            apply(fresh, change, nullptr);
    }
    std::string after = serialize(fresh ? fresh : tree_);
    if (after.empty()) {
        error_ = "Failed to format the configuration";
        xml_tree_destroy(fresh);
        return false;
    }
    if (exists && after == before) {
        // The file already holds this tree: leave it (and the flash) alone.
        xml_tree_destroy(tree_);
        // The fresh tree is adopted even though nothing is written, because it may hold changes of
        // other writers.
        tree_ = fresh;
        changes_.clear();
        return true;
    }

    // The temporary file lies in the same directory because rename is atomic only within one file
    // system.
    std::string temp = directory + "/." + base_of(path_) + ".XXXXXX";
    // mkostemp replaces the X characters in place, so it needs a writable buffer ending in a null
    // byte.
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error_ = "Failed to create a temporary file in " + directory + ": " + strerror(errno);
        xml_tree_destroy(fresh);
        return false;
    }
    // mkostemp creates the file with mode 0600, so the old file's mode is put back, or 0644 set
    // for a new file. The owner is restored just for root, as other users may not give files away.
    bool ok = fchmod(fd, exists ? (old.st_mode & 07777) : 0644) == 0;
    if (ok && exists && geteuid() == 0)
        ok = fchown(fd, old.st_uid, old.st_gid) == 0;
    // The data must reach the disk before the rename; otherwise a power loss could leave the final
    // name on an incomplete file.
    ok = ok && write_all(fd, after.data(), after.size()) == 0 && fsync(fd) == 0;
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && rename(name.data(), path_.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        unlink(name.data());
        error_ = "Failed to write " + path_ + ": " + strerror(saved);
        xml_tree_destroy(fresh);
        return false;
    }
    // Syncing the directory makes the rename itself durable. Its result is not checked, as the new
    // file is already in place.
    fsync(lock.fd());
    // Without a fresh tree the one in memory is what was written, so it stays.
    if (fresh != nullptr) {
        xml_tree_destroy(tree_);
        tree_ = fresh;
    }
    changes_.clear();
    return true;
}

// The pointer is borrowed and used by run(), so the listener must live at least that long. One
// added twice is called twice.
void ConfigManager::addListener(ConfigManagerListener *listener)
{
    if (listener != nullptr)
        listeners_.push_back(listener);
}

// Queues the configurator without running it; run() does that. Only the given name is checked
// here, while names that expand() adds are looked up when their turn comes.
bool ConfigManager::schedule(const std::string &name)
{
    if (ConfiguratorRegistry::instance().find(name) == nullptr) {
        error_ = "No such configurator: " + name;
        return false;
    }
    ConfigQueue::merge(queue_, ConfigQueue::expand(name));
    return true;
}

bool ConfigManager::getDelayedConfigMode() const
{
    return getBoolean("config.system.delayedconfig", false);
}

void ConfigManager::scheduleDelayedConfigurators()
{
    schedule(CONFIGURATOR_RESTART_ON_CHANGE);
}

// Works through the queue in order and goes on after a failure, returning false if one or more
// failed. The queue is emptied either way, so a failed configurator must be scheduled again to be
// retried.
bool ConfigManager::run()
{
    bool all = true;
    // A configurator may schedule more while it runs; those run too.
    for (size_t i = 0; i < queue_.size(); i++) {
        // Copied, because schedule() called from within a configurator may grow the queue and
        // invalidate a reference into it. The loop counts by index for the same reason.
        std::string name = queue_[i];
        for (ConfigManagerListener *listener : listeners_)
            listener->configuratorStarted(name);
        ConfiguratorResult result;
        result.start = static_cast<int64_t>(time(nullptr));
        Configurator *configurator = ConfiguratorRegistry::instance().find(name);
        // This stands when the name is not registered: the result is then a failure with ENOENT,
        // and listeners still get both calls.
        int error = ENOENT;
        if (configurator != nullptr) {
            try {
                configurator->setManager(this);
                configurator->prepare();
                error = configurator->run();
            } catch (const std::exception &e) {
                log_message(LOG_P_ERROR, "Configurator %s: %s", name.c_str(), e.what());
                // An exception counts as failure of this one configurator and does not end the
                // loop.
                error = EIO;
            }
        }
        result.end = static_cast<int64_t>(time(nullptr));
        result.success = error == 0;
        result.error = error;
        // When a name runs more than once, the latest result replaces the earlier one.
        results_[name] = result;
        if (!result.success)
            all = false;
        for (ConfigManagerListener *listener : listeners_)
            listener->configuratorFinished(name, result);
    }
    queue_.clear();
    return all;
}

// Keeps a reference to the manager, which must therefore outlive this object.
ConfigListManager::ConfigListManager(ConfigManager &manager, const std::string &base, const std::string &prefix)
    : manager_(manager), base_(base), prefix_(prefix)
{
}

std::string ConfigListManager::itemId(unsigned index) const
{
    return base_ + manager_.sep() + prefix_ + std::to_string(index);
}

unsigned ConfigListManager::size() const
{
    return manager_.getSize(base_);
}

namespace {
// Fill ITEM from the element ID of MANAGER.
void load_item(const ConfigManager &manager, const std::string &id, ConfigSubtree &item)
{
    item = ConfigSubtree();
    item.setId(id);
    std::map<std::string, std::string> all;
    manager.getSubElements(id, all);
    // For "config.kov.hosts.host1" the id "config.kov.hosts.host1.address" becomes the key
    // "address". The item's own element has no trailing separator and is left out.
    std::string prefix = id + manager.getSeparator();
    for (const auto &kv : all)
        if (kv.first.compare(0, prefix.size(), prefix) == 0)
            item.set(kv.first.substr(prefix.size()), kv.second);
}
} // namespace

unsigned ConfigListManager::getItem(unsigned index, ConfigSubtree &item) const
{
    // The lookup catches a gap, where the total covers the index but the element is missing. ITEM
    // is left untouched when 0 is returned.
    if (index < 1 || index > size() || !configtree_find(manager_.getRoot(), itemId(index).c_str(), manager_.sep()))
        return 0;
    load_item(manager_, itemId(index), item);
    return index;
}

unsigned ConfigListManager::getItem(const std::string &key, const std::string &value, ConfigSubtree &item) const
{
    xml_element *root = manager_.getRoot();
    if (root == nullptr || key.empty())
        return 0;
    unsigned index = TreeList(root, base_, prefix_, manager_.sep()).find(key, value);
    if (index != 0)
        load_item(manager_, itemId(index), item);
    return index;
}

// The number returned is that in the tree in memory. The replay in write() appends to the list as
// the file has it then, so the item's number may differ afterwards.
unsigned ConfigListManager::addItem(const ConfigSubtree &item)
{
    ConfigManager::Change change{ConfigManager::Change::LIST_ADD, base_, "", prefix_, 0, item.elements()};
    unsigned number = 0;
    return manager_.record(change, &number) ? number : 0;
}

unsigned ConfigListManager::insertItem(unsigned index, const ConfigSubtree &item)
{
    ConfigManager::Change change{ConfigManager::Change::LIST_INSERT, base_, "", prefix_, index, item.elements()};
    unsigned number = 0;
    return manager_.record(change, &number) ? number : 0;
}

// Recorded by number, which the replay applies to the file's list of that moment; the overload
// below finds its item by content.
bool ConfigListManager::deleteItem(unsigned index)
{
    ConfigManager::Change change{ConfigManager::Change::LIST_DELETE, base_, "", prefix_, index, {}};
    return manager_.record(change, nullptr);
}

bool ConfigListManager::deleteItem(const std::string &key, const std::string &value)
{
    // Recorded by value, so that the replay removes the same item even when
    // another writer renumbered the list meanwhile.
    ConfigManager::Change change{ConfigManager::Change::LIST_DELETE_MATCH, base_, "", prefix_, 0, {{key, value}}};
    return !key.empty() && manager_.record(change, nullptr);
}

// Does not write the file: the list's changes are already recorded in the manager and wait for
// write(). An empty configurator name means nothing is scheduled and counts as success.
bool ConfigListManager::saveList(const std::string &configurator, const std::string &reason)
{
    if (!reason.empty())
        log_message(LOG_P_DEBUG, "List %s saved: %s", base_.c_str(), reason.c_str());
    return configurator.empty() || manager_.schedule(configurator);
}

} // namespace tarnvale
