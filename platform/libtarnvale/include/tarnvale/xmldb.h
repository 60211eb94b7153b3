// Configuration reader: read-only access to the configuration tree by dotted path
// and key. The tree is /etc/config/config.xml unless another file is named.
//
// An element is named by PATH and KEY joined with '.': ("config.ports.port3",
// "power.type") names config.ports.port3.power.type. KEY may be NULL or "" (PATH
// alone), PATH may be NULL (KEY alone). Ids are mapped by configtree.
#pragma once

#include <stddef.h>

#include "xmltree.h"

#ifdef __cplusplus
extern "C" {
#endif

#define XMLDB_DEFAULT_PATH "/etc/config/config.xml"

typedef struct xmldb xmldb;

// Open and parse PATH (NULL = XMLDB_DEFAULT_PATH). NULL with errno when the file
// cannot be read (errno from open) or does not parse (EINVAL).
xmldb *xmldb_open(const char *path);

// A reader holding no tree yet (every lookup gives the absent value); NULL on
// memory exhaustion. Fill it with xmldb_load.
xmldb *xmldb_create(void);

// Parse PATH (NULL = XMLDB_DEFAULT_PATH) into DB, replacing the tree lookups see.
// Strings handed out earlier stay valid until xmldb_close. 0, or -1 with errno
// (the reader keeps its previous tree).
int xmldb_load(xmldb *db, const char *path);

// Free the reader, its trees and every string read through it. NULL is ignored.
void xmldb_close(xmldb *db);

// The element's text, owned by DB and valid until xmldb_close; "" when the element
// is absent or has no text (also for DB NULL). Never NULL.
const char *xmldb_getstring(xmldb *db, const char *path, const char *key);

// The text read as a signed decimal number (leading blanks allowed, digits up to
// the first other character); 0 when absent, not a number or outside int.
int xmldb_getint(xmldb *db, const char *path, const char *key);

// A count (a list's "total", a size): the text read as an unsigned decimal number;
// 0 when absent, negative, not a number or too large for size_t.
size_t xmldb_getsize(xmldb *db, const char *path, const char *key);

// 1 when the text is "on", "true" or "yes" (any case) or "1";
// 0 for everything else, absent included.
int xmldb_getbool(xmldb *db, const char *path, const char *key);

// The element itself (owned by DB; do not change it), or NULL when absent.
xml_element *xmldb_subtree(xmldb *db, const char *path, const char *key);

// The root element ("config"), or NULL when DB holds no tree.
xml_element *xmldb_root(xmldb *db);

#ifdef __cplusplus
}
#endif
