/*
 * Exercises an XML tree library through its C interface with GoogleTest: whole documents from
 * buffers and files, trees built and edited by hand, and a stream mode that hands out one tree per
 * document. Most tests create a parser with make_parser, pass it text through parse or feed, then
 * check the result node by node or print it back and compare strings. Owning pointers hold parsers
 * and trees, while element pointers are borrowed from their tree and must not outlive it. Error
 * state lives in the parser, so a test reads it after the failing call and before the next load.
 */
#include "xmltree.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct ParserDeleter {
    void operator()(xml_parser *p) const { xml_parser_destroy(p); }
};
// unique_ptr does not call its deleter on a null pointer, so the result of a failed load can be
// wrapped directly and compared with nullptr.
struct TreeDeleter {
    void operator()(xml_tree *t) const { xml_tree_destroy(t); }
};
using Parser = std::unique_ptr<xml_parser, ParserDeleter>;
using Tree = std::unique_ptr<xml_tree, TreeDeleter>;

// max caps the bytes of one document. The default 0 does not mean a cap of zero bytes:
// SizeAndDepthCaps parses a 1792-byte document with it.
Parser make_parser(size_t max = 0)
{
    return Parser(xml_parser_create(max));
}

// A failed load comes back as an empty Tree, and the reason stays in p until its next load. The
// length is passed explicitly, so an empty string reaches the parser as a zero-byte document.
Tree parse(xml_parser *p, const std::string &text)
{
    return Tree(xml_parser_load_buffer(p, text.data(), text.size()));
}

// Renders a whole tree, with declaration and indentation. The writer returns a heap buffer that
// the caller must free, so the text is copied into a string first.
std::string print(const xml_tree *t)
{
    size_t len = 0;
    char *s = xml_tree_write_buffer(t, &len);
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and do not compile
    // in a function that returns a string. The lines below therefore have to cope with a null s.
    EXPECT_NE(s, nullptr);
    std::string out(s ? s : "", s ? len : 0);
    // The reported length must equal strlen, which proves that the buffer is NUL-terminated and
    // holds no NUL earlier on.
    EXPECT_EQ(out.size(), s ? strlen(s) : 0u);
    free(s);
    return out;
}

// Unlike the tree overload, this prints one element and its subtree on a single line, without
// declaration or indentation, which keeps expected strings short. A null result turns into an
// empty string.
std::string print(const xml_element *e)
{
    char *s = xml_element_write_buffer(e, nullptr);
    std::string out(s ? s : "");
    free(s);
    return out;
}

// A private directory for file tests, removed with its files.
struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/xmltree-test-XXXXXX";
        char *d = mkdtemp(tmpl);
        EXPECT_NE(d, nullptr);
        // An empty path records that no directory was made, and the destructor then removes
        // nothing.
        path = d ? d : "";
    }
    ~TempDir()
    {
        // The single quotes are enough because the path comes from the fixed template above, which
        // contains no quote or space.
        std::string cmd = "rm -rf '" + path + "'";
        if (!path.empty())
            (void)!system(cmd.c_str());
    }
    std::string file(const char *name) const { return path + "/" + name; }
};

// ASSERT_NE works here because the function returns void, but it leaves only this function: the
// calling test carries on after a failure.
void write_text(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

TEST(XmlTree, ParsesElementsTextAttributesInOrder)
{
    auto p = make_parser();
    // The label mixes named and numeric references: &#66; is the letter B, so the text decodes to
    // <AB&"'>. The attributes use both quoting styles.
    auto t = parse(p.get(),
                   "<?xml version=\"1.0\"?>\n<config a=\"1\" b='two'>\n  <port>x</port>\n"
                   "  <label>&lt;A&#66;&amp;&quot;&apos;&gt;</label>\n  <port>y</port>\n  <empty/>\n</config>\n");
    ASSERT_NE(t, nullptr) << xml_parser_error_string(p.get());
    xml_element *root = xml_tree_root(t.get());
    EXPECT_STREQ(xml_element_name(root), "config");
    // The root holds only line breaks and indentation between its children. Trimming leaves
    // nothing, and that is reported as NULL, not as an empty string.
    EXPECT_EQ(xml_element_contents(root), nullptr);
    EXPECT_EQ(xml_element_parent(root), nullptr);
    // Only elements count as children: port, label, port and empty make 4, and the white space
    // between them adds none.
    EXPECT_EQ(xml_element_count(root), 4u);

    std::vector<std::string> names;
    for (xml_element *c = xml_element_first(root); c; c = xml_element_next(c)) {
        names.push_back(xml_element_name(c));
        EXPECT_EQ(xml_element_parent(c), root);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"port", "label", "port", "empty"}));

    xml_element *port = xml_element_by_name(root, "port");
    ASSERT_NE(port, nullptr);
    EXPECT_STREQ(xml_element_contents(port), "x");
    // The search starts after the given sibling and passes over label, so repeating it visits each
    // port once and ends with NULL.
    xml_element *port2 = xml_element_next_by_name(port, "port");
    ASSERT_NE(port2, nullptr);
    EXPECT_STREQ(xml_element_contents(port2), "y");
    EXPECT_EQ(xml_element_next_by_name(port2, "port"), nullptr);
    EXPECT_EQ(xml_element_by_name(root, "missing"), nullptr);
    EXPECT_STREQ(xml_element_contents(xml_element_by_name(root, "label")), "<AB&\"'>");
    EXPECT_EQ(xml_element_contents(xml_element_by_name(root, "empty")), nullptr);

    EXPECT_STREQ(xml_element_attribute(root, "a"), "1");
    EXPECT_STREQ(xml_element_attribute(root, "b"), "two");
    EXPECT_EQ(xml_element_attribute(root, "c"), nullptr);
    xml_attribute *a = xml_element_first_attribute(root);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(xml_attribute_name(a), "a");
    a = xml_attribute_next(a);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(xml_attribute_name(a), "b");
    EXPECT_STREQ(xml_attribute_value(a), "two");
    EXPECT_EQ(xml_attribute_next(a), nullptr);
}

TEST(XmlTree, MixedContentConcatenatesAndTrims)
{
    // An element has one text value: the pieces between its children are joined first and trimmed
    // afterwards, at the ends only. For "<d> a <x/> b </d>" the pieces " a " and " b " join to " a
    // b ", which trims to "a  b" with both inner spaces kept. With keep set nothing is trimmed, so
    // two spaces on either side of <x/> give four.
    struct Case {
        const char *doc;
        int keep;
        const char *text;      // root's text, NULL for none
        size_t children;
    } cases[] = {
        {"<device>\n  /dev/ttyS0\n  <type>rs232</type>\n</device>", 0, "/dev/ttyS0", 1},
        {"<d>a<x/>b<y/>c</d>", 0, "abc", 2},
        {"<d> a <x/> b </d>", 0, "a  b", 1},
        {"<d>  <x/>  </d>", 0, nullptr, 1},
        {"<d><![CDATA[<raw>&]]>tail</d>", 0, "<raw>&tail", 0},
        {"<d> a <x/> b </d>", 1, " a  b ", 1},
        {"<d>  <x/>  </d>", 1, "    ", 1},
        {"<d></d>", 1, nullptr, 0},
    };
    for (const auto &c : cases) {
        // A new parser for each case keeps the white space setting of one row from reaching the
        // next.
        auto p = make_parser();
        xml_parser_keep_whitespace(p.get(), c.keep);
        auto t = parse(p.get(), c.doc);
        ASSERT_NE(t, nullptr) << c.doc;
        xml_element *root = xml_tree_root(t.get());
        if (c.text)
            EXPECT_STREQ(xml_element_contents(root), c.text) << c.doc;
        else
            EXPECT_EQ(xml_element_contents(root), nullptr) << c.doc;
        EXPECT_EQ(xml_element_count(root), c.children) << c.doc;
    }
    // Text inside a child belongs to that child alone and is not mixed with the text its parent
    // already has.
    auto p = make_parser();
    auto t = parse(p.get(), "<device>/dev/port01<type>rs232</type></device>");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(xml_element_contents(xml_element_by_name(xml_tree_root(t.get()), "type")), "rs232");
}

TEST(XmlTree, PrintsDeclarationIndentationAndEscapes)
{
    Tree t(xml_tree_create());
    xml_element *root = xml_tree_set_root(t.get(), "response");
    ASSERT_NE(root, nullptr);
    // Tab and line feed have to be printed as &#9; and &#10;, because an XML parser turns the
    // literal characters in an attribute value into spaces. The read-back below would otherwise
    // not return the same value.
    ASSERT_EQ(xml_element_set_attribute(root, "q", "a\"b'c<d>&e\tf\ng"), 0);
    xml_element *port = xml_element_add(root, "port1");
    ASSERT_NE(xml_element_add_text(port, "label", "R&D <lab> \"x\" 'y'"), nullptr);
    ASSERT_NE(xml_element_add(port, "success"), nullptr);
    xml_element *mixed = xml_element_add_text(root, "device", "/dev/port01");
    ASSERT_NE(xml_element_add_text(mixed, "type", "rs232"), nullptr);

    // An element with only text stays on one line. One with text and children, like device, keeps
    // its text beside the start tag and puts each child and the end tag on lines of their own.
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<response q=\"a&quot;b&apos;c&lt;d&gt;&amp;e&#9;f&#10;g\">\n"
        "  <port1>\n"
        "    <label>R&amp;D &lt;lab&gt; &quot;x&quot; &apos;y&apos;</label>\n"
        "    <success/>\n"
        "  </port1>\n"
        "  <device>/dev/port01\n"
        "    <type>rs232</type>\n"
        "  </device>\n"
        "</response>\n";
    EXPECT_EQ(print(t.get()), expected);
    EXPECT_EQ(print(port), "<port1><label>R&amp;D &lt;lab&gt; &quot;x&quot; &apos;y&apos;</label><success/></port1>");

    // What was printed reads back to the same values.
    auto p = make_parser();
    auto back = parse(p.get(), expected);
    ASSERT_NE(back, nullptr) << xml_parser_error_string(p.get());
    xml_element *r = xml_tree_root(back.get());
    EXPECT_STREQ(xml_element_attribute(r, "q"), "a\"b'c<d>&e\tf\ng");
    EXPECT_STREQ(xml_element_contents(xml_element_by_name(xml_element_by_name(r, "port1"), "label")),
                 "R&D <lab> \"x\" 'y'");
    // The line break and indentation printed after the text were trimmed again on reading, so
    // pretty printing did not change the value.
    EXPECT_STREQ(xml_element_contents(xml_element_by_name(r, "device")), "/dev/port01");
    EXPECT_EQ(print(back.get()), expected);

    // A tree without a root is still printable and yields just the declaration.
    Tree empty(xml_tree_create());
    EXPECT_EQ(print(empty.get()), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
}

TEST(XmlTree, RoundTripsThroughBufferAndFile)
{
    // The order matters, since docs[3] and docs[4] are used by index after the loop. They cover a
    // Latin-1 document and the line endings \r\n and \r.
    const char *docs[] = {
        "<a/>",
        "<config><ports><total>2</total><port1 x=\"&amp;\"><speed>9600</speed></port1><port2/></ports></config>",
        "<r>caf\xc3\xa9 \xe2\x82\xac<s t=\"\xc3\xbc\">&#x1F600;</s></r>",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>caf\xe9</r>",
        "<r>line one\r\nline two\rthree</r>",
    };
    TempDir dir;
    for (const char *doc : docs) {
        auto p = make_parser();
        auto t = parse(p.get(), doc);
        ASSERT_NE(t, nullptr) << doc << ": " << xml_parser_error_string(p.get());
        // Later output is compared with this first print and not with the source, because printing
        // normalises: a declaration is added, the encoding becomes UTF-8 and character references
        // may become plain characters.
        std::string once = print(t.get());
        // The same parser is used again while t is still needed below, so a tree must stay valid
        // after its parser loads another document.
        auto again = parse(p.get(), once);
        ASSERT_NE(again, nullptr) << once;
        EXPECT_EQ(print(again.get()), once);

        std::string path = dir.file("round.xml");
        ASSERT_EQ(xml_tree_write_file(t.get(), path.c_str()), 0);
        Tree from_file(xml_parser_load_file(p.get(), path.c_str()));
        ASSERT_NE(from_file, nullptr) << xml_parser_error_string(p.get());
        EXPECT_EQ(print(from_file.get()), once);
    }
    auto p = make_parser();
    auto latin = parse(p.get(), docs[3]);
    // The single byte e9 of ISO-8859-1 is stored as the two UTF-8 bytes c3 a9, so callers see
    // UTF-8 whatever the document declared.
    EXPECT_STREQ(xml_element_contents(xml_tree_root(latin.get())), "caf\xc3\xa9");
    auto lines = parse(p.get(), docs[4]);
    EXPECT_STREQ(xml_element_contents(xml_tree_root(lines.get())), "line one\nline two\nthree");

    // Control characters XML cannot carry are left out rather than printed.
    Tree t(xml_tree_create());
    // The literal is split because a hex escape takes in every hex digit that follows: "\x01b"
    // would be one character, not a control character and a b.
    xml_element_set_contents(xml_tree_set_root(t.get(), "r"), "a\x01" "b\x1b" "c");
    auto back = parse(p.get(), print(t.get()));
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(xml_element_contents(xml_tree_root(back.get())), "abc");
}

TEST(XmlTree, FailureKinds)
{
    // Each row pairs a document with the broad error kind and a piece of the message. An undefined
    // entity counts as a DTD error, and any DOCTYPE is refused, even one that declares nothing.
    struct Case {
        const char *doc;
        xml_error kind;
        const char *text;  // expected substring of the error text
    } cases[] = {
        {"", XML_ERROR_NOROOT, "no root"},
        {"  \n\t ", XML_ERROR_NOROOT, "no root"},
        {"<?xml version=\"1.0\"?><!-- nothing -->", XML_ERROR_NOROOT, "no root"},
        {"<a><b></a>", XML_ERROR_SYNTAX, "mismatched tag"},
        {"<a>", XML_ERROR_SYNTAX, "no element found"},
        {"<a/><b/>", XML_ERROR_SYNTAX, "junk after document element"},
        {"<a x=1/>", XML_ERROR_SYNTAX, "not well-formed"},
        {"<a x='1' x='2'/>", XML_ERROR_SYNTAX, "duplicate attribute"},
        {"<a>&foo;</a>", XML_ERROR_DTD, "undefined entity"},
        {"<!DOCTYPE a><a/>", XML_ERROR_DTD, "document type"},
        {"<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", XML_ERROR_DTD, "document type"},
        {"<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a/>", XML_ERROR_DTD, "document type"},
        {"<!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;\">]><lolz>&lol2;</lolz>",
         XML_ERROR_DTD, "document type"},
    };
    for (const auto &c : cases) {
        // A new parser per row means the error read below can only come from this document.
        auto p = make_parser();
        auto t = parse(p.get(), c.doc);
        EXPECT_EQ(t, nullptr) << c.doc;
        EXPECT_EQ(xml_parser_error(p.get()), c.kind) << c.doc;
        EXPECT_NE(strstr(xml_parser_error_string(p.get()), c.text), nullptr)
            << c.doc << ": " << xml_parser_error_string(p.get());
    }

    auto p = make_parser();
    EXPECT_EQ(parse(p.get(), "<a>\n  <b>\n  </c>\n</a>"), nullptr);
    EXPECT_EQ(xml_parser_error_line(p.get()), 3u);
    EXPECT_EQ(xml_parser_error_column(p.get()), 5u);
    // A success clears the previous failure.
    EXPECT_NE(parse(p.get(), "<a/>"), nullptr);
    EXPECT_EQ(xml_parser_error(p.get()), XML_ERROR_NONE);
    EXPECT_EQ(xml_parser_error_line(p.get()), 0u);
}

TEST(XmlTree, FileFailureKinds)
{
    TempDir dir;
    write_text(dir.file("bad.xml"), "<config>\n<ports>\n</config>\n");
    write_text(dir.file("empty.xml"), "");
    write_text(dir.file("good.xml"), "<config><ports/></config>");
    // A path that cannot be read as a file, including a directory, is an open error. An empty file
    // opens normally and fails later for want of a root.
    struct Case {
        std::string path;
        xml_error kind;
    } cases[] = {
        {dir.file("missing.xml"), XML_ERROR_OPEN},
        {dir.path, XML_ERROR_OPEN},
        {dir.file("bad.xml"), XML_ERROR_SYNTAX},
        {dir.file("empty.xml"), XML_ERROR_NOROOT},
        {dir.file("good.xml"), XML_ERROR_NONE},
    };
    for (const auto &c : cases) {
        auto p = make_parser();
        Tree t(xml_parser_load_file(p.get(), c.path.c_str()));
        // A tree must come back exactly when no error is expected, so one comparison covers both
        // directions.
        EXPECT_EQ(t != nullptr, c.kind == XML_ERROR_NONE) << c.path;
        EXPECT_EQ(xml_parser_error(p.get()), c.kind) << c.path << ": " << xml_parser_error_string(p.get());
    }
    auto p = make_parser();
    // The result can be dropped because this load fails and returns NULL, leaving nothing to free.
    xml_parser_load_file(p.get(), dir.file("bad.xml").c_str());
    EXPECT_STREQ(xml_parser_error_string(p.get()), "mismatched tag");
    EXPECT_EQ(xml_parser_error_line(p.get()), 3u);
}

TEST(XmlTree, SizeAndDepthCaps)
{
    // The cap counts bytes of the document; exactly the cap is accepted.
    std::string doc = "<a>" + std::string(57, 'x') + "</a>";
    // 3 bytes of start tag, 57 of text and 4 of end tag make 64, exactly the cap used below.
    ASSERT_EQ(doc.size(), 64u);
    auto p = make_parser(64);
    EXPECT_NE(parse(p.get(), doc), nullptr);
    // White space after the root counts too when a whole buffer is loaded: one space makes 65
    // bytes and the document is refused.
    EXPECT_EQ(parse(p.get(), doc + " "), nullptr);
    EXPECT_EQ(xml_parser_error(p.get()), XML_ERROR_TOOBIG);

    TempDir dir;
    // The line feed brings the file to 65 bytes, so loading from a file must apply the same cap.
    write_text(dir.file("big.xml"), doc + "\n");
    EXPECT_EQ(xml_parser_load_file(p.get(), dir.file("big.xml").c_str()), nullptr);
    EXPECT_EQ(xml_parser_error(p.get()), XML_ERROR_TOOBIG);

    // Builds depth elements, one inside the other, at 7 bytes per level.
    auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; i++)
            s += "<e>";
        for (int i = 0; i < depth; i++)
            s += "</e>";
        return s;
    };
    auto q = make_parser();
    // 256 open elements are the deepest a parsed document may go. One more fails with the same
    // error kind as too many bytes, so callers cannot tell the two caps apart by kind.
    EXPECT_NE(parse(q.get(), nested(256)), nullptr);
    EXPECT_EQ(parse(q.get(), nested(257)), nullptr);
    EXPECT_EQ(xml_parser_error(q.get()), XML_ERROR_TOOBIG);
    EXPECT_EQ(parse(q.get(), nested(100000)), nullptr);
    EXPECT_EQ(xml_parser_error(q.get()), XML_ERROR_TOOBIG);
}

TEST(XmlTree, EditsElementsAndAttributes)
{
    Tree t(xml_tree_create());
    EXPECT_EQ(xml_tree_root(t.get()), nullptr);
    xml_element *root = xml_tree_set_root(t.get(), "config");
    xml_element *a = xml_element_add_text(root, "a", "1");
    xml_element *b = xml_element_add(root, "b");
    xml_element *c = xml_element_add_text(root, "c", "3");
    ASSERT_TRUE(a && b && c);

    ASSERT_EQ(xml_element_set_contents(b, "two"), 0);
    ASSERT_EQ(xml_element_set_name(b, "bee"), 0);
    // NULL removes the text altogether, which is why a prints as <a/> further down.
    ASSERT_EQ(xml_element_set_contents(a, nullptr), 0);
    EXPECT_EQ(xml_element_contents(a), nullptr);

    ASSERT_EQ(xml_element_set_attribute(root, "x", "1"), 0);
    ASSERT_EQ(xml_element_set_attribute(root, "y", "2"), 0);
    ASSERT_EQ(xml_element_set_attribute(root, "z", "3"), 0);
    // Setting an existing name changes its value and keeps its position, so x still prints before
    // y.
    ASSERT_EQ(xml_element_set_attribute(root, "x", "one"), 0);  // replaced in place
    xml_element_remove_attribute(root, "z");                      // the last one
    xml_element_remove_attribute(root, "nope");
    // Adding right after the last attribute was removed checks that the end of the list was
    // repaired: w must follow y.
    ASSERT_EQ(xml_element_set_attribute(root, "w", "4"), 0);
    EXPECT_EQ(print(root), "<config x=\"one\" y=\"2\" w=\"4\"><a/><bee>two</bee><c>3</c></config>");

    xml_element_delete(b);  // from the middle
    EXPECT_EQ(xml_element_count(root), 2u);
    // Deleting b must join its neighbours, so a is now followed directly by c.
    EXPECT_EQ(xml_element_next(a), c);
    xml_element_delete(c);  // the last
    // The new child has to attach after a, which became the last child when c was deleted.
    ASSERT_NE(xml_element_add(root, "d"), nullptr);
    EXPECT_EQ(print(root), "<config x=\"one\" y=\"2\" w=\"4\"><a/><d/></config>");

    // The root is not deleted this way; set_root replaces it.
    xml_element_delete(root);
    EXPECT_EQ(xml_tree_root(t.get()), root);
    // The copy has to be taken before set_root, which replaces the old root. The root pointer is
    // not used after that call.
    xml_element *copy = xml_element_copy(root);
    xml_element *fresh = xml_tree_set_root(t.get(), "other");
    EXPECT_EQ(print(xml_tree_root(t.get())), "<other/>");

    // A deep copy is independent of its source and can be adopted.
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(xml_element_parent(copy), nullptr);
    // Adopting passes ownership to the tree: copy is now freed along with t and must not be
    // deleted separately. Until here it was unlinked and belonged to the test.
    xml_element_adopt(fresh, copy);
    EXPECT_EQ(xml_element_parent(copy), fresh);
    EXPECT_EQ(print(fresh), "<other><config x=\"one\" y=\"2\" w=\"4\"><a/><d/></config></other>");
    xml_element_adopt(fresh, copy);  // already linked: ignored
    EXPECT_EQ(xml_element_count(fresh), 1u);

    // An unlinked element cannot adopt itself or its ancestor.
    xml_element *loose = xml_element_copy(copy);
    // inner is a child of loose, so adopting loose under it would close a loop that no walk over
    // the links could leave. Both calls below must change nothing.
    xml_element *inner = xml_element_first(loose);
    xml_element_adopt(inner, loose);
    xml_element_adopt(loose, loose);
    EXPECT_EQ(xml_element_parent(loose), nullptr);
    xml_element_delete(loose);  // an unlinked element is freed

    // Walking off the tree gives NULL, not a crash.
    xml_element *none = xml_element_by_name(fresh, "missing");
    // Accessors accept NULL and return NULL, and setters return -1, so lookups can be chained
    // without checking each step.
    EXPECT_EQ(xml_element_name(none), nullptr);
    EXPECT_EQ(xml_element_contents(xml_element_first(none)), nullptr);
    EXPECT_EQ(xml_element_set_contents(none, "x"), -1);
    EXPECT_EQ(xml_attribute_value(xml_element_first_attribute(fresh)), nullptr);
}

// The depth of 100000 is far beyond the 256 levels allowed when parsing. Without a bound,
// indenting by two spaces per level would need about 20 billion bytes for start and end tags
// together, while the limit checked here is 110 million.
TEST(XmlTree, DeepTreesNeedNoRecursion)
{
    // Built trees have no depth cap: printing, copying and freeing walk links.
    const int depth = 100000;
    Tree t(xml_tree_create());
    xml_element *e = xml_tree_set_root(t.get(), "e");
    for (int i = 1; i < depth; i++)
        e = xml_element_add(e, "e");
    xml_element_set_contents(e, "leaf");
    std::string text = print(xml_tree_root(t.get()));
    // Each level adds 7 bytes for <e></e> and the text adds 4, so 100000 levels give 700004 bytes.
    EXPECT_EQ(text.size(), depth * 7u + 4u);
    EXPECT_NE(text.find("<e>leaf</e>"), std::string::npos);
    // Indented printing stays bounded per line.
    EXPECT_LT(print(t.get()).size(), depth * 1100u);
    xml_element *copy = xml_element_copy(xml_tree_root(t.get()));
    ASSERT_NE(copy, nullptr);
    size_t n = 0;
    // Every element has a single child at most, so following first children visits each level of
    // the copy once.
    for (xml_element *c = copy; c; c = xml_element_first(c))
        n++;
    EXPECT_EQ(n, static_cast<size_t>(depth));
    xml_element_delete(copy);
}

// ---------------------------------------------------------------- stream mode

struct Collector {
    std::vector<std::string> docs;  // each handed-out tree, printed without declaration
    // Static, so that it can serve as a plain C callback; context is the Collector that feed
    // passed in. The callback owns the tree it is given, so it prints the root first and then
    // destroys the tree.
    static void take(void *context, xml_tree *tree)
    {
        auto *self = static_cast<Collector *>(context);
        self->docs.push_back(print(xml_tree_root(tree)));
        xml_tree_destroy(tree);
    }
};

// Returns the parser's own result, 0 or -1. Documents completed by this chunk are in c.docs by the
// time it returns, even if a later part of the chunk fails.
int feed(xml_parser *p, const std::string &s, Collector &c)
{
    return xml_parser_stream_feed(p, s.data(), s.size(), Collector::take, &c);
}

TEST(XmlStream, AnyChunkingGivesTheSameDocuments)
{
    // The separators differ on purpose: blank lines, nothing at all, a second declaration with a
    // comment in mid-stream, and white space at the end.
    const std::string stream =
        "<?xml version=\"1.0\"?>\n<command><stats/></command>\n\n"
        "<command><reserve><port>port03</port><client>a &amp; b</client></reserve></command>"
        "<?xml version='1.0' encoding='UTF-8'?><!-- c --><r x=\"&lt;\"/>  \r\n\t";
    const std::vector<std::string> expected = {
        "<command><stats/></command>",
        "<command><reserve><port>port03</port><client>a &amp; b</client></reserve></command>",
        "<r x=\"&lt;\"/>",
    };
    // Step 1 cuts the stream after every byte, in the middle of tags, references and declarations,
    // while the last step feeds it whole. substr shortens the final piece.
    for (size_t step = 1; step <= stream.size(); step++) {
        auto p = make_parser(4096);
        Collector c;
        for (size_t off = 0; off < stream.size(); off += step)
            ASSERT_EQ(feed(p.get(), stream.substr(off, step), c), 0)
                << "step " << step << ": " << xml_parser_error_string(p.get());
        EXPECT_EQ(c.docs, expected) << "step " << step;
        // The white space after the last root belongs to no document, so nothing stays pending.
        EXPECT_EQ(xml_parser_stream_pending(p.get()), 0u);
    }
}

TEST(XmlStream, DocumentSplitOverManyChunksCompletesOnTheLastByte)
{
    const std::string doc = "<command><config><port>port01</port></config></command>";
    auto p = make_parser(4096);
    Collector c;
    // Stops one byte short of the end, so the final > can be fed alone below.
    for (size_t i = 0; i + 1 < doc.size(); i++) {
        ASSERT_EQ(feed(p.get(), doc.substr(i, 1), c), 0);
        EXPECT_TRUE(c.docs.empty()) << "after byte " << i;
        // Pending counts the bytes taken for the unfinished document, here all those fed so far.
        EXPECT_EQ(xml_parser_stream_pending(p.get()), i + 1);
    }
    ASSERT_EQ(feed(p.get(), doc.substr(doc.size() - 1), c), 0);
    // The end tag of the root completes the document at once; no further byte is needed to have it
    // handed out.
    EXPECT_EQ(c.docs, std::vector<std::string>{doc});
    EXPECT_EQ(xml_parser_stream_pending(p.get()), 0u);

    // A zero-length feed and white space alone start nothing.
    EXPECT_EQ(xml_parser_stream_feed(p.get(), nullptr, 0, Collector::take, &c), 0);
    EXPECT_EQ(feed(p.get(), " \n ", c), 0);
    EXPECT_EQ(xml_parser_stream_pending(p.get()), 0u);
}

TEST(XmlStream, TwoDocumentsInOneChunk)
{
    auto p = make_parser(4096);
    Collector c;
    ASSERT_EQ(feed(p.get(), "<a>1</a><b>2</b><c>", c), 0);
    EXPECT_EQ(c.docs, (std::vector<std::string>{"<a>1</a>", "<b>2</b>"}));
    // Only the 3 bytes of <c> are pending; the two finished documents no longer count.
    EXPECT_EQ(xml_parser_stream_pending(p.get()), 3u);
    ASSERT_EQ(feed(p.get(), "3</c>", c), 0);
    EXPECT_EQ(c.docs.back(), "<c>3</c>");
}

TEST(XmlStream, OversizedDocumentIsRefusedUntilReset)
{
    // 3 + 57 + 4 bytes make exactly the cap of 64, and one more x takes the second string over it.
    std::string fits = "<a>" + std::string(57, 'x') + "</a>";  // 64 bytes
    std::string big = "<a>" + std::string(58, 'x') + "</a>";   // 65 bytes
    auto p = make_parser(64);
    Collector c;
    // Leading white space does not count against the document.
    ASSERT_EQ(feed(p.get(), "   \n" + fits + "\n" + fits, c), 0);
    // The cap applies to each document, not to the stream: together the two exceed 64 bytes, yet
    // both are accepted.
    EXPECT_EQ(c.docs.size(), 2u);

    // Refused even when no single chunk is large.
    for (char ch : big) {
        // Stops at the first refusal. If none came, the error check after the loop would fail.
        if (feed(p.get(), std::string(1, ch), c) != 0)
            break;
    }
    EXPECT_EQ(xml_parser_error(p.get()), XML_ERROR_TOOBIG);
    EXPECT_EQ(feed(p.get(), fits, c), -1);  // unusable until reset
    EXPECT_EQ(c.docs.size(), 2u);

    // Reset clears the error and makes the same parser usable again, with no need to create
    // another.
    xml_parser_stream_reset(p.get());
    EXPECT_EQ(xml_parser_error(p.get()), XML_ERROR_NONE);
    ASSERT_EQ(feed(p.get(), fits, c), 0);
    EXPECT_EQ(c.docs.size(), 3u);

    // One large chunk holding a small document then a large one.
    xml_parser_stream_reset(p.get());
    // The chunk fails as a whole, but <ok/> was complete before the large document and is still
    // handed out, taking the count from 3 to 4.
    EXPECT_EQ(feed(p.get(), "<ok/>" + big, c), -1);
    EXPECT_EQ(c.docs.size(), 4u);
    EXPECT_EQ(xml_parser_error(p.get()), XML_ERROR_TOOBIG);
}

TEST(XmlStream, MalformedInputStopsTheStream)
{
    // docs_before counts the trees handed out ahead of the error; a later failure does not take
    // them back. In the last row the first declaration is legal because it begins a new document,
    // while the second is not at a start and is a syntax error.
    struct Case {
        const char *input;
        size_t docs_before;
        xml_error kind;
    } cases[] = {
        {"<a/>junk<b/>", 1, XML_ERROR_SYNTAX},
        {"<a><b></a>", 0, XML_ERROR_SYNTAX},
        {"<a/></a>", 1, XML_ERROR_SYNTAX},
        {"<a/><!DOCTYPE b [<!ENTITY x \"y\">]><b/>", 1, XML_ERROR_DTD},
        {"<a>&bogus;</a>", 0, XML_ERROR_DTD},
        {"<a/> <?xml version=\"1.0\"?><?xml version=\"1.0\"?><b/>", 1, XML_ERROR_SYNTAX},
    };
    for (const auto &cs : cases) {
        auto p = make_parser(4096);
        Collector c;
        EXPECT_EQ(feed(p.get(), cs.input, c), -1) << cs.input;
        EXPECT_EQ(c.docs.size(), cs.docs_before) << cs.input;
        EXPECT_EQ(xml_parser_error(p.get()), cs.kind) << cs.input << ": " << xml_parser_error_string(p.get());
    }
}

TEST(XmlStream, WithoutCallbackTreesAreFreed)
{
    auto p = make_parser(4096);
    const char *s = "<a/><b/>";
    // With no callback, nobody else can take the finished trees, so the parser has to free them
    // itself. The assertions see only the return codes, so a leak would show up only under a leak
    // checker.
    EXPECT_EQ(xml_parser_stream_feed(p.get(), s, strlen(s), nullptr, nullptr), 0);
    // Destroying the parser mid-document frees the partial tree.
    EXPECT_EQ(xml_parser_stream_feed(p.get(), "<c><d>", 6, nullptr, nullptr), 0);
}

}  // namespace
