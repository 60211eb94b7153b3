// The configuration reader: read-only lookups by dotted path and key.
#include <ctype.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "configtree.h"
#include "internal.h"

// The lookups below hand out elements and text without copying them, so a caller may still hold
// pointers into a tree when xmldb_load replaces it. That is why old trees move to retired instead
// of being freed, and why memory grows with each successful reload until xmldb_close.
struct xmldb {
    xml_tree *tree;        // the tree lookups see
    xml_tree **retired;    // trees replaced by xmldb_load, kept until close
    size_t retired_count;
};

namespace {

// The caller owns the returned tree. A null return comes with errno set from the parser's own
// error code.
xml_tree *parse_file(const char *path)
{
    xml_parser *parser = xml_parser_create(0);
    if (parser == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    xml_tree *tree = xml_parser_load_file(parser, path ? path : XMLDB_DEFAULT_PATH);
    // Saved at once, because the calls that follow may change errno before the XML_ERROR_OPEN case
    // needs the value left by the failed open.
    int saved = errno;
    if (tree == nullptr) {
        switch (xml_parser_error(parser)) {
        case XML_ERROR_OPEN:
            errno = saved ? saved : ENOENT;
            break;
        case XML_ERROR_NOMEM:
            errno = ENOMEM;
            break;
        case XML_ERROR_TOOBIG:
            errno = EFBIG;
            break;
        default:
            errno = EINVAL;
            break;
        }
    }
    // The error code has to be read before this. The tree is used after its parser is gone.
    xml_parser_destroy(parser);
    return tree;
}

// Path and key are joined with a dot only when both are non-empty: "config.ports" and "speed" give
// "config.ports.speed", while "speed" alone gets no leading dot. With neither, the result is null
// and not the root, which xmldb_root serves.
const xml_element *lookup(xmldb *db, const char *path, const char *key)
{
    if (db == nullptr || db->tree == nullptr)
        return nullptr;
    const xml_element *root = xml_tree_root(db->tree);
    bool has_path = path && *path;
    bool has_key = key && *key;
    if (!has_path && !has_key)
        return nullptr;
    std::string id;
    if (has_path)
        id = path;
    if (has_path && has_key)
        id += '.';
    if (has_key)
        id += key;
    return configtree_find(root, id.c_str(), '.');
}

// Digits of TEXT after optional blanks and sign; false when there are none.
bool read_number(const char *text, bool allow_negative, long long *value)
{
    // The cast matters because isspace is undefined for negative char values, which bytes above
    // 127 can be.
    while (isspace((unsigned char)*text))
        text++;
    // Refused here because strtoll would accept the sign, and read_size would have to tell "-0"
    // from "0" afterwards.
    if (*text == '-' && !allow_negative)
        return false;
    char *end = nullptr;
    // strtoll sets errno only on failure, so an old ERANGE would otherwise look like an overflow
    // of this number.
    errno = 0;
    long long v = strtoll(text, &end, 10);
    // Only the start of the text has to be a number: "12abc" yields 12. On failure *value is left
    // untouched.
    if (end == text || errno == ERANGE)
        return false;
    *value = v;
    return true;
}

// TEXT as a count: 0 when it is not a number, negative or too large for size_t.
size_t read_size(const char *text)
{
    long long value = 0;
    // The comparison with SIZE_MAX matters where size_t is narrower than long long; there the cast
    // below would drop the high bits.
    if (!read_number(text, false, &value) || value < 0 || (unsigned long long)value > SIZE_MAX)
        return 0;
    return (size_t)value;
}

} // namespace

// Never returns null: a null root, an absent element and an element without contents all give "",
// which the number readers then treat as no number.
const char *tree_text(const xml_element *root, const std::string &id)
{
    const xml_element *element = root ? configtree_find(root, id.c_str(), '.') : nullptr;
    const char *text = element ? xml_element_contents(element) : nullptr;
    return text ? text : "";
}

bool tree_number(const xml_element *root, const std::string &id, long long *value)
{
    return read_number(tree_text(root, id), true, value);
}

size_t tree_size(const xml_element *root, const std::string &id)
{
    return read_size(tree_text(root, id));
}

extern "C" {

// The zeroed handle is already usable: with no tree loaded, lookups find nothing and
// xmldb_getstring returns "".
xmldb *xmldb_create(void)
{
    xmldb *db = static_cast<xmldb *>(calloc(1, sizeof *db));
    if (db == nullptr)
        errno = ENOMEM;
    return db;
}

// The new file is parsed before the handle is touched, so on any failure the previous tree stays
// in use.
int xmldb_load(xmldb *db, const char *path)
{
    if (db == nullptr) {
        errno = EINVAL;
        return -1;
    }
    xml_tree *tree = parse_file(path);
    if (tree == nullptr)
        return -1;
    if (db->tree != nullptr) {
        xml_tree **grown = static_cast<xml_tree **>(
            realloc(db->retired, (db->retired_count + 1) * sizeof *grown));
        // A failed realloc leaves the old array valid and still owned by the handle, so only the
        // new tree has to be released.
        if (grown == nullptr) {
            xml_tree_destroy(tree);
            errno = ENOMEM;
            return -1;
        }
        db->retired = grown;
        db->retired[db->retired_count++] = db->tree;
    }
    db->tree = tree;
    return 0;
}

xmldb *xmldb_open(const char *path)
{
    xmldb *db = xmldb_create();
    if (db == nullptr)
        return nullptr;
    if (xmldb_load(db, path) < 0) {
        // Closing the handle may change errno, and the caller should see why the load failed.
        int saved = errno;
        xmldb_close(db);
        errno = saved;
        return nullptr;
    }
    return db;
}

// Frees the current tree and the retired ones, so everything obtained through this handle becomes
// invalid here.
void xmldb_close(xmldb *db)
{
    if (db == nullptr)
        return;
    for (size_t i = 0; i < db->retired_count; i++)
        xml_tree_destroy(db->retired[i]);
    free(db->retired);
    xml_tree_destroy(db->tree);
    free(db);
}

const char *xmldb_getstring(xmldb *db, const char *path, const char *key)
{
    const xml_element *element = lookup(db, path, key);
    const char *text = element ? xml_element_contents(element) : nullptr;
    return text ? text : "";
}

// Out-of-range numbers give 0 and are not cut down: "3000000000" exceeds INT_MAX and reads as 0.
// Callers cannot tell that from a missing value or a real 0.
int xmldb_getint(xmldb *db, const char *path, const char *key)
{
    long long value = 0;
    if (!read_number(xmldb_getstring(db, path, key), true, &value) || value < INT_MIN || value > INT_MAX)
        return 0;
    return (int)value;
}

size_t xmldb_getsize(xmldb *db, const char *path, const char *key)
{
    return read_size(xmldb_getstring(db, path, key));
}

// The words match in any case, but the number must be exactly "1": "01", "2" and a missing value
// are all false.
int xmldb_getbool(xmldb *db, const char *path, const char *key)
{
    const char *text = xmldb_getstring(db, path, key);
    return strcasecmp(text, "on") == 0 || strcasecmp(text, "true") == 0 || strcasecmp(text, "yes") == 0 ||
           strcmp(text, "1") == 0;
}

// The const is cast away for the callers' type only; the element still belongs to the handle's
// tree.
xml_element *xmldb_subtree(xmldb *db, const char *path, const char *key)
{
    return const_cast<xml_element *>(lookup(db, path, key));
}

xml_element *xmldb_root(xmldb *db)
{
    return db && db->tree ? xml_tree_root(db->tree) : nullptr;
}

} // extern "C"
