// Mapping of dotted element ids onto the configuration tree.
#include "configtree.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

#include <string>

namespace {

// One component of an id: [begin, begin + length).
struct component {
    const char *begin;
    size_t length;
};

// Walks the components of ID. Returns false when the id is NULL or empty or
// holds an empty component (leading, trailing or doubled separator), and for the
// separator 0, which cannot stand inside a C string.
template <typename Visit>
bool for_each_component(const char *id, char separator, Visit visit)
{
    if (id == nullptr || *id == '\0' || separator == '\0')
        return false;
    const char *p = id;
    for (;;) {
        const char *end = strchr(p, separator);
        size_t length = end ? (size_t)(end - p) : strlen(p);
        if (length == 0)
            return false;
        if (!visit(component{p, length}))
            return false;
        if (end == nullptr)
            return true;
        p = end + 1;
    }
}

bool same_name(const xml_element *element, const component &c)
{
    const char *name = xml_element_name(element);
    return name != nullptr && strlen(name) == c.length && memcmp(name, c.begin, c.length) == 0;
}

xml_element *child_named(const xml_element *parent, const component &c)
{
    for (xml_element *child = xml_element_first(parent); child; child = xml_element_next(child))
        if (same_name(child, c))
            return child;
    return nullptr;
}

// Element names the writer can put into a well-formed document: ASCII letters,
// digits, '_', '-' and ':', not starting with a digit or '-'. Anything else
// (blanks, '<', '&', quotes, control bytes) would make the saved file unreadable.
bool is_xml_name(const component &c)
{
    for (size_t i = 0; i < c.length; i++) {
        unsigned char ch = (unsigned char)c.begin[i];
        bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' || ch == ':';
        bool other = (ch >= '0' && ch <= '9') || ch == '-';
        if (!letter && !(i > 0 && other))
            return false;
    }
    return true;
}

// Resolves ID below ROOT. With MAKE, missing elements are created, but only
// after the whole id has been checked, so a bad id never leaves a partial path.
xml_element *resolve(const xml_element *root, const char *id, char separator, bool make)
{
    if (root == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (make) {
        // The parser refuses documents nested deeper than XML_MAX_DEPTH, so an
        // element below that would make the saved tree unreadable.
        unsigned depth = 0;
        bool valid = for_each_component(id, separator, [&](const component &c) {
            return is_xml_name(c) && ++depth <= XML_MAX_DEPTH;
        });
        if (!valid) {
            errno = EINVAL;
            return nullptr;
        }
    }
    xml_element *current = nullptr;
    bool first = true;
    bool found = for_each_component(id, separator, [&](const component &c) {
        if (first) {
            first = false;
            current = same_name(root, c) ? const_cast<xml_element *>(root) : nullptr;
            return current != nullptr;
        }
        xml_element *next = child_named(current, c);
        if (next == nullptr && make)
            next = xml_element_add(current, std::string(c.begin, c.length).c_str());
        current = next;
        return current != nullptr;
    });
    if (!found) {
        errno = make && current != nullptr ? ENOMEM : ENOENT;
        return nullptr;
    }
    return current;
}

// The dotted id of ELEMENT, from the root down.
std::string id_string(const xml_element *element, char separator)
{
    std::string id;
    for (const xml_element *e = element; e; e = xml_element_parent(e)) {
        if (!id.empty())
            id.insert(id.begin(), separator);
        id.insert(0, xml_element_name(e));
    }
    return id;
}

} // namespace

extern "C" {

xml_element *configtree_find(const xml_element *root, const char *id, char separator)
{
    return resolve(root, id, separator, false);
}

xml_element *configtree_make(xml_element *root, const char *id, char separator)
{
    return resolve(root, id, separator, true);
}

int configtree_delete(xml_element *root, const char *id, char separator)
{
    xml_element *element = configtree_find(root, id, separator);
    if (element == nullptr)
        return -1;
    if (element == root || xml_element_parent(element) == nullptr) {
        errno = EINVAL;
        return -1;
    }
    xml_element_delete(element);
    return 0;
}

int configtree_id_of(const xml_element *element, char separator, char *buf, size_t size)
{
    if (element == nullptr || buf == nullptr || separator == '\0') {
        errno = EINVAL;
        return -1;
    }
    std::string id = id_string(element, separator);
    if (id.size() >= size || id.size() > INT_MAX) {
        errno = ERANGE;
        return -1;
    }
    memcpy(buf, id.c_str(), id.size() + 1);
    return (int)id.size();
}

static int walk(const xml_element *element, char separator, std::string &id,
                configtree_visit visit, void *context)
{
    size_t mark = id.size();
    if (mark > 0)
        id += separator;
    id += xml_element_name(element);
    int rc = visit(context, id.c_str(), element);
    for (xml_element *child = xml_element_first(element); child && rc == 0; child = xml_element_next(child))
        rc = walk(child, separator, id, visit, context);
    id.resize(mark);
    return rc;
}

int configtree_walk(const xml_element *element, char separator, configtree_visit visit, void *context)
{
    if (element == nullptr || visit == nullptr || separator == '\0') {
        errno = EINVAL;
        return -1;
    }
    const xml_element *parent = xml_element_parent(element);
    std::string id = parent ? id_string(parent, separator) : std::string();
    return walk(element, separator, id, visit, context);
}

} // extern "C"
