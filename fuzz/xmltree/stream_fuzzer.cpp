// Stream mode over arbitrary bytes, cut into chunks whose sizes come from the
// input. Cutting must not change the documents handed out nor the outcome:
// the same bytes fed in one piece are the reference.
#include "xmltree.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

struct Result {
    std::vector<std::string> docs;
    int rc = 0;
};

void take(void *context, xml_tree *tree)
{
    Result *r = static_cast<Result *>(context);
    char *text = xml_element_write_buffer(xml_tree_root(tree), nullptr);
    r->docs.emplace_back(text ? text : "");
    free(text);
    xml_tree_destroy(tree);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // First byte: how many chunk sizes follow (1 to 8); then the sizes; then the stream.
    size_t nsizes = (data[0] & 7) + 1;
    if (size < 1 + nsizes)
        return 0;
    const uint8_t *sizes = data + 1;
    const char *stream = reinterpret_cast<const char *>(data + 1 + nsizes);
    size_t len = size - 1 - nsizes;
    const size_t cap = 512;

    Result whole;
    xml_parser *p = xml_parser_create(cap);
    whole.rc = xml_parser_stream_feed(p, stream, len, take, &whole);
    xml_error whole_kind = xml_parser_error(p);
    xml_parser_destroy(p);

    Result cut;
    p = xml_parser_create(cap);
    size_t off = 0;
    for (size_t i = 0; off < len; i++) {
        size_t n = sizes[i % nsizes];  // 0 feeds nothing this round
        if (n > len - off)
            n = len - off;
        cut.rc = xml_parser_stream_feed(p, stream + off, n, take, &cut);
        if (cut.rc != 0)
            break;
        off += n;
        if (i > 4 * len + 16)
            break;  // every size was 0
    }
    if (off < len && cut.rc == 0)
        cut.rc = xml_parser_stream_feed(p, stream + off, len - off, take, &cut);
    xml_error cut_kind = xml_parser_error(p);
    if (cut.rc != 0 && xml_parser_stream_feed(p, "<a/>", 4, take, &cut) != -1)
        abort();  // a failed stream stays failed until reset
    xml_parser_destroy(p);

    if (whole.rc != cut.rc || whole.docs != cut.docs)
        abort();
    if (whole.rc != 0 && whole_kind != cut_kind)
        abort();
    return 0;
}
