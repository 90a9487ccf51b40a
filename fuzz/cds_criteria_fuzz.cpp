// Any bytes as a Filter and a SortCriteria (split at the first line feed),
// the sort applied to a list of objects that the rest of the input names
// (any sortable property).
// The Filter gives only known flags ("*" all of the properties); a criteria text that
// parses sorts the list into an order that its comparison accepts, keeping
// every object exactly once.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "dlna/contents/contents.h"
#include "dlna/contents/contents_xml.h"
#include "dlna/dms/dms_cds_sort.h"

namespace {

// Titles and artists that differ in letter case only, or not at all.
constexpr const char* TITLES[] = {"a", "B", "b", "\xc3\x89t\xc3\xa9"};
constexpr const char* ARTISTS[] = {"x", "X", "\xd0\x81"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::replace(text.begin(), text.end(), '\0', ' ');
    size_t cut = text.find('\n');
    std::string filter = text.substr(0, cut);
    std::string rest = cut == std::string::npos ? "" : text.substr(cut + 1);
    cut = rest.find('\n');
    std::string sort = rest.substr(0, cut);
    std::string objects = cut == std::string::npos ? "" : rest.substr(cut + 1);

    uint32_t flags = 0;
    contents_xml_filter_check(filter.c_str(), &flags);
    if (flags & ~(CONTENTS_XML_ALL | CONTENTS_XML_ALLIP)) __builtin_trap();
    if (filter.find('*') != std::string::npos && flags != CONTENTS_XML_ALL) __builtin_trap();
    contents_xml_sort_check(sort.c_str());

    dms_cds_sortcriteria* chain = dms_cds_sortcriteria_parse(sort.c_str());
    if (!chain) return 0;
    // Objects: three bytes each, a title, an artist, a date and a size,
    // few of each so that ties are common; some are containers, which have
    // neither date nor size.
    size_t count = std::min<size_t>(objects.size() / 3, 2000);
    std::vector<contents> heads(count, contents{});
    std::vector<contents*> order;
    for (size_t i = 0; i < count; ++i) {
        auto byte = [&](size_t k) { return static_cast<uint8_t>(objects[3 * i + k]); };
        heads[i].kind = byte(0) & 0x80 ? CONTENTS_KIND_CONTAINER : CONTENTS_KIND_AUDIO;
        heads[i].title = const_cast<char*>(TITLES[byte(0) % 4]);
        if (byte(1) & 1) heads[i].artist = const_cast<char*>(ARTISTS[byte(1) / 2 % 3]);
        heads[i].date = byte(2) % 5;
        heads[i].size = dlna_uint64{0, byte(2) / 5u % 3};
        order.push_back(&heads[i]);
    }
    std::vector<contents*> before = order;
    // An empty list is never sorted: the callers skip it.
    if (!order.empty()) dms_cds_qsort_contents(order.data(), static_cast<int32_t>(order.size()), chain);
    for (size_t i = 1; i < order.size(); ++i)
        if (dms_cds_compare_content(order[i - 1], order[i], chain) > 0) __builtin_trap();
    std::sort(before.begin(), before.end());
    std::vector<contents*> after = order;
    std::sort(after.begin(), after.end());
    if (before != after) __builtin_trap();
    dms_cds_sortcriteria_free(chain);
    return 0;
}
