// Any bytes as a Filter and a SortCriteria (split at the first line feed),
// the sort applied to a list of objects that the rest of the input names.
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

// The objects of the current input: what the comparisons read of object i
// is in fields[i].
struct fields_of {
    std::string artist;
    uint32_t date = 0;
};
std::vector<contents> heads;
std::vector<fields_of> fields;

const fields_of& of(const contents* c) { return fields[static_cast<size_t>(c - heads.data())]; }

const char* field_str(const contents* c, int32_t field) {
    const fields_of& f = of(c);
    return field == CONTENTS_FIELD_ARTIST && !f.artist.empty() ? f.artist.c_str() : nullptr;
}

uint32_t field_time(const contents* c, int32_t field) {
    return field == CONTENTS_FIELD_DATE ? of(c).date : 0;
}

constexpr const char* TITLES[] = {"a", "b", "c", "d"};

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
    // Objects: three bytes each, a title, an artist and a date, few of
    // each so that ties are common.
    size_t count = std::min<size_t>(objects.size() / 3, 2000);
    heads.assign(count, contents{});
    fields.assign(count, fields_of{});
    std::vector<contents*> order;
    for (size_t i = 0; i < count; ++i) {
        heads[i].title = const_cast<char*>(TITLES[static_cast<uint8_t>(objects[3 * i]) % 4]);
        heads[i].get_field_str = field_str;
        heads[i].get_field_time = field_time;
        if (objects[3 * i + 1] & 1)
            fields[i].artist =
                std::string(1, static_cast<char>('a' + static_cast<uint8_t>(objects[3 * i + 1]) % 3));
        fields[i].date = static_cast<uint8_t>(objects[3 * i + 2]) % 5;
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
