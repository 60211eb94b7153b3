// Whole-document parsing of arbitrary bytes. A tree that parses must print to
// text that parses again and prints the same.
#include "xmltree.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// Loads the input with a size-capped parser, then puts an accepted tree through two more
// print-and-parse rounds on a second parser that both rounds share. The second and third printings
// are the ones compared: the first may still hold whitespace that the second parser is told not to
// keep. A rejected input must leave an error code in its parser.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    xml_parser *parser = xml_parser_create(64 * 1024);
    if (!parser)
        return 0;
    // The low bit of the first byte picks the whitespace mode, yet that byte stays in the
    // document: '<' (0x3C) passes 0, a leading tab (0x09) passes 1.
    xml_parser_keep_whitespace(parser, size > 0 && (data[0] & 1));
    xml_tree *tree = xml_parser_load_buffer(parser, reinterpret_cast<const char *>(data), size);
    if (tree) {
        size_t len = 0;
        char *once = xml_tree_write_buffer(tree, &len);
        // Printing may grow the text past the cap (escapes, indentation).
        xml_parser *again_parser = xml_parser_create(0);
        xml_parser_keep_whitespace(again_parser, 0);
        xml_tree *again = once ? xml_parser_load_buffer(again_parser, once, len) : nullptr;
        if (once && !again)
            abort();
        if (again) {
            char *twice = xml_tree_write_buffer(again, nullptr);
            xml_tree *trimmed = xml_parser_load_buffer(again_parser, twice, strlen(twice));
            char *thrice = trimmed ? xml_tree_write_buffer(trimmed, nullptr) : nullptr;
            if (!thrice || strcmp(twice, thrice) != 0)
                abort();
            free(thrice);
            xml_tree_destroy(trimmed);
            free(twice);
        }
        xml_element *copy = xml_element_copy(xml_tree_root(tree));
        xml_element_delete(copy);
        xml_tree_destroy(again);
        xml_parser_destroy(again_parser);
        free(once);
        xml_tree_destroy(tree);
    } else if (xml_parser_error(parser) == XML_ERROR_NONE) {
        abort();
    }
    xml_parser_destroy(parser);
    return 0;
}
