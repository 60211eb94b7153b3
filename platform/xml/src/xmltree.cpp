// XML tree over expat. Parsing builds the tree iteratively (no recursion on the
// document's depth), every traversal walks parent/sibling links, and text grows
// geometrically, so work stays linear in the input size.

// expat names two of its error codes as this layer names its failure kinds;
// include it first with its two names moved aside.
#define XML_ERROR_NONE expat_XML_ERROR_NONE
// Both renames are undone before xmltree.h is read, so that its enum can declare the plain names.
// Expat's other codes keep their own names, and document_error compares against them directly.
#define XML_ERROR_SYNTAX expat_XML_ERROR_SYNTAX
#include <expat.h>
#undef XML_ERROR_NONE
#undef XML_ERROR_SYNTAX

#include "xmltree.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// Shared by on_start, which refuses a 257th nested element, and out_indent, which stops widening
// at 256 levels.
constexpr unsigned MAX_DEPTH = XML_MAX_DEPTH;
// Bytes handed to expat in one call.
constexpr size_t FEED_CHUNK = 64 * 1024;

}  // namespace

// Node of an element's singly linked attribute list. It owns both strings. Names are unique within
// one element because xml_element_set_attribute looks for an existing node before it appends.
struct xml_attribute {
    char *name;
    char *value;
    xml_attribute *next;
};

// Tree node that owns its name, text, attributes and children. The prev/next links join siblings,
// and last_child and last_attribute let appends run without walking the list. An element has a
// parent, or an owner if it is a tree's root, or neither while it is a detached copy.
struct xml_element {
    char *name;
    char *contents;        // NUL-terminated, or NULL
    // Length without the terminator. While contents is set, contents_cap is at least contents_len
    // + 1; xml_element_set_contents keeps both numbers in step too.
    size_t contents_len;   // used while parsing
    size_t contents_cap;
    xml_element *parent;
    xml_tree *owner;       // set on a tree's root only
    xml_element *first_child;
    xml_element *last_child;
    xml_element *prev;
    xml_element *next;
    // Kept in step by link_child and unlink_child, so xml_element_count needs no walk.
    // free_subtree does not update it, as the nodes it passes are about to be freed.
    size_t child_count;
    xml_attribute *first_attribute;
    xml_attribute *last_attribute;
};

// The root is NULL until xml_tree_set_root runs, which is also how document_error tells that no
// element was seen.
struct xml_tree {
    xml_element *root;
};

// One document being parsed by one expat parser.
struct xml_document {
    XML_Parser expat;
    xml_parser *owner;
    xml_tree *tree;
    // The innermost open element, NULL before the root starts and again after it ends. Text and
    // new children go to it.
    xml_element *current;
    // Number of open elements: 1 inside the root, back to 0 when the root's end tag is handled.
    unsigned depth;
    int keep_whitespace;
    int stream;            // stop at the end of the root element
    int failed;            // a handler refused the input (kind in owner)
    int done;              // the root element has ended
    unsigned long long end_index;  // stream: byte index just past the root's end tag
};

struct xml_parser {
    size_t max_document;
    int keep_whitespace;
    // Error state shared by whole-document loads and stream mode, so a load on the same parser
    // replaces what the stream reported.
    xml_error error;
    char error_text[192];
    unsigned error_line;
    unsigned error_column;
    // Stream state: a document in progress, or none between documents.
    xml_document *stream_doc;
    size_t stream_bytes;   // bytes of the document in progress fed so far
    char head[4];          // first bytes of the next document, not yet fed
    size_t head_len;
    // Latched by stream_fail. Feeding returns -1 without touching the input until
    // xml_parser_stream_reset clears it.
    int stream_failed;
};

// ---------------------------------------------------------------- elements

namespace {

char *copy_string(const char *s)
{
    if (!s)
        return nullptr;
    size_t n = strlen(s);
    char *p = static_cast<char *>(malloc(n + 1));
    if (p)
        memcpy(p, s, n + 1);
    return p;
}

// The block is zeroed, so a new element starts with no parent, owner, siblings, text or
// attributes. The name is copied, and the caller must link the element or free it.
xml_element *element_new(const char *name)
{
    xml_element *e = static_cast<xml_element *>(calloc(1, sizeof *e));
    if (!e)
        return nullptr;
    e->name = copy_string(name ? name : "");
    if (!e->name) {
        free(e);
        return nullptr;
    }
    return e;
}

void free_attributes(xml_element *e)
{
    xml_attribute *a = e->first_attribute;
    while (a) {
        xml_attribute *next = a->next;
        free(a->name);
        free(a->value);
        free(a);
        a = next;
    }
    e->first_attribute = e->last_attribute = nullptr;
}

// Frees the element alone. Its children must already be gone, or it must never have had any, since
// nothing here looks at them.
void free_one(xml_element *e)
{
    free_attributes(e);
    free(e->name);
    free(e->contents);
    free(e);
}

// Free E and its subtree without recursion: free leaves first, walking down to
// the deepest first child and back up through the parents.
void free_subtree(xml_element *top)
{
    // Neither TOP's parent nor its siblings are touched, so a linked element must go through
    // unlink_child first. For r with children a and b, the walk goes down to a, frees it, makes b
    // the first child, frees b, returns to r, finds it childless and frees it.
    xml_element *e = top;
    while (e) {
        if (e->first_child) {
            e = e->first_child;
            continue;
        }
        // Both links are read before the element is freed, because the walk continues from them.
        xml_element *parent = e->parent;
        xml_element *next = e->next;
        if (e == top) {
            free_one(e);
            return;
        }
        free_one(e);
        // Moving the parent's first_child past the freed node is what makes the walk end: once the
        // last child is gone the parent looks like a leaf and is freed in turn.
        parent->first_child = next;
        if (next)
            next->prev = nullptr;
        else
            parent->last_child = nullptr;
        e = next ? next : parent;
    }
}

// Appends at the end, which keeps document order. The child must be detached, because its old
// links are overwritten without repairing the list it was in.
void link_child(xml_element *parent, xml_element *child)
{
    child->parent = parent;
    child->prev = parent->last_child;
    child->next = nullptr;
    if (parent->last_child)
        parent->last_child->next = child;
    else
        parent->first_child = child;
    parent->last_child = child;
    parent->child_count++;
}

// Closes the gap between the neighbours, moving the parent's first or last pointer when the child
// stood at an end. A detached element is left as it is. The child's own subtree stays attached to
// it.
void unlink_child(xml_element *child)
{
    xml_element *parent = child->parent;
    if (!parent)
        return;
    if (child->prev)
        child->prev->next = child->next;
    else
        parent->first_child = child->next;
    if (child->next)
        child->next->prev = child->prev;
    else
        parent->last_child = child->prev;
    parent->child_count--;
    child->parent = child->prev = child->next = nullptr;
}

// Append LEN bytes to the element's text, growing the buffer geometrically.
int append_contents(xml_element *e, const char *s, size_t len)
{
    // The extra 1 is room for the terminator. Capacity starts at 32 and doubles: 40 bytes of text
    // need 41, so the first allocation is 64.
    if (e->contents_len + len + 1 > e->contents_cap) {
        size_t cap = e->contents_cap ? e->contents_cap : 32;
        while (cap < e->contents_len + len + 1)
            cap *= 2;
        // The result goes to a separate pointer, so when realloc fails the element still owns its
        // old text and is freed normally with the tree.
        char *p = static_cast<char *>(realloc(e->contents, cap));
        if (!p)
            return -1;
        e->contents = p;
        e->contents_cap = cap;
    }
    memcpy(e->contents + e->contents_len, s, len);
    e->contents_len += len;
    e->contents[e->contents_len] = '\0';
    return 0;
}

// The four characters XML counts as white space. isspace would also accept others and depends on
// the locale.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Settle the text collected for E: trimmed unless whitespace is kept, none when empty.
void finish_contents(xml_element *e, int keep_whitespace)
{
    if (!e->contents)
        return;
    // Trimming waits until the end tag because text arrives in pieces around child elements. For
    // "<a> x <b/> y </a>" the pieces join to " x  y " and settle as "x  y"; the inner spaces stay.
    if (!keep_whitespace) {
        size_t start = 0, end = e->contents_len;
        while (start < end && is_space(e->contents[start]))
            start++;
        while (end > start && is_space(e->contents[end - 1]))
            end--;
        // Source and destination overlap when leading space is dropped, hence memmove.
        memmove(e->contents, e->contents + start, end - start);
        e->contents_len = end - start;
        e->contents[e->contents_len] = '\0';
    }
    // An empty result becomes NULL, so callers see no text and the writer can use the short "/>"
    // form.
    if (e->contents_len == 0) {
        free(e->contents);
        e->contents = nullptr;
        e->contents_cap = 0;
    }
}

// ---------------------------------------------------------------- parsing

void set_error(xml_parser *p, xml_error kind, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Line and column are reset here, so callers that know a position must store it after this call.
// Text longer than the 192-byte buffer, such as a message with a long path, is cut and still
// terminated.
void set_error(xml_parser *p, xml_error kind, const char *format, ...)
{
    p->error = kind;
    p->error_line = p->error_column = 0;
    va_list ap;
    va_start(ap, format);
    vsnprintf(p->error_text, sizeof p->error_text, format, ap);
    va_end(ap);
}

void clear_error(xml_parser *p)
{
    p->error = XML_ERROR_NONE;
    p->error_text[0] = '\0';
    p->error_line = p->error_column = 0;
}

// A handler refuses the input: record the failure and stop expat for good.
void refuse(xml_document *d, xml_error kind, const char *text)
{
    // The first refusal wins; a later one must not replace its kind, text or position.
    if (d->failed)
        return;
    d->failed = 1;
    set_error(d->owner, kind, "%s", text);
    // Expat counts lines from 1 but columns from 0, hence the 1 added to the column alone.
    d->owner->error_line = static_cast<unsigned>(XML_GetCurrentLineNumber(d->expat));
    d->owner->error_column = static_cast<unsigned>(XML_GetCurrentColumnNumber(d->expat)) + 1;
    // XML_FALSE makes the stop final rather than resumable. XML_Parse then returns an error, and
    // the failed flag tells document_error to leave the message recorded here in place.
    XML_StopParser(d->expat, XML_FALSE);
}

// Expat may still deliver some events after XML_StopParser, so the handlers test this first and
// leave a refused or finished tree unchanged.
bool handlers_off(const xml_document *d)
{
    return d->failed || d->done;
}

void XMLCALL on_start(void *data, const XML_Char *name, const XML_Char **atts)
{
    xml_document *d = static_cast<xml_document *>(data);
    if (handlers_off(d))
        return;
    // The test runs before the element is created. The root arrives with depth 0, so 256 nested
    // elements pass and the next one is refused.
    if (d->depth >= MAX_DEPTH) {
        refuse(d, XML_ERROR_TOOBIG, "document nested too deeply");
        return;
    }
    // The element is linked into the tree before its attributes are added. If one of them fails,
    // the half-built element is freed along with the tree and needs no cleanup here.
    xml_element *e;
    if (d->current) {
        e = element_new(name);
        if (e)
            link_child(d->current, e);
    } else {
        e = xml_tree_set_root(d->tree, name);
    }
    if (!e) {
        refuse(d, XML_ERROR_NOMEM, "out of memory");
        return;
    }
    // Expat passes names and values alternately in one array that ends with NULL, so the index
    // moves by two.
    for (size_t i = 0; atts[i] && atts[i + 1]; i += 2) {
        if (xml_element_set_attribute(e, atts[i], atts[i + 1]) != 0) {
            refuse(d, XML_ERROR_NOMEM, "out of memory");
            return;
        }
    }
    d->current = e;
    d->depth++;
}

void XMLCALL on_end(void *data, const XML_Char *)
{
    xml_document *d = static_cast<xml_document *>(data);
    if (handlers_off(d) || !d->current)
        return;
    xml_element *e = d->current;
    finish_contents(e, d->keep_whitespace);
    // The root has no parent, so current becomes NULL when it ends, and on_text then has nowhere
    // to add text.
    d->current = e->parent;
    d->depth--;
    if (d->depth == 0) {
        // Without stream mode expat keeps running after the root, so input such as "<a/>x" is
        // still rejected as a syntax error.
        d->done = 1;
        if (d->stream) {
            // Start of the end tag plus its length gives the offset just past it. In "<a></a>" the
            // end tag starts at 3 and is 4 bytes long, giving 7. It has to be read here, while the
            // end tag is expat's current event.
            d->end_index = static_cast<unsigned long long>(XML_GetCurrentByteIndex(d->expat)) +
                           static_cast<unsigned long long>(XML_GetCurrentByteCount(d->expat));
            XML_StopParser(d->expat, XML_FALSE);
        }
    }
}

void XMLCALL on_text(void *data, const XML_Char *s, int len)
{
    xml_document *d = static_cast<xml_document *>(data);
    if (handlers_off(d) || !d->current || len <= 0)
        return;
    if (append_contents(d->current, s, static_cast<size_t>(len)) != 0)
        refuse(d, XML_ERROR_NOMEM, "out of memory");
}

void XMLCALL on_doctype(void *data, const XML_Char *, const XML_Char *, const XML_Char *, int)
{
    // Refusing at the start of the declaration stops the parse before any entity could be defined,
    // so there is nothing for references to expand to beyond the predefined ones.
    refuse(static_cast<xml_document *>(data), XML_ERROR_DTD, "document type declarations are not accepted");
}

void XMLCALL on_entity_decl(void *data, const XML_Char *, int, const XML_Char *, int, const XML_Char *,
                            const XML_Char *, const XML_Char *, const XML_Char *)
{
    refuse(static_cast<xml_document *>(data), XML_ERROR_DTD, "entity declarations are not accepted");
}

// Accepts a partly built document, which document_create relies on when one of its two allocations
// fails. The tree is freed too unless document_take_tree has already removed it.
void document_destroy(xml_document *d)
{
    if (!d)
        return;
    if (d->expat)
        XML_ParserFree(d->expat);
    xml_tree_destroy(d->tree);
    free(d);
}

xml_document *document_create(xml_parser *p, int stream)
{
    xml_document *d = static_cast<xml_document *>(calloc(1, sizeof *d));
    if (!d)
        return nullptr;
    d->owner = p;
    d->stream = stream;
    // The setting is copied, so changing it on the parser in the middle of a stream takes effect
    // with the next document.
    d->keep_whitespace = p->keep_whitespace;
    d->tree = xml_tree_create();
    d->expat = XML_ParserCreate(nullptr);
    if (!d->tree || !d->expat) {
        document_destroy(d);
        return nullptr;
    }
    // The handlers get this pointer as their data argument, so the document must stay at this
    // address for as long as the expat parser exists.
    XML_SetUserData(d->expat, d);
    XML_SetElementHandler(d->expat, on_start, on_end);
    XML_SetCharacterDataHandler(d->expat, on_text);
    XML_SetStartDoctypeDeclHandler(d->expat, on_doctype);
    XML_SetEntityDeclHandler(d->expat, on_entity_decl);
    XML_SetParamEntityParsing(d->expat, XML_PARAM_ENTITY_PARSING_NEVER);
    return d;
}

// Record expat's own failure (or ours, when a handler refused the input).
void document_error(xml_document *d)
{
    xml_parser *p = d->owner;
    if (d->failed)
        return;
    enum XML_Error code = XML_GetErrorCode(d->expat);
    // Expat uses the same code when input ends while an element is still open. Empty input has no
    // root and becomes XML_ERROR_NOROOT; "<a>" alone has one and falls through to a syntax error.
    if (code == XML_ERROR_NO_ELEMENTS && !d->tree->root) {
        set_error(p, XML_ERROR_NOROOT, "no root element");
        return;
    }
    xml_error kind = XML_ERROR_SYNTAX;
    // With DTDs refused, a reference such as &foo; is undefined to expat, and it is reported under
    // the DTD kind rather than as a syntax error.
    if (code == XML_ERROR_NO_MEMORY)
        kind = XML_ERROR_NOMEM;
    else if (code == XML_ERROR_UNDEFINED_ENTITY || code == XML_ERROR_EXTERNAL_ENTITY_HANDLING)
        kind = XML_ERROR_DTD;
    const XML_LChar *text = XML_ErrorString(code);
    set_error(p, kind, "%s", text ? text : "parse error");
    // Stored after set_error, which resets both to 0.
    p->error_line = static_cast<unsigned>(XML_GetCurrentLineNumber(d->expat));
    p->error_column = static_cast<unsigned>(XML_GetCurrentColumnNumber(d->expat)) + 1;
}

// Feed LEN bytes (whole-document mode). Returns 0 or -1 with the error set.
int document_feed(xml_document *d, const char *data, size_t len, int final)
{
    // The body runs at least once, so an empty final call still reaches expat and lets it report a
    // missing or unclosed root.
    do {
        // Slicing keeps the length well inside the int that XML_Parse takes. A final buffer of
        // 150000 bytes goes in as 65536, 65536 and 18928, and just the last slice is marked final.
        size_t n = len < FEED_CHUNK ? len : FEED_CHUNK;
        int last = final && n == len;
        if (XML_Parse(d->expat, data, static_cast<int>(n), last) != XML_STATUS_OK || d->failed) {
            document_error(d);
            return -1;
        }
        data += n;
        len -= n;
    } while (len > 0);
    return 0;
}

// Moves ownership to the caller. Clearing the pointer keeps document_destroy from freeing the
// tree.
xml_tree *document_take_tree(xml_document *d)
{
    xml_tree *t = d->tree;
    d->tree = nullptr;
    return t;
}

}  // namespace

xml_parser *xml_parser_create(size_t max_document)
{
    xml_parser *p = static_cast<xml_parser *>(calloc(1, sizeof *p));
    if (!p)
        return nullptr;
    p->max_document = max_document ? max_document : XML_DEFAULT_MAX_DOCUMENT;
    return p;
}

// Also drops a stream document in progress. Trees already returned or passed to a callback hold no
// pointer to the parser and outlive it.
void xml_parser_destroy(xml_parser *parser)
{
    if (!parser)
        return;
    document_destroy(parser->stream_doc);
    free(parser);
}

void xml_parser_keep_whitespace(xml_parser *parser, int keep)
{
    parser->keep_whitespace = keep != 0;
}

xml_tree *xml_parser_load_buffer(xml_parser *parser, const char *buffer, size_t length)
{
    clear_error(parser);
    // A document of exactly the cap is accepted. The test comes first, so an oversized buffer
    // costs no parsing.
    if (length > parser->max_document) {
        set_error(parser, XML_ERROR_TOOBIG, "document larger than %zu bytes", parser->max_document);
        return nullptr;
    }
    xml_document *d = document_create(parser, 0);
    if (!d) {
        set_error(parser, XML_ERROR_NOMEM, "out of memory");
        return nullptr;
    }
    // Stays NULL if feeding fails; the partial tree then goes away with the document.
    xml_tree *tree = nullptr;
    if (document_feed(d, buffer ? buffer : "", length, 1) == 0)
        tree = document_take_tree(d);
    document_destroy(d);
    return tree;
}

xml_tree *xml_parser_load_file(xml_parser *parser, const char *path)
{
    clear_error(parser);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        set_error(parser, XML_ERROR_OPEN, "cannot open %s: %s", path, strerror(errno));
        return nullptr;
    }
    xml_document *d = document_create(parser, 0);
    if (!d) {
        close(fd);
        set_error(parser, XML_ERROR_NOMEM, "out of memory");
        return nullptr;
    }
    static_assert(FEED_CHUNK <= 1024 * 1024, "read buffer on the heap is bounded");
    char *buf = static_cast<char *>(malloc(FEED_CHUNK));
    xml_tree *tree = nullptr;
    size_t total = 0;
    if (!buf) {
        set_error(parser, XML_ERROR_NOMEM, "out of memory");
    } else {
        // Each block is parsed as it is read, so the file is not held in memory whole. The empty
        // read at end of file is passed on as the final, zero-length feed, and a tree is taken out
        // just after that succeeds.
        for (;;) {
            ssize_t n = read(fd, buf, FEED_CHUNK);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                set_error(parser, XML_ERROR_OPEN, "cannot read %s: %s", path, strerror(errno));
                break;
            }
            // The cap is applied to bytes actually read, before they are parsed, so it does not
            // depend on a file size reported beforehand.
            total += static_cast<size_t>(n);
            if (total > parser->max_document) {
                set_error(parser, XML_ERROR_TOOBIG, "document larger than %zu bytes", parser->max_document);
                break;
            }
            if (document_feed(d, buf, static_cast<size_t>(n), n == 0) != 0)
                break;
            if (n == 0) {
                tree = document_take_tree(d);
                break;
            }
        }
    }
    free(buf);
    close(fd);
    document_destroy(d);
    return tree;
}

enum xml_error xml_parser_error(const xml_parser *parser)
{
    return parser->error;
}

// The text lives inside the parser and is overwritten by later parses, so copy it if it must last.
const char *xml_parser_error_string(const xml_parser *parser)
{
    return parser->error == XML_ERROR_NONE ? "no error" : parser->error_text;
}

unsigned xml_parser_error_line(const xml_parser *parser)
{
    return parser->error_line;
}

unsigned xml_parser_error_column(const xml_parser *parser)
{
    return parser->error_column;
}

// ---------------------------------------------------------------- stream mode

void xml_parser_stream_reset(xml_parser *parser)
{
    document_destroy(parser->stream_doc);
    parser->stream_doc = nullptr;
    parser->stream_bytes = 0;
    parser->head_len = 0;
    parser->stream_failed = 0;
    clear_error(parser);
}

// Also counts first bytes still held back in head: after feeding just "<a" to an idle stream the
// result is 2, although no document exists yet.
size_t xml_parser_stream_pending(const xml_parser *parser)
{
    return parser->stream_doc ? parser->stream_bytes : parser->head_len;
}

namespace {

int stream_fail(xml_parser *p)
{
    p->stream_failed = 1;
    return -1;
}

// Feed the document in progress from DATA (at most LENGTH bytes). Returns the
// bytes used (fewer than LENGTH when the document ended inside them, or when the
// feed was cut to the size cap or the feed chunk), or -1 on a failure.
long stream_step(xml_parser *p, const char *data, size_t length, xml_stream_callback callback,
                 void *context)
{
    xml_document *d = p->stream_doc;
    // Cannot wrap, because each feed is cut to the remaining room and stream_bytes therefore stays
    // at or below the cap.
    size_t room = p->max_document - p->stream_bytes;
    if (room == 0) {
        set_error(p, XML_ERROR_TOOBIG, "document larger than %zu bytes", p->max_document);
        return stream_fail(p);
    }
    // With a cap of 10 and 8 bytes fed, a 5-byte chunk is cut to 2. If the document ends within
    // those 2 it is accepted; otherwise the next step finds no room and fails.
    size_t n = length < room ? length : room;
    if (n > FEED_CHUNK)
        n = FEED_CHUNK;
    // Offset of this chunk within the document, needed to turn end_index into a position in DATA.
    unsigned long long fed_before = p->stream_bytes;
    enum XML_Status status = XML_Parse(d->expat, data, static_cast<int>(n), 0);
    // Must be tested before the status: on_end stops expat at the root's end, so XML_Parse returns
    // an error for a document that is complete.
    if (d->done) {
        // The root ended inside these N bytes: hand the tree out; what follows
        // the end tag starts the next document.
        size_t used = n;
        // For "<a>x</a><b/>" the first 4 bytes went in as the head and the remaining 8 come here.
        // The end index is 8, so 8 - 4 = 4 bytes are used and "<b/>" is left for the next
        // document.
        if (d->end_index >= fed_before && d->end_index - fed_before <= n)
            used = static_cast<size_t>(d->end_index - fed_before);
        // The tree is detached and the document freed before the callback runs, so the parser
        // holds no pointer to a tree that the callback now owns.
        xml_tree *tree = document_take_tree(d);
        document_destroy(d);
        p->stream_doc = nullptr;
        p->stream_bytes = 0;
        if (callback)
            callback(context, tree);
        else
            xml_tree_destroy(tree);
        return static_cast<long>(used);
    }
    if (status != XML_STATUS_OK || d->failed) {
        document_error(d);
        return stream_fail(p);
    }
    p->stream_bytes += n;
    return static_cast<long>(n);
}

}  // namespace

int xml_parser_stream_feed(xml_parser *parser, const char *chunk, size_t length,
                           xml_stream_callback callback, void *context)
{
    if (parser->stream_failed)
        return -1;
    while (length > 0) {
        if (parser->stream_doc) {
            // The step may use less than it was given, either at the cap, at the chunk limit or at
            // a root's end. The loop then goes on with the rest, which may already belong to the
            // next document.
            long used = stream_step(parser, chunk, length, callback, context);
            if (used < 0)
                return -1;
            chunk += used;
            length -= static_cast<size_t>(used);
            continue;
        }
        // Between documents white space is skipped. A document's first bytes are
        // gathered before expat sees them, so that its encoding detection (which
        // looks at up to four bytes) does not depend on how the input was cut.
        if (parser->head_len == 0) {
            // Skipping applies while no byte of a document has been gathered. It also lets an XML
            // declaration follow a line break between documents, since expat accepts one just at
            // the very start of its input.
            while (length > 0 && is_space(*chunk)) {
                chunk++;
                length--;
            }
            if (length == 0)
                break;
            clear_error(parser);
        }
        // A cap below 4 shrinks the head to match, so the bytes gathered never exceed the cap.
        size_t want = sizeof parser->head < parser->max_document ? sizeof parser->head : parser->max_document;
        // Feeding "  <r" and then "oot/>" skips two spaces and holds "<r"; the second call takes
        // "oo", passes "<roo" to expat and leaves "t/>" for the next step.
        size_t take = want - parser->head_len < length ? want - parser->head_len : length;
        memcpy(parser->head + parser->head_len, chunk, take);
        parser->head_len += take;
        chunk += take;
        length -= take;
        // Too few bytes so far means the chunk is used up. They stay in head for the next call.
        if (parser->head_len < want)
            break;
        parser->stream_doc = document_create(parser, 1);
        parser->stream_bytes = 0;
        if (!parser->stream_doc) {
            set_error(parser, XML_ERROR_NOMEM, "out of memory");
            return stream_fail(parser);
        }
        // The smallest document ("<a/>") fills the head, so none ends inside it early.
        long used = stream_step(parser, parser->head, parser->head_len, callback, context);
        // Cleared after the step, which reads directly from head, so that the next document starts
        // gathering from empty.
        parser->head_len = 0;
        if (used < 0)
            return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- trees

xml_tree *xml_tree_create(void)
{
    return static_cast<xml_tree *>(calloc(1, sizeof(xml_tree)));
}

// Elements obtained from the tree, and their strings, become invalid with it. Copies from
// xml_element_copy are separate and survive.
void xml_tree_destroy(xml_tree *tree)
{
    if (!tree)
        return;
    if (tree->root)
        free_subtree(tree->root);
    free(tree);
}

xml_element *xml_tree_root(const xml_tree *tree)
{
    return tree ? tree->root : nullptr;
}

xml_element *xml_tree_set_root(xml_tree *tree, const char *name)
{
    if (!tree)
        return nullptr;
    // The new root is built before the old one is freed. A failed allocation leaves the tree as it
    // was, and NAME may even be the old root's own name.
    xml_element *e = element_new(name);
    if (!e)
        return nullptr;
    if (tree->root)
        free_subtree(tree->root);
    // Marks the element as a root, which makes xml_element_delete and xml_element_adopt ignore it.
    e->owner = tree;
    tree->root = e;
    return e;
}

// ---------------------------------------------------------------- writers

namespace {

// Growing output string. The first failed allocation sets failed, later writes do nothing, and
// out_finish reports it once, so the printing functions need no checks of their own.
struct out_buffer {
    char *data;
    size_t len;
    size_t cap;
    int failed;
};

void out_bytes(out_buffer *o, const char *s, size_t n)
{
    if (o->failed)
        return;
    // One byte beyond the text is reserved for the terminator, which is rewritten after each
    // append, so data is a valid string between calls.
    if (o->len + n + 1 > o->cap) {
        size_t cap = o->cap ? o->cap : 256;
        while (cap < o->len + n + 1)
            cap *= 2;
        char *p = static_cast<char *>(realloc(o->data, cap));
        if (!p) {
            o->failed = 1;
            return;
        }
        o->data = p;
        o->cap = cap;
    }
    memcpy(o->data + o->len, s, n);
    o->len += n;
    o->data[o->len] = '\0';
}

void out_string(out_buffer *o, const char *s)
{
    out_bytes(o, s, strlen(s));
}

// Escape the five markup characters; in attribute values also the white space
// that attribute-value normalisation would otherwise turn into spaces, and in
// text the carriage return that line-end handling would drop. Other control
// characters cannot appear in an XML 1.0 document and are left out.
void out_escaped(out_buffer *o, const char *s, bool attribute)
{
    // Start of the stretch not yet written. Plain characters are copied in one go: "a<b" becomes
    // three appends, "a", "&lt;" and "b".
    const char *run = s;
    for (; *s; s++) {
        const char *rep = nullptr;
        // Unsigned, so bytes of multi-byte UTF-8 characters are 0x80 and above and are not
        // mistaken for control characters below 0x20.
        unsigned char c = static_cast<unsigned char>(*s);
        switch (c) {
        case '&': rep = "&amp;"; break;
        case '<': rep = "&lt;"; break;
        case '>': rep = "&gt;"; break;
        case '"': rep = "&quot;"; break;
        case '\'': rep = "&apos;"; break;
        case '\r': rep = "&#13;"; break;
        case '\n': rep = attribute ? "&#10;" : nullptr; break;
        case '\t': rep = attribute ? "&#9;" : nullptr; break;
        default:
            if (c < 0x20)
                rep = "";
            break;
        }
        if (rep) {
            out_bytes(o, run, static_cast<size_t>(s - run));
            out_string(o, rep);
            run = s + 1;
        }
    }
    out_bytes(o, run, static_cast<size_t>(s - run));
}

// Indentation stops growing at the parser's depth cap, so that printing a very
// deep built tree stays linear in its size.
void out_indent(out_buffer *o, bool indent, unsigned level)
{
    if (!indent)
        return;
    for (unsigned i = 0; i < level && i < MAX_DEPTH; i++)
        out_bytes(o, "  ", 2);
}

void out_open(out_buffer *o, const xml_element *e, bool indent, unsigned level)
{
    out_indent(o, indent, level);
    out_bytes(o, "<", 1);
    out_string(o, e->name);
    for (const xml_attribute *a = e->first_attribute; a; a = a->next) {
        out_bytes(o, " ", 1);
        out_string(o, a->name);
        out_bytes(o, "=\"", 2);
        out_escaped(o, a->value, true);
        out_bytes(o, "\"", 1);
    }
    // Three shapes: "<a/>" with neither text nor children, "<a>text</a>" for a leaf with text, and
    // an open "<a>" when children follow, which out_close must finish later.
    if (!e->first_child && !e->contents) {
        out_bytes(o, "/>", 2);
    } else {
        out_bytes(o, ">", 1);
        // Text is written ahead of the children because the tree does not record where among them
        // it stood. Unindented, "<a>x<b/>y</a>" is written back as "<a>xy<b/></a>".
        if (e->contents)
            out_escaped(o, e->contents, false);
        if (!e->first_child) {
            out_bytes(o, "</", 2);
            out_string(o, e->name);
            out_bytes(o, ">", 1);
        }
    }
    if (indent)
        out_bytes(o, "\n", 1);
}

void out_close(out_buffer *o, const xml_element *e, bool indent, unsigned level)
{
    out_indent(o, indent, level);
    out_bytes(o, "</", 2);
    out_string(o, e->name);
    out_bytes(o, ">", 1);
    if (indent)
        out_bytes(o, "\n", 1);
}

// Print TOP and its subtree in document order without recursion.
void out_subtree(out_buffer *o, const xml_element *top, bool indent)
{
    // Comparing with TOP keeps the walk inside the subtree even when TOP itself has siblings. For
    // r holding a and b it prints r's opening tag, a, b, then climbs back to r, closes it and
    // returns.
    const xml_element *e = top;
    unsigned level = 0;
    for (;;) {
        out_open(o, e, indent, level);
        if (e->first_child) {
            e = e->first_child;
            level++;
            continue;
        }
        // Climb until a next sibling exists, closing the parents passed.
        while (e != top && !e->next) {
            e = e->parent;
            level--;
            out_close(o, e, indent, level);
        }
        if (e == top)
            return;
        e = e->next;
    }
}

char *out_finish(out_buffer *o, size_t *length)
{
    // Nothing was written, as for a NULL element; appending zero bytes allocates the buffer, so
    // the caller gets an empty string and NULL still means failure.
    if (!o->failed && !o->data)
        out_bytes(o, "", 0);
    if (o->failed) {
        // A truncated result is discarded rather than returned. Otherwise ownership of the buffer
        // passes to the caller, who releases it with free.
        free(o->data);
        errno = ENOMEM;
        return nullptr;
    }
    if (length)
        *length = o->len;
    return o->data;
}

}  // namespace

char *xml_tree_write_buffer(const xml_tree *tree, size_t *length)
{
    out_buffer o = {};
    out_string(&o, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    if (tree && tree->root)
        out_subtree(&o, tree->root, true);
    return out_finish(&o, length);
}

char *xml_element_write_buffer(const xml_element *element, size_t *length)
{
    out_buffer o = {};
    if (element)
        out_subtree(&o, element, false);
    return out_finish(&o, length);
}

int xml_tree_write_file(const xml_tree *tree, const char *path)
{
    size_t len = 0;
    // The text is complete before the file is opened, so running out of memory here does not
    // truncate an existing file.
    char *text = xml_tree_write_buffer(tree, &len);
    if (!text)
        return -1;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        // Saved because free may change errno, which the caller reads for the reason.
        int e = errno;
        free(text);
        errno = e;
        return -1;
    }
    size_t off = 0;
    int rc = 0;
    // write may accept fewer bytes than asked, so the loop continues from the offset reached; an
    // interrupted call is simply repeated.
    while (off < len) {
        ssize_t n = write(fd, text + off, len - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            rc = -1;
            break;
        }
        off += static_cast<size_t>(n);
    }
    int e = errno;
    // A delayed write error can show up at close, so a failure there counts, but it does not
    // replace an earlier write error.
    if (close(fd) != 0 && rc == 0) {
        rc = -1;
        e = errno;
    }
    free(text);
    errno = e;
    return rc;
}

// ---------------------------------------------------------------- element access

const char *xml_element_name(const xml_element *element)
{
    return element ? element->name : nullptr;
}

// The pointer belongs to the element and is valid until its text is changed or the element is
// freed.
const char *xml_element_contents(const xml_element *element)
{
    return element ? element->contents : nullptr;
}

xml_element *xml_element_parent(const xml_element *element)
{
    return element ? element->parent : nullptr;
}

xml_element *xml_element_first(const xml_element *element)
{
    return element ? element->first_child : nullptr;
}

xml_element *xml_element_next(const xml_element *element)
{
    return element ? element->next : nullptr;
}

size_t xml_element_count(const xml_element *element)
{
    return element ? element->child_count : 0;
}

namespace {

// The search includes E itself. xml_element_by_name therefore starts at the first child and
// xml_element_next_by_name at the following sibling, so looping with the two visits each match
// once.
xml_element *find_from(xml_element *e, const char *name)
{
    for (; e; e = e->next)
        if (strcmp(e->name, name) == 0)
            return e;
    return nullptr;
}

}  // namespace

xml_element *xml_element_by_name(const xml_element *element, const char *name)
{
    return element && name ? find_from(element->first_child, name) : nullptr;
}

xml_element *xml_element_next_by_name(const xml_element *child, const char *name)
{
    return child && name ? find_from(child->next, name) : nullptr;
}

xml_element *xml_element_add(xml_element *parent, const char *name)
{
    if (!parent)
        return nullptr;
    xml_element *e = element_new(name);
    if (e)
        link_child(parent, e);
    return e;
}

xml_element *xml_element_add_text(xml_element *parent, const char *name, const char *contents)
{
    xml_element *e = xml_element_add(parent, name);
    // If the text cannot be stored the new child is removed again, leaving the parent as it was.
    // NULL contents are accepted and give a child without text.
    if (e && xml_element_set_contents(e, contents) != 0) {
        xml_element_delete(e);
        return nullptr;
    }
    return e;
}

int xml_element_set_contents(xml_element *element, const char *contents)
{
    if (!element) {
        errno = EINVAL;
        return -1;
    }
    // The copy is made before the old text is freed, so a failure keeps the old text and CONTENTS
    // may point into it.
    char *copy = nullptr;
    if (contents) {
        copy = copy_string(contents);
        if (!copy)
            return -1;
    }
    free(element->contents);
    element->contents = copy;
    element->contents_len = copy ? strlen(copy) : 0;
    // The copy is exactly as large as its text plus the terminator, which is the capacity
    // append_contents expects to find.
    element->contents_cap = copy ? element->contents_len + 1 : 0;
    return 0;
}

int xml_element_set_name(xml_element *element, const char *name)
{
    if (!element || !name) {
        errno = EINVAL;
        return -1;
    }
    // Copied before the old name is freed, so a failure changes nothing and NAME may be the
    // element's current name.
    char *copy = copy_string(name);
    if (!copy)
        return -1;
    free(element->name);
    element->name = copy;
    return 0;
}

void xml_element_delete(xml_element *element)
{
    if (!element || element->owner)
        return;
    // Has to come before the free, because free_subtree does not repair the links of the siblings
    // around the element. For a detached copy this step does nothing.
    unlink_child(element);
    free_subtree(element);
}

// Walks the source in document order while copy_parent follows along in the new tree. The copy has
// neither parent nor owner, even when the source is a root, so it can be passed to
// xml_element_adopt or xml_element_delete.
xml_element *xml_element_copy(const xml_element *element)
{
    if (!element)
        return nullptr;
    xml_element *top = nullptr;
    xml_element *copy_parent = nullptr;  // the copy of the source's parent
    const xml_element *src = element;
    for (;;) {
        xml_element *c = element_new(src->name);
        // Until it is linked below, the new element is reachable through c alone, so a failure
        // frees it with free_one and then the finished part through top.
        if (c && src->contents && xml_element_set_contents(c, src->contents) != 0) {
            free_one(c);
            c = nullptr;
        }
        for (const xml_attribute *a = src->first_attribute; c && a; a = a->next) {
            if (xml_element_set_attribute(c, a->name, a->value) != 0) {
                free_one(c);
                c = nullptr;
            }
        }
        if (!c) {
            if (top)
                free_subtree(top);
            return nullptr;
        }
        if (copy_parent)
            link_child(copy_parent, c);
        else
            top = c;
        if (src->first_child) {
            copy_parent = c;
            src = src->first_child;
            continue;
        }
        // Both pointers climb together. For "<r><a><b/></a><c/></r>", after b the source moves up
        // to a and copy_parent from a's copy to r's copy; c is then linked there.
        while (src != element && !src->next) {
            src = src->parent;
            copy_parent = copy_parent->parent;
        }
        if (src == element)
            return top;
        src = src->next;
        // copy_parent is still the copy of src's parent.
    }
}

void xml_element_adopt(xml_element *parent, xml_element *child)
{
    // The function gives no result, so a refused child still belongs to the caller. A child that
    // is already linked or is a root is refused, since one element cannot be in two places.
    if (!parent || !child || child->parent || child->owner)
        return;
    // Refuse to make an element its own descendant.
    for (const xml_element *a = parent; a; a = a->parent)
        if (a == child)
            return;
    link_child(parent, child);
}

// ---------------------------------------------------------------- attributes

namespace {

// Linear search with an exact, case-sensitive comparison, as XML names require.
xml_attribute *find_attribute(const xml_element *e, const char *name)
{
    for (xml_attribute *a = e->first_attribute; a; a = a->next)
        if (strcmp(a->name, name) == 0)
            return a;
    return nullptr;
}

}  // namespace

const char *xml_element_attribute(const xml_element *element, const char *name)
{
    const xml_attribute *a = element && name ? find_attribute(element, name) : nullptr;
    return a ? a->value : nullptr;
}

int xml_element_set_attribute(xml_element *element, const char *name, const char *value)
{
    if (!element || !name || !value) {
        errno = EINVAL;
        return -1;
    }
    // Copied first, so a failed allocation leaves the old value in place and VALUE may be the
    // attribute's current value.
    char *v = copy_string(value);
    if (!v)
        return -1;
    xml_attribute *a = find_attribute(element, name);
    // An existing attribute keeps its place in the order; just its value is replaced.
    if (a) {
        free(a->value);
        a->value = v;
        return 0;
    }
    a = static_cast<xml_attribute *>(calloc(1, sizeof *a));
    // The zeroed block and free accepting NULL let one branch clean up whether the node or its
    // name failed to allocate.
    if (!a || !(a->name = copy_string(name))) {
        free(a);
        free(v);
        return -1;
    }
    a->value = v;
    if (element->last_attribute)
        element->last_attribute->next = a;
    else
        element->first_attribute = a;
    element->last_attribute = a;
    return 0;
}

void xml_element_remove_attribute(xml_element *element, const char *name)
{
    if (!element || !name)
        return;
    xml_attribute *prev = nullptr;
    // The list has no back links, so prev trails one node behind to allow the unlinking.
    for (xml_attribute *a = element->first_attribute; a; prev = a, a = a->next) {
        if (strcmp(a->name, name) != 0)
            continue;
        if (prev)
            prev->next = a->next;
        else
            element->first_attribute = a->next;
        // Removing the last node moves the tail back to its predecessor, or to NULL when it was
        // the sole one. Otherwise the next append would write through a freed node.
        if (element->last_attribute == a)
            element->last_attribute = prev;
        free(a->name);
        free(a->value);
        free(a);
        return;
    }
}

xml_attribute *xml_element_first_attribute(const xml_element *element)
{
    return element ? element->first_attribute : nullptr;
}

// To remove attributes while iterating, fetch the next one first, since removal frees the node.
xml_attribute *xml_attribute_next(const xml_attribute *attribute)
{
    return attribute ? attribute->next : nullptr;
}

const char *xml_attribute_name(const xml_attribute *attribute)
{
    return attribute ? attribute->name : nullptr;
}

const char *xml_attribute_value(const xml_attribute *attribute)
{
    return attribute ? attribute->value : nullptr;
}
