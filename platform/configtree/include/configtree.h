// The one mapping of dotted element ids ("config.ports.port1.speed") onto the
// configuration tree /etc/config/config.xml. Both the support library's reader
// and the configuration class library go through it.
//
// An id is a dot-separated list of element names from the root down; the first
// component names the root element. A list is an element with a "total" child
// holding the item count, plus items named PREFIX1..PREFIXn.
#pragma once

#include "xmltree.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CONFIGTREE_PATH "/etc/config/config.xml"
#define CONFIGTREE_DIR "/etc/config"

// Find the element an id names below (and including) ROOT, or NULL. An empty
// component ("config..x"), or an id whose first component is not the root's name,
// finds nothing. SEPARATOR is the id separator ('.' everywhere in the system); 0 is refused by every
// function here.
xml_element *configtree_find(const xml_element *root, const char *id, char separator);

// As configtree_find, but create every missing element on the way; NULL when the
// id is malformed or its first component is not the root's name. Every component
// must be a name a saved document can hold (ASCII letters, digits, '_', '-', ':',
// not starting with a digit or '-'), and an id has at most XML_MAX_DEPTH
// components; a refused id leaves the tree untouched.
xml_element *configtree_make(xml_element *root, const char *id, char separator);

// Delete the element an id names, with its subtree. Returns 0, or -1 when absent
// or when the id names the root.
int configtree_delete(xml_element *root, const char *id, char separator);

// Build the dotted id of ELEMENT from the root down into BUF (NUL-terminated).
// Returns the length, or -1 when it does not fit.
int configtree_id_of(const xml_element *element, char separator, char *buf, size_t size);

// Visit ELEMENT and every element below it in document order (each parent before
// its children), with the element's full dotted id. A non-zero return from VISIT
// stops the walk and is returned; otherwise 0 (-1 with errno EINVAL on NULL).
typedef int (*configtree_visit)(void *context, const char *id, const xml_element *element);
int configtree_walk(const xml_element *element, char separator, configtree_visit visit, void *context);

#ifdef __cplusplus
}
#endif
