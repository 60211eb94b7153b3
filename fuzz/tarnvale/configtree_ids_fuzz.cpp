// Dotted ids against a small tree: whatever configtree_make accepts, the saved
// tree must parse again and find the made element under the same id.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "configtree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    char separator = (char)data[0];
    std::string id(reinterpret_cast<const char *>(data) + 1, size - 1);
    id = id.c_str();  // up to the first 0 byte, as a C caller would pass it

    xml_tree *tree = xml_tree_create();
    xml_element *root = xml_tree_set_root(tree, "config");
    xml_element_add_text(xml_element_add(root, "ports"), "total", "1");
    configtree_find(root, id.c_str(), separator);
    xml_element *made = configtree_make(root, id.c_str(), separator);
    if (made != nullptr) {
        char *saved = xml_tree_write_buffer(tree, nullptr);
        xml_parser *parser = xml_parser_create(0);
        xml_tree *again = saved ? xml_parser_load_buffer(parser, saved, strlen(saved)) : nullptr;
        if (again == nullptr || configtree_find(xml_tree_root(again), id.c_str(), separator) == nullptr)
            abort();
        // A separator that can stand inside a name makes built ids ambiguous.
        bool name_char = isalnum((unsigned char)separator) || strchr("_-:", separator) != nullptr;
        char buf[8192];
        if (!name_char && configtree_id_of(made, separator, buf, sizeof buf) >= 0 &&
            configtree_find(root, buf, separator) != made)
            abort();
        xml_tree_destroy(again);
        xml_parser_destroy(parser);
        free(saved);
        if (made != root)
            configtree_delete(root, id.c_str(), separator);
    }
    xml_tree_destroy(tree);
    return 0;
}
