// A small XML tree over expat: parser, tree, element, attribute, writer.
// Documents are parsed whole (a file or a buffer) or as a stream of back-to-back
// documents on one socket. DTDs and entities other than the five predefined ones
// and character references are refused; a document's size is capped.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct xml_parser xml_parser;
typedef struct xml_tree xml_tree;
typedef struct xml_element xml_element;
typedef struct xml_attribute xml_attribute;

// Failure kinds of a parse. XML_ERROR_NONE and XML_ERROR_SYNTAX are also names
// in <expat.h>: a file that needs both headers renames expat's two first.
enum xml_error {
    XML_ERROR_NONE = 0,
    XML_ERROR_OPEN,     // the file cannot be opened or read
    XML_ERROR_SYNTAX,   // not well-formed (expat's error text and line are kept)
    XML_ERROR_NOROOT,   // no root element (empty input)
    XML_ERROR_TOOBIG,   // the document is larger than the parser's cap
    XML_ERROR_DTD,      // a DTD or a non-predefined entity was seen
    XML_ERROR_NOMEM,
};

#define XML_DEFAULT_MAX_DOCUMENT (16u * 1024u * 1024u)
// Deepest nesting a parsed document may have; deeper ones fail with XML_ERROR_TOOBIG.
#define XML_MAX_DEPTH 256u

// A parser with a document size cap in bytes (0 = XML_DEFAULT_MAX_DOCUMENT).
xml_parser *xml_parser_create(size_t max_document);
void xml_parser_destroy(xml_parser *parser);

// Character data: by default each element's text is the concatenation of its
// character data with leading and trailing white space removed, and an element
// whose text is only white space has no text. With keep != 0 text stays verbatim.
void xml_parser_keep_whitespace(xml_parser *parser, int keep);

// Whole-document parsing. Returns a tree the caller owns, or NULL with the kind
// in xml_parser_error.
xml_tree *xml_parser_load_file(xml_parser *parser, const char *path);
xml_tree *xml_parser_load_buffer(xml_parser *parser, const char *buffer, size_t length);

enum xml_error xml_parser_error(const xml_parser *parser);
// Text of the last failure: expat's own message for syntax errors
// ("not well-formed (invalid token)", ...), else a short description.
const char *xml_parser_error_string(const xml_parser *parser);
// Line and column of the last syntax error (1-based), 0 when not known.
unsigned xml_parser_error_line(const xml_parser *parser);
unsigned xml_parser_error_column(const xml_parser *parser);

// Stream mode: feed chunks of any size; every complete top-level document is
// handed to CALLBACK (which takes ownership of the tree), in order, several per
// chunk if they are there. White space between documents is ignored. Returns 0,
// or -1 on a failure (kind in xml_parser_error); after a failure the stream is
// unusable until xml_parser_stream_reset. The callback may not destroy the parser.
typedef void (*xml_stream_callback)(void *context, xml_tree *tree);
int xml_parser_stream_feed(xml_parser *parser, const char *chunk, size_t length,
                           xml_stream_callback callback, void *context);
void xml_parser_stream_reset(xml_parser *parser);
// Bytes of the document in progress (0 between documents).
size_t xml_parser_stream_pending(const xml_parser *parser);

// Trees.
xml_tree *xml_tree_create(void);
void xml_tree_destroy(xml_tree *tree);
xml_element *xml_tree_root(const xml_tree *tree);
// Replace the root (the old one is freed) with a new empty element NAME.
xml_element *xml_tree_set_root(xml_tree *tree, const char *name);

// Writers: an XML declaration, then the tree indented with two spaces per level;
// text and attribute values escaped. write_buffer returns a NUL-terminated string
// from malloc (length in *length if not NULL), or NULL. write_file returns 0 or -1
// with errno.
char *xml_tree_write_buffer(const xml_tree *tree, size_t *length);
int xml_tree_write_file(const xml_tree *tree, const char *path);
// One element and its subtree without the XML declaration, no indentation.
char *xml_element_write_buffer(const xml_element *element, size_t *length);

// Elements. The accessors take NULL and then give NULL (or 0).
const char *xml_element_name(const xml_element *element);
// The element's text, or NULL when it has none.
const char *xml_element_contents(const xml_element *element);
xml_element *xml_element_parent(const xml_element *element);
// Children in document order.
xml_element *xml_element_first(const xml_element *element);
xml_element *xml_element_next(const xml_element *element);
size_t xml_element_count(const xml_element *element);
// The first child called NAME, or NULL.
xml_element *xml_element_by_name(const xml_element *element, const char *name);
// The first child called NAME after CHILD (a sibling), or NULL.
xml_element *xml_element_next_by_name(const xml_element *child, const char *name);
// Append a new empty child NAME; returns it, or NULL.
xml_element *xml_element_add(xml_element *parent, const char *name);
// Append a new child NAME with text CONTENTS.
xml_element *xml_element_add_text(xml_element *parent, const char *name, const char *contents);
// Set or clear (NULL) the text. Returns 0 or -1.
int xml_element_set_contents(xml_element *element, const char *contents);
int xml_element_set_name(xml_element *element, const char *name);
// Unlink the element from its parent (if any) and free it with its subtree.
// The root of a tree cannot be deleted this way (use xml_tree_set_root).
void xml_element_delete(xml_element *element);
// Deep copy, unlinked.
xml_element *xml_element_copy(const xml_element *element);
// Append an unlinked element (from xml_element_copy) as the last child.
void xml_element_adopt(xml_element *parent, xml_element *child);

// Attributes, in document order.
const char *xml_element_attribute(const xml_element *element, const char *name);
int xml_element_set_attribute(xml_element *element, const char *name, const char *value);
void xml_element_remove_attribute(xml_element *element, const char *name);
xml_attribute *xml_element_first_attribute(const xml_element *element);
xml_attribute *xml_attribute_next(const xml_attribute *attribute);
const char *xml_attribute_name(const xml_attribute *attribute);
const char *xml_attribute_value(const xml_attribute *attribute);

#ifdef __cplusplus
}
#endif
