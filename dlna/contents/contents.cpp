#include "dlna/contents/contents.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dlna/base/dlna_ctype.h"
#include "dlna/contents/contents_cache.h"
#include "dlna/contents/contents_confine.h"
#include "dlna/contents/contents_fragments.h"
#include "dlna/contents/contents_item.h"
#include "dlna/contents/contents_lock.h"
#include "dlna/contents/contents_picture.h"
#include "dlna/contents/contents_probe.h"
#include "dlna/contents/contents_property.h"
#include "dlna/contents/contents_scan.h"
#include "dlna/contents/contents_text.h"
#include "dlna/contents/contents_upload.h"
#include "dlna/device/upnp_interface.h"
#include "dlna/media/info_mpeg2.h"
#include "dlna/media/subtitle.h"
#include "peer/file_peer.h"
#include "peer/log_peer.h"
#include "peer/memory_peer.h"

namespace {

// The slots of a vector of objects by a text that the objects hold
// themselves (a child's title or path), so that the index keeps no copy of
// it: open addressing over the texts' hashes, one entry per distinct text
// holding its lowest slot ("the first child with this title"); the further
// slots of a text, which few texts have, in a sorted side list. About 16
// bytes per indexed object.
class slot_index {
public:
    slot_index(const vector* const* slots, char* contents::*field) : slots_(slots), field_(field) {}

    // false, the index as it was, when memory ran short.
    bool add(const char* key, int32_t slot) noexcept {
        if (!key) return true;
        try {
            if ((used_ + 1) * 4 > table_.size() * 3) rehash((used_ + 1) * 2);
            uint32_t h = hash(key);
            for (size_t i = h & mask();; i = (i + 1) & mask()) {
                entry& e = table_[i];
                if (e.first == EMPTY) {
                    e = entry{h, slot, -1};
                    ++used_;
                    return true;
                }
                if (e.hash != h || !same(e.first, key)) continue;
                if (slot == e.first) return true;
                if (e.more < 0) e.more = more_list();
                std::vector<int32_t>& rest = more_[static_cast<size_t>(e.more)];
                auto at = std::lower_bound(rest.begin(), rest.end(), std::max(slot, e.first));
                if (at == rest.end() || *at != std::max(slot, e.first))
                    rest.insert(at, std::max(slot, e.first));
                e.first = std::min(slot, e.first);
                return true;
            }
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    // The object at slot may be gone from the vector already: the entry is
    // found by the hash and the slot alone.
    void remove(const char* key, int32_t slot) noexcept {
        if (!key || table_.empty()) return;
        uint32_t h = hash(key);
        for (size_t i = h & mask(); table_[i].first != EMPTY; i = (i + 1) & mask()) {
            entry& e = table_[i];
            if (e.hash != h) continue;
            std::vector<int32_t>* rest = e.more >= 0 ? &more_[static_cast<size_t>(e.more)] : nullptr;
            if (e.first != slot) {
                if (!rest) continue;
                auto at = std::lower_bound(rest->begin(), rest->end(), slot);
                if (at == rest->end() || *at != slot) continue;
                rest->erase(at);
            } else if (rest && !rest->empty()) {
                e.first = rest->front();
                rest->erase(rest->begin());
            } else {
                if (rest) free_more_.push_back(e.more);
                erase_at(i);
                return;
            }
            if (rest->empty()) {
                free_more_.push_back(e.more);
                e.more = -1;
            }
            return;
        }
    }

    int32_t first(const char* key) const {
        if (!key || table_.empty()) return -1;
        uint32_t h = hash(key);
        for (size_t i = h & mask(); table_[i].first != EMPTY; i = (i + 1) & mask()) {
            const entry& e = table_[i];
            if (e.hash == h && same(e.first, key)) return e.first;
        }
        return -1;
    }

    // The lowest slot of key whose object passes the test, or -1.
    template <typename Test>
    int32_t first_where(const char* key, Test test) const {
        if (!key || table_.empty()) return -1;
        uint32_t h = hash(key);
        for (size_t i = h & mask(); table_[i].first != EMPTY; i = (i + 1) & mask()) {
            const entry& e = table_[i];
            if (e.hash != h || !same(e.first, key)) continue;
            if (test(object(e.first))) return e.first;
            if (e.more >= 0)
                for (int32_t slot : more_[static_cast<size_t>(e.more)])
                    if (test(object(slot))) return slot;
            return -1;
        }
        return -1;
    }

private:
    static constexpr int32_t EMPTY = -1;
    struct entry {
        uint32_t hash;
        int32_t first;  // the lowest slot, or EMPTY
        int32_t more;   // the list of the further slots in more_, or -1
    };

    static uint32_t hash(const char* key) { return contents_probe_hash(key); }
    size_t mask() const { return table_.size() - 1; }
    const contents* object(int32_t slot) const {
        return static_cast<const contents*>(vector_lookup_index(*slots_, slot));
    }
    bool same(int32_t slot, const char* key) const {
        const contents* o = object(slot);
        const char* text = o ? o->*field_ : nullptr;
        return text && (text == key || strcmp(text, key) == 0);
    }
    int32_t more_list() {
        if (!free_more_.empty()) {
            int32_t n = free_more_.back();
            free_more_.pop_back();
            more_[static_cast<size_t>(n)].clear();
            return n;
        }
        more_.emplace_back();
        return static_cast<int32_t>(more_.size() - 1);
    }
    void erase_at(size_t i) {
        contents_probe_erase(
            table_, i, entry{0, EMPTY, -1}, [](const entry& e) { return e.first == EMPTY; },
            [](const entry& e) { return e.hash; });
        --used_;
    }
    // Room for n entries.
    void rehash(size_t n) {
        size_t size = 16;
        while (size < n) size *= 2;
        std::vector<entry> old(size, entry{0, EMPTY, -1});
        old.swap(table_);
        for (const entry& e : old) {
            if (e.first < 0) continue;
            size_t i = e.hash & mask();
            while (table_[i].first != EMPTY) i = (i + 1) & mask();
            table_[i] = e;
        }
    }

    const vector* const* slots_;  // the owner's vector of objects, read through its field
    char* contents::*field_;
    std::vector<entry> table_;
    std::vector<std::vector<int32_t>> more_;
    std::vector<int32_t> free_more_;
    size_t used_ = 0;  // entries that hold slots
};

}  // namespace

// Whether AddressSanitizer watches this build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool WATCHED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool WATCHED = true;
#else
constexpr bool WATCHED = false;
#endif
#else
constexpr bool WATCHED = false;
#endif

// Objects of one size carved from blocks of many: a tree of a hundred
// thousand files is a few hundred blocks to free, and a freed object is the
// next one handed out. For AddressSanitizer everything but the objects
// handed out is poisoned, and each object of a shorter kind (a reference)
// sits in a whole object's room whose rest is poisoned: reading a field a
// reference does not have is caught.
class object_slab {
public:
    explicit object_slab(size_t used) : used_(used), size_(round(WATCHED ? sizeof(contents) : used)) {}
    ~object_slab() {
        for (void* b : blocks_) {
            ASAN_UNPOISON_MEMORY_REGION(b, size_ * PER_BLOCK);
            xfree(MEM_CONTENTS, b);
        }
    }
    object_slab(const object_slab&) = delete;
    object_slab& operator=(const object_slab&) = delete;

    void* alloc() {
        void* p = free_;
        if (p) {
            ASAN_UNPOISON_MEMORY_REGION(p, used_);
            free_ = *static_cast<void**>(p);
        } else {
            if (left_ == 0 && !grow()) return nullptr;
            p = next_;
            next_ += size_;
            --left_;
            ASAN_UNPOISON_MEMORY_REGION(p, used_);
        }
        std::memset(p, 0, used_);
        return p;
    }
    void release(void* p) {
        *static_cast<void**>(p) = free_;
        free_ = p;
        ASAN_POISON_MEMORY_REGION(p, size_);
    }

private:
    static constexpr size_t PER_BLOCK = 512;
    static size_t round(size_t n) {
        return (n + alignof(contents) - 1) / alignof(contents) * alignof(contents);
    }
    bool grow() {
        try {
            blocks_.reserve(blocks_.size() + 1);
        } catch (const std::bad_alloc&) {
            return false;
        }
        void* b = xmalloc(MEM_CONTENTS, static_cast<uint32_t>(size_ * PER_BLOCK), __LINE__, __FILE__);
        if (!b) return false;
        ASAN_POISON_MEMORY_REGION(b, size_ * PER_BLOCK);
        blocks_.push_back(b);
        next_ = static_cast<char*>(b);
        left_ = PER_BLOCK;
        return true;
    }

    size_t used_;  // bytes of an object
    size_t size_;  // bytes of its room
    std::vector<void*> blocks_;
    char* next_ = nullptr;
    size_t left_ = 0;
    void* free_ = nullptr;
};

struct contents_slabs {
    object_slab references{CONTENTS_REFERENCE_SIZE};
    object_slab objects{sizeof(contents)};
};

namespace {

// Versions of child lists, unique in the process: a number once handed out
// names one state of one container's children and no other.
std::atomic<uint64_t> last_version{0};

// Numbers start at 1, which leaves 0 for objects without a child list. Relaxed order is enough,
// since only the uniqueness of the number matters.
uint64_t next_version() { return last_version.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace

// The positions of a container's children: a Fenwick tree over the occupied
// slots (the k-th child in O(log n)), the empty slots below the top, the
// slots by path and by title, and the version of the list.
struct contents_children {
    explicit contents_children(contents* container)
        : by_path(&container->children, &contents::fullpath),
          by_title(&container->children, &contents::title) {}
    std::vector<int32_t> tree;  // 1-based Fenwick sums of occupancy, size a power of two + 1
    std::set<int32_t> empty;
    slot_index by_path;
    slot_index by_title;
    uint64_t version = next_version();  // renewed by every change of the children or their titles

    // Room for slot; the tree is rebuilt in linear time from the occupied
    // slots of the child vector, and the doubling keeps this amortised.
    void grow(int32_t slot, const vector* slots) {
        // Slot n lives in node n + 1. With 16 nodes slot 15 still fits, while slot 16 doubles the
        // tree to 32.
        size_t need = static_cast<size_t>(slot) + 1;
        if (tree.size() > need) return;
        size_t n = tree.empty() ? 16 : tree.size() - 1;
        while (n < need) n *= 2;
        // The new slot is still null in the vector at this point, so the rebuild leaves it out and
        // the caller counts it once with add.
        tree.assign(n + 1, 0);
        for (int32_t i = 0; i < slots->count; ++i)
            if (slots->items[i]) tree[static_cast<size_t>(i) + 1] = 1;
        // Each node passes its finished sum to the next node that covers it; i & (~i + 1) is the
        // lowest set bit, so node 6 adds to node 8.
        for (size_t i = 1; i <= n; ++i) {
            size_t up = i + (i & (~i + 1));
            if (up <= n) tree[up] += tree[i];
        }
    }
    int32_t prefix(int32_t slot) const {  // occupied slots in [0, slot]
        int32_t sum = 0;
        // Clearing the lowest bit walks over disjoint ranges: slot 6 sums nodes 7, 6 and 4.
        for (size_t i = static_cast<size_t>(slot) + 1; i > 0; i -= i & (~i + 1)) sum += tree[i];
        return sum;
    }
    void add(int32_t slot, int32_t delta) {
        // Adding the lowest bit visits the nodes whose range covers the slot: slot 4 changes nodes
        // 5, 6, 8, 16 and so on.
        for (size_t i = static_cast<size_t>(slot) + 1; i < tree.size(); i += i & (~i + 1)) tree[i] += delta;
    }
    // The slot of the position-th occupied slot (0-based), or -1.
    int32_t select(uint32_t position) const {
        if (tree.size() < 2) return -1;
        size_t n = tree.size() - 1;
        size_t pos = 0;
        int64_t rest = static_cast<int64_t>(position) + 1;
        // Finds the largest prefix that holds fewer than position + 1 children; the slot after it
        // is the answer. With slots 0, 2 and 3 occupied and position 1, nodes 16, 8 and 4 hold 3
        // and are refused, node 2 holds 1 and is taken, node 3 is refused, and slot 2 results.
        for (size_t step = n; step > 0; step >>= 1) {
            if (pos + step <= n && tree[pos + step] < rest) {
                pos += step;
                rest -= tree[pos];
            }
        }
        // When the position is at or past the number of children, the descent takes the top node
        // and ends at n, which is no slot.
        return pos < n ? static_cast<int32_t>(pos) : -1;
    }
};

namespace {

// A new version of the container's children, and one more change of its
// manager's tree.
void renew(contents* container) {
    container->child_index->version = next_version();
    if (container->manager) ++container->manager->changes;
}

}  // namespace

// Beside the identifier table: its empty slots below the top, and the slots
// of the objects by path.
struct contents_id_index {
    explicit contents_id_index(contents_manager* m) : by_path(&m->ids, &contents::fullpath) {}
    std::set<int32_t> empty;
    slot_index by_path;
};

namespace {

constexpr const char* CONTAINER_CLASS = "object.container";

// Null stands both for no text given and for no memory, so callers that must tell them apart test
// the source as well as the copy.
char* dup(const char* text) { return text ? xstrdup(MEM_CONTENTS, text, __LINE__, __FILE__) : nullptr; }

// A shared text of the manager's pool.
char* hold(contents_manager* m, const char* text) { return contents_text_hold(m->texts, text); }
void release(contents_manager* m, char*& text) {
    if (text) contents_text_release(m->texts, text);
    text = nullptr;
}

// Clears the caller's pointer too, so a second call on the same field does nothing.
void free_str(char*& text) {
    if (text) xfree(MEM_CONTENTS, text);
    text = nullptr;
}

// Slots of v from its old top to below its new top are empty; those at or
// above the new top are not slots any more.
void sync_empty_top(std::set<int32_t>& empty, int32_t old_count, int32_t new_count) {
    // Growing from a count of 3 to 7 makes slots 3, 4 and 5 empty, slot 6 being the new top. When
    // the count shrinks the loop does nothing and the erase drops what lies above.
    for (int32_t i = old_count; i < new_count - 1; ++i) empty.insert(i);
    empty.erase(empty.lower_bound(new_count), empty.end());
}

// Whether the object has a child table: containers (a reference, which has
// none of the fields, never).
bool has_children(const contents* o) { return !(o->kind & CONTENTS_KIND_REFERENCE) && o->child_index; }

// The test for an empty id is needed because contents_id_isdigit accepts an empty text. An id with
// a variant part, such as 12-3, is not numeric.
bool is_numeric_id(const char* id) { return id && id[0] && contents_id_isdigit(id); }

// Sets an identifier given as text: a number is kept as one, another text
// in the pool. False when memory ran short.
bool set_id(contents_manager* m, contents* o, const char* id) {
    o->id_number = -1;
    if (!id) return true;
    if (is_numeric_id(id) && strlen(id) < 10) {
        o->id_number = atoi(id);
        return true;
    }
    o->id_text = hold(m, id);
    return o->id_text != nullptr;
}

uint32_t item_field_time(const contents* object, int32_t field) {
    if (field != CONTENTS_FIELD_DATE) return 0;
    return object->kind & (CONTENTS_KIND_IMAGE | CONTENTS_KIND_AUDIO | CONTENTS_KIND_VIDEO) ? object->date
                                                                                            : 0;
}

const char* item_field_str(const contents* object, int32_t field) {
    if (field != CONTENTS_FIELD_ARTIST) return nullptr;
    return object->kind & (CONTENTS_KIND_AUDIO | CONTENTS_KIND_VIDEO) ? object->artist : nullptr;
}

// Marks an object made under the upload folder.
bool under_upload(const contents_manager* m, const char* path) {
    if (!path || !m->upload_dir) return false;
    size_t n = strlen(m->upload_dir);
    // The match must end at a path separator or at the end: with the folder /media/up, /media/up/a
    // belongs to it and /media/upper does not.
    return strncmp(path, m->upload_dir, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

void base_free(contents* object);

void strings_free(contents* o) {
    contents_manager* m = o->manager;
    for (char** text : {&o->restricted, &o->fullpath, &o->title, &o->upnp_class}) release(m, *text);
    // A reference has no more fields.
    if (o->kind & CONTENTS_KIND_REFERENCE) return;
    release(m, o->id_text);
    release(m, o->pinfo.copy);
    o->pinfo = media_pinfo{};
    for (char** text : {&o->dlna_managed, &o->creator, &o->album, &o->art_source, &o->duration_text,
                        &o->track_text, &o->artist, &o->album_artist, &o->genre})
        release(m, *text);
    free_str(o->album_art);
    free_str(o->mime);
}

void base_free(contents* object) {
    contents_manager* m = object->manager;
    // Only an upload's item has its timer; taking the loop's lock for every
    // other object would turn the rescans' order of locks around.
    if (m && m->loop && !(object->kind & CONTENTS_KIND_REFERENCE) && object->auto_delete_timer.pending())
        object->auto_delete_timer.cancel(m->loop);
    if (!object->variant_no) {
        if (object->id_number >= 0) {
            if (!(object->kind & CONTENTS_KIND_REFERENCE))
                while (object->refs_head) contents_free(object->refs_head);
            int32_t n = object->id_number;
            if (m && vector_lookup_index(m->ids, n) == object) contents_id_unset(m, n);
        } else if (m && (object->kind & CONTENTS_KIND_CONTAINER) && object->id_text) {
            for (contents* c = m->named.head; c; c = c->next)
                if (c == object) {
                    m->named.remove(object);
                    break;
                }
        }
        if (object->parent) contents_child_delete(object);
    }
    if (m && (object->kind & CONTENTS_KIND_CONTAINER)) ++m->epoch;
    bool reference = object->kind & CONTENTS_KIND_REFERENCE;
    if (!reference && object->children) vector_free(object->children);
    if (!reference) delete object->child_index;
    strings_free(object);
    object_slab& slab = reference ? m->slabs->references : m->slabs->objects;
    slab.release(object);
}

contents* object_alloc(contents_manager* m, int32_t reference = 0) {
    contents* o = contents_object_alloc(m, reference);
    if (!o) return nullptr;
    o->get_field_time = item_field_time;
    o->get_field_str = item_field_str;
    return o;
}

int32_t container_register(contents_manager* m, contents* parent, contents* c) {
    int32_t n = contents_id_get(m);
    if (n < 0) return 0;
    c->id_number = n;
    if (!contents_id_set(m, n, c)) return 0;
    if (!contents_child_add(parent, c)) {
        contents_id_unset(m, n);
        return 0;
    }
    return 1;
}

}  // namespace

contents* contents_object_alloc(contents_manager* m, int32_t reference) {
    DLNA_REQUIRE(m && m->slabs);
    auto* o = static_cast<contents*>(reference ? m->slabs->references.alloc() : m->slabs->objects.alloc());
    if (!o) return nullptr;
    o->manager = m;
    o->alloc_tag = MEM_CONTENTS;
    o->id_number = -1;
    o->slot = -1;
    return o;
}

contents_id_text contents_id_of(const contents* o) {
    DLNA_REQUIRE(o);
    contents_id_text t{o->kind & CONTENTS_KIND_REFERENCE ? nullptr : o->id_text, {}};
    if (t.fixed || o->id_number < 0) return t;
    // Written by hand: every answer writes several per object.
    char* p = t.digits;
    auto put = [&p](uint32_t v) {
        char rev[10];
        int n = 0;
        do rev[n++] = static_cast<char>('0' + v % 10);
        while ((v /= 10) != 0);
        while (n) *p++ = rev[--n];
    };
    put(static_cast<uint32_t>(o->id_number));
    if (o->variant_no) {
        *p++ = '-';
        put(o->variant_no);
    }
    *p = '\0';
    return t;
}

contents_manager* contents_manager_alloc(upnp_if_manager* owner, const char* config_path, uint16_t port,
                                         void* cds) {
    return contents_manager_alloc_with(owner, config_path, port, cds, nullptr);
}

namespace {

bool init_top(contents_manager* m) {
    // Runs while the table is still empty, so the root takes number 0; contents_lookup_by_name
    // refuses that number.
    m->root = contents_container_alloc(m, CONTENTS_ID_ROOT, "0", CONTAINER_CLASS, nullptr);
    if (!m->root) return false;
    int32_t n = contents_id_get(m);
    return n >= 0 && contents_id_set(m, n, m->root);
}

bool init_user(contents_manager* m) {
    m->user_files = contents_container_add(m, m->root, "User Files", m->config_path);
    if (!m->user_files) return false;
    dlna_file_stat st{};
    if (!m->upload_dir || dlnaFileSystemStatPeer(m->upload_dir, &st) != 0) return true;
    m->upload_files = contents_container_add(m, m->user_files, "Upload Files", m->upload_dir);
    if (m->upload_files && contents_uploads_open(m) && contents_id_reservation_uploaded(m, m->upload_dir))
        return true;
    contents_uploads_free(m);
    if (m->upload_files) contents_free(m->upload_files);
    contents_free(m->user_files);
    m->upload_files = m->user_files = nullptr;
    return false;
}

// Makes a group: the first entry goes under parent and becomes the container of the others. Either
// the whole group is made or the pointers are null again.
bool init_named(contents_manager* m, contents* parent, contents** slots[], const char* const ids[],
                const char* const titles[], int count) {
    for (int i = 0; i < count; ++i) {
        *slots[i] = contents_container_init(m, i == 0 ? parent : *slots[0], ids[i], titles[i]);
        if (*slots[i]) continue;
        if (i > 0 && *slots[0]) contents_free(*slots[0]);  // takes the children made so far
        for (int j = 0; j < count; ++j) *slots[j] = nullptr;
        return false;
    }
    return true;
}

}  // namespace

contents_manager* contents_manager_alloc_with(upnp_if_manager* owner, const char* config_path, uint16_t port,
                                              void* cds, const contents_settings* settings) {
    auto* m =
        static_cast<contents_manager*>(xcalloc(MEM_CONTENTS, sizeof(contents_manager), __LINE__, __FILE__));
    if (!m) return nullptr;
    new (&m->published) dlist<contents_folder>();
    new (&m->named) dlist<contents>();
    m->owner = owner;
    m->loop = owner ? owner->progress : nullptr;
    m->config_path = config_path;
    m->port = port;
    m->cds = cds;
    m->if_index = -1;
    m->reservation_marker = m;
    contents_settings s = settings ? *settings : contents_settings{};
    const char* upload_dir = s.upload_dir ? s.upload_dir : CONTENTS_DEFAULT_UPLOAD_DIR;
    m->upload_dir = upload_dir[0] ? dup(upload_dir) : nullptr;
    m->upload_max = s.upload_max;
    m->repair_path = dup(s.repair_path ? s.repair_path : CONTENTS_DEFAULT_REPAIR_PATH);
    m->upload_timeout = s.upload_timeout ? s.upload_timeout : CONTENTS_DEFAULT_UPLOAD_TIMEOUT;
    m->follow_outside_links = s.follow_outside_links;
    m->ids = vector_init(1);
    m->id_index = m->ids ? new (std::nothrow) contents_id_index(m) : nullptr;
    m->media = media_manager_alloc();
    m->counters = new (std::nothrow) contents_scan_counters;
    m->tree_lock = new (std::nothrow) contents_lock;
    m->texts = contents_texts_alloc();
    m->slabs = new (std::nothrow) contents_slabs;
    bool ok = m->counters && m->tree_lock && m->texts && m->slabs && (m->upload_dir || !upload_dir[0]) &&
              m->repair_path && m->ids && m->id_index && m->media &&
              media_manager_set_tag_charset(m->media, s.tag_charset) &&
              media_manager_register_all(m->media) && media_manager_prepare_source_pinfo(m->media);
    ok = ok && init_top(m) && init_user(m);
    contents* photos = nullptr;
    contents** photo_slots[] = {&photos, &m->photo_all, &m->photo_album, &m->photo_date};
    const char* photo_ids[] = {CONTENTS_ID_PICTURES, CONTENTS_ID_ALL_PICTURES, CONTENTS_ID_PICTURES_ALBUM,
                               CONTENTS_ID_PICTURES_DATE};
    const char* photo_titles[] = {"Photos", "All Photos", "Album", "By Date"};
    ok = ok && init_named(m, m->root, photo_slots, photo_ids, photo_titles, 4);
    contents* music = nullptr;
    contents** music_slots[] = {&music,          &m->music_all,   &m->music_artist,
                                &m->music_genre, &m->music_album, &m->music_playlist};
    const char* music_ids[] = {CONTENTS_ID_MUSIC,       CONTENTS_ID_ALL_MUSIC,   CONTENTS_ID_MUSIC_ARTIST,
                               CONTENTS_ID_MUSIC_GENRE, CONTENTS_ID_MUSIC_ALBUM, CONTENTS_ID_MUSIC_PLAYLIST};
    const char* music_titles[] = {"Music", "All Music", "Artist", "Genre", "Album", "Playlist"};
    ok = ok && init_named(m, m->root, music_slots, music_ids, music_titles, 6);
    contents* video = nullptr;
    contents** video_slots[] = {&video, &m->video_all, &m->video_folders, &m->video_live};
    const char* video_ids[] = {CONTENTS_ID_VIDEO, CONTENTS_ID_ALL_VIDEO, CONTENTS_ID_VIDEO_FOLDERS,
                               CONTENTS_ID_VIDEO_LIVE};
    const char* video_titles[] = {"Video", "All Video", "Folders", "Live"};
    ok = ok && init_named(m, m->root, video_slots, video_ids, video_titles, 4);
    if (!ok) {
        contents_manager_free(m);
        return nullptr;
    }
    m->fragments = contents_fragments_alloc(CONTENTS_FRAGMENTS_BYTES);
    // Without its cache the manager still works: it reads every file.
    if (s.cache_path) m->cache = contents_cache_open(s.cache_path, s.tag_charset);
    contents_roots_refresh(m);
    return m;
}

namespace {
void free_tree(contents_manager* m);
}  // namespace

void contents_manager_free(contents_manager* m) {
    if (!m) return;
    contents_scan_stop(m);
    contents_pictures_free(m);
    contents_cache_close(m->cache);
    m->cache = nullptr;
    contents_roots_free(m);
    free_tree(m);
    contents_fragments_free(m->fragments);
    delete m->slabs;
    delete m->tree_lock;
    contents_texts_free(m->texts);
    while (contents_folder* f = m->published.pop_front()) {
        free_str(f->path);
        xfree(MEM_CONTENTS, f);
    }
    if (m->media) media_manager_free(m->media);
    contents_uploads_free(m);
    free_str(m->upload_dir);
    free_str(m->repair_path);
    delete m->counters;
    xfree(MEM_CONTENTS, m);
}

namespace {

// Every object at the manager's end, each left as it is: nothing is taken
// out of its parent, its target's references or the indexes, which all go
// with it; the objects go with their blocks and the shared texts with their
// pool, and only what an object owns alone is freed here. The tree below the root
// and below every object of the identifier table that has no parent (the
// live item, objects not attached). False, nothing freed, when the list of
// them could not be made.
bool free_all(contents_manager* m) {
    std::vector<contents*> all;
    try {
        if (m->root) all.push_back(m->root);
        for (int32_t i = 0; m->ids && i < m->ids->count; ++i) {
            auto* o = static_cast<contents*>(vector_lookup_index(m->ids, i));
            if (o && o != m->reservation_marker && o != m->root && !o->parent) all.push_back(o);
        }
        for (size_t at = 0; at < all.size(); ++at) {
            const vector* children = all[at]->kind & CONTENTS_KIND_REFERENCE ? nullptr : all[at]->children;
            for (int32_t i = 0; children && i < children->count; ++i)
                if (void* child = children->items[i]) all.push_back(static_cast<contents*>(child));
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (contents* o : all) {
        if (o->kind & CONTENTS_KIND_REFERENCE) continue;
        if (m->loop && o->auto_delete_timer.pending()) o->auto_delete_timer.cancel(m->loop);
        if (o->variants) contents_variants_free(o);
        if (o->children) vector_free(o->children);
        delete o->child_index;
        free_str(o->album_art);
        free_str(o->mime);
    }
    m->named = dlist<contents>();
    return true;
}

// Under the tree's lock, when it could be made.
void free_tree(contents_manager* m) {
    if (m->tree_lock) m->tree_lock->lock();
    if (free_all(m)) {
        m->root = nullptr;
        if (m->ids) vector_free(m->ids);
        m->ids = nullptr;
    }
    if (m->root) contents_free(m->root);
    m->root = m->user_files = m->upload_files = nullptr;
    // Objects outside the tree (the live item, objects not attached yet).
    if (m->ids) {
        for (int32_t i = m->ids->count - 1; i >= 0; --i) {
            void* o = vector_lookup_index(m->ids, i);
            if (o && o != m->reservation_marker) contents_free(static_cast<contents*>(o));
        }
        vector_free(m->ids);
    }
    delete m->id_index;
    m->id_index = nullptr;
    if (m->tree_lock) m->tree_lock->unlock();
}

}  // namespace

// Only records the folder; nothing is read from disk here. The same path given twice is recorded
// twice.
int32_t contents_manager_publish(contents_manager* m, const char* path) {
    DLNA_REQUIRE(m && path);
    auto* f =
        static_cast<contents_folder*>(xcalloc(MEM_CONTENTS, sizeof(contents_folder), __LINE__, __FILE__));
    if (!f) return 0;
    f->path = dup(path);
    if (!f->path) {
        xfree(MEM_CONTENTS, f);
        return 0;
    }
    // "/media/music/" names the same folder as "/media/music"; the root stays.
    for (size_t n = strlen(f->path); n > 1 && f->path[n - 1] == '/'; --n) f->path[n - 1] = '\0';
    m->published.append(f);
    return 1;
}

contents* contents_container_alloc(contents_manager* m, const char* id, const char* title,
                                   const char* upnp_class, const char* path) {
    DLNA_REQUIRE(m);
    contents* c = object_alloc(m);
    if (!c) return nullptr;
    c->kind = CONTENTS_KIND_CONTAINER;
    c->ctype = CTYPE_CONTAINER;
    c->match = contents_match;
    bool upload = under_upload(m, path);
    c->title = hold(m, title);
    c->upnp_class = hold(m, upnp_class);
    c->fullpath = hold(m, path);
    c->restricted = hold(m, upload ? "0" : "1");
    if (upload) {
        c->dlna_managed = hold(m, "00000003");
        c->write_flags =
            CONTENTS_CREATE_IMAGE | CONTENTS_CREATE_VIDEO | CONTENTS_CREATE_AUDIO | CONTENTS_CREATE_CONTAINER;
    }
    c->children = vector_init(8);
    c->child_index = c->children ? new (std::nothrow) contents_children(c) : nullptr;
    if (!set_id(m, c, id) || (title && !c->title) || (upnp_class && !c->upnp_class) ||
        (path && !c->fullpath) || !c->restricted || (upload && !c->dlna_managed) || !c->children ||
        !c->child_index) {
        base_free(c);
        return nullptr;
    }
    return c;
}

// Makes a container with a fixed name instead of a number. It is found through the named list,
// which contents_lookup_by_id searches, and not through the identifier table.
contents* contents_container_init(contents_manager* m, contents* parent, const char* id, const char* title) {
    DLNA_REQUIRE(m && parent && id && title);
    contents* c = contents_container_alloc(m, id, title, CONTAINER_CLASS, nullptr);
    if (!c) return nullptr;
    if (!contents_child_add(parent, c)) {
        base_free(c);
        return nullptr;
    }
    m->named.append(c);
    return c;
}

contents* contents_container_add(contents_manager* m, contents* parent, const char* title, const char* path) {
    DLNA_REQUIRE(m && parent && title);
    // Only a container: a track beside a folder may bear the folder's name.
    int32_t slot = parent->child_index->by_title.first_where(
        title, [](const contents* o) { return o && (o->kind & CONTENTS_KIND_CONTAINER); });
    if (slot >= 0) return static_cast<contents*>(vector_lookup_index(parent->children, slot));
    if (path)
        if (contents* c = contents_child_lookup_fullpath(parent, path)) return c;
    contents* c = contents_container_alloc(m, nullptr, title, CONTAINER_CLASS, path);
    if (!c) return nullptr;
    if (!container_register(m, parent, c)) {
        base_free(c);
        return nullptr;
    }
    return c;
}

contents* contents_reference_add(contents_manager* m, contents* container, contents* target) {
    return contents_reference_add_titled(m, container, target, nullptr);
}

contents* contents_reference_add_titled(contents_manager* m, contents* container, contents* target,
                                        const char* title) {
    DLNA_REQUIRE(m && container && target);
    if (target->fullpath && contents_child_lookup_fullpath(container, target->fullpath)) return nullptr;
    contents* r = object_alloc(m, 1);
    if (!r) return nullptr;
    r->kind = CONTENTS_KIND_REFERENCE;
    r->ctype = CTYPE_REFERENCE;
    r->match = contents_reference_match;
    r->target = target;
    // The reference holds its target's texts, no copies of its own; its
    // title is the one given instead, when there is one.
    const char* shown = title && *title ? title : target->title;
    r->title = hold(m, shown);
    r->upnp_class = hold(m, target->upnp_class);
    r->restricted = hold(m, "1");
    if ((shown && !r->title) || (target->upnp_class && !r->upnp_class) || !r->restricted ||
        !container_register(m, container, r)) {
        base_free(r);
        return nullptr;
    }
    r->prev = target->refs_tail;
    r->next = nullptr;
    if (target->refs_tail)
        target->refs_tail->next = r;
    else
        target->refs_head = r;
    target->refs_tail = r;
    ++target->refs_count;
    return r;
}

contents* contents_item_add(contents_manager* m, contents* container, contents* item) {
    DLNA_REQUIRE(m && container && item);
    if (contents_child_is_added(container, item)) return item;
    if (!contents_child_add(container, item)) return item;
    if (item->id_number >= 0 && !item->variant_no) contents_id_set(m, item->id_number, item);
    return item;
}

int32_t contents_child_add(contents* container, contents* object) {
    DLNA_REQUIRE(container && object && has_children(container));
    contents_children& ix = *container->child_index;
    int32_t old_count = container->children->count;
    int32_t slot = ix.empty.empty() ? old_count : *ix.empty.begin();
    try {
        ix.grow(slot, container->children);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (!ix.by_path.add(object->fullpath, slot)) return 0;
    if (!ix.by_title.add(object->title, slot) || vector_set_index(container->children, slot, object) < 0) {
        ix.by_path.remove(object->fullpath, slot);
        ix.by_title.remove(object->title, slot);
        return 0;
    }
    ix.empty.erase(slot);
    ix.add(slot, 1);
    renew(container);
    object->parent = container;
    object->slot = slot;
    return 1;
}

void contents_child_delete(contents* object) {
    DLNA_REQUIRE(object);
    contents* c = object->parent;
    if (!c || object->slot < 0) return;
    contents_children& ix = *c->child_index;
    int32_t slot = object->slot;
    if (vector_lookup_index(c->children, slot) == object) {
        int32_t old_count = c->children->count;
        vector_unset(c->children, slot);
        ix.add(slot, -1);
        ix.by_path.remove(object->fullpath, slot);
        ix.by_title.remove(object->title, slot);
        ix.empty.insert(slot);
        sync_empty_top(ix.empty, old_count, c->children->count);
        renew(c);
    }
    object->parent = nullptr;
    object->slot = -1;
}

contents* contents_child_lookup_title(const contents* container, const char* title) {
    DLNA_REQUIRE(container && title);
    if (!has_children(container)) return nullptr;
    int32_t slot = container->child_index->by_title.first(title);
    return slot < 0 ? nullptr : static_cast<contents*>(vector_lookup_index(container->children, slot));
}

contents* contents_child_lookup_fullpath(const contents* container, const char* path) {
    DLNA_REQUIRE(container && path);
    if (!has_children(container)) return nullptr;
    int32_t slot = container->child_index->by_path.first(path);
    return slot < 0 ? nullptr : static_cast<contents*>(vector_lookup_index(container->children, slot));
}

// Compares by path, not by identity: another object for the same file counts as added, and an
// object without a path does not.
int32_t contents_child_is_added(const contents* container, const contents* object) {
    DLNA_REQUIRE(container && object);
    return object->fullpath && contents_child_lookup_fullpath(container, object->fullpath) ? 1 : 0;
}

uint64_t contents_child_version(const contents* container) {
    DLNA_REQUIRE(container);
    return has_children(container) ? container->child_index->version : 0;
}

void contents_child_touch(contents* container) {
    DLNA_REQUIRE(container);
    if (has_children(container)) renew(container);
}

uint32_t contents_child_count(const contents* container) {
    DLNA_REQUIRE(container);
    if (!has_children(container) || container->children->count == 0) return 0;
    return static_cast<uint32_t>(container->child_index->prefix(container->children->count - 1));
}

contents* contents_child_at(const contents* container, uint32_t position) {
    DLNA_REQUIRE(container);
    if (!has_children(container)) return nullptr;
    int32_t slot = container->child_index->select(position);
    return slot < 0 ? nullptr : static_cast<contents*>(vector_lookup_index(container->children, slot));
}

int32_t contents_set_title(contents* object, const char* title) {
    DLNA_REQUIRE(object && title);
    contents_manager* m = object->manager;
    char* copy = hold(m, title);
    if (!copy) return 0;
    contents* parent = object->parent;
    char* old = object->title;
    // The index reads the title from the object: it leaves under the old
    // one and comes back under the new.
    if (parent) parent->child_index->by_title.remove(old, object->slot);
    object->title = copy;
    if (parent && !parent->child_index->by_title.add(copy, object->slot)) {
        object->title = old;
        parent->child_index->by_title.add(old, object->slot);
        release(m, copy);
        return 0;
    }
    // The title is re-read with the rest of the file's tags.
    if (parent) contents_child_touch(parent);
    release(m, old);
    return 1;
}

// Only proposes a number. Until contents_id_set fills the slot, another call returns the same one;
// -1 means that no number is left.
int32_t contents_id_get(contents_manager* m) {
    DLNA_REQUIRE(m && m->ids);
    if (!m->id_index->empty.empty()) return *m->id_index->empty.begin();
    return m->ids->count < INT32_MAX ? m->ids->count : -1;
}

int32_t contents_id_set(contents_manager* m, int32_t n, void* object) {
    DLNA_REQUIRE(m && n >= 0 && object);
    contents_id_index& ix = *m->id_index;
    int32_t old_count = m->ids->count;
    void* old = vector_lookup_index(m->ids, n);
    if (old && old != m->reservation_marker) ix.by_path.remove(static_cast<contents*>(old)->fullpath, n);
    if (vector_set_index(m->ids, n, object) < 0) return 0;
    try {
        sync_empty_top(ix.empty, old_count, m->ids->count);
        ix.empty.erase(n);
    } catch (const std::bad_alloc&) {
        vector_unset(m->ids, n);
        return 0;
    }
    if (object != m->reservation_marker && !ix.by_path.add(static_cast<contents*>(object)->fullpath, n)) {
        vector_unset(m->ids, n);
        return 0;
    }
    return 1;
}

void contents_id_unset(contents_manager* m, int32_t n) {
    DLNA_REQUIRE(m && n >= 0);
    void* old = vector_lookup_index(m->ids, n);
    if (!old) return;
    contents_id_index& ix = *m->id_index;
    if (old != m->reservation_marker) ix.by_path.remove(static_cast<contents*>(old)->fullpath, n);
    int32_t old_count = m->ids->count;
    vector_unset(m->ids, n);
    ix.empty.insert(n);
    sync_empty_top(ix.empty, old_count, m->ids->count);
}

contents* contents_id_lookup(contents_manager* m, int32_t n, int32_t variant) {
    DLNA_REQUIRE(m);
    if (n < 0) return nullptr;
    void* slot = vector_lookup_index(m->ids, n);
    if (!slot || slot == m->reservation_marker) return nullptr;
    auto* object = static_cast<contents*>(slot);
    if (variant && !(object->kind & CONTENTS_KIND_REFERENCE)) {
        for (contents* v = object->variants; v; v = v->next_variant) {
            if (static_cast<int32_t>(v->variant_no) != variant) continue;
            if (v->variant_no != CONTENTS_VARIANT_SUBTITLE) contents_image_ref_create(m, object, v);
            return v;
        }
    }
    return object;
}

// An empty text passes, having no character that fails.
int32_t contents_id_isdigit(const char* text) {
    DLNA_REQUIRE(text);
    for (; *text; ++text)
        if (!dlna_isdigit(static_cast<unsigned char>(*text))) return 0;
    return 1;
}

namespace {

// Decimal digits of [begin, end) as a slot number; false when empty, not
// all digits, or too large.
bool parse_number(const char* begin, const char* end, int32_t* out) {
    if (begin == end) return false;
    // 64 bits hold one more digit than INT32_MAX needs, so the limit can be tested after each
    // step: 2147483648 is refused at its last digit without overflow.
    int64_t n = 0;
    for (const char* p = begin; p < end; ++p) {
        if (!dlna_isdigit(static_cast<unsigned char>(*p))) return false;
        n = n * 10 + (*p - '0');
        if (n > INT32_MAX) return false;
    }
    *out = static_cast<int32_t>(n);
    return true;
}

}  // namespace

contents* contents_lookup_by_id(contents_manager* m, const char* id) {
    DLNA_REQUIRE(m && id);
    if (!id[0]) return nullptr;
    const char* dash = strchr(id, '-');
    const char* end = id + strlen(id);
    int32_t n = 0;
    int32_t variant = 0;
    if (parse_number(id, dash ? dash : end, &n)) {
        if (!dash) return contents_id_lookup(m, n, 0);
        if (!parse_number(dash + 1, end, &variant)) return nullptr;
        // A subtitle is a file served beside its video, not an object of
        // the directory.
        contents* o = contents_id_lookup(m, n, variant);
        return o && o->variant_no == CONTENTS_VARIANT_SUBTITLE ? nullptr : o;
    }
    for (contents* c = m->named.head; c; c = c->next)
        if (c->id_text && strcmp(c->id_text, id) == 0) return c;
    return nullptr;
}

// Resolves a request name: "/12-3.jpg?x=1" gives object 12, variant 3. The query is cut off, the
// last dot ends the number part, and the suffix itself is not checked.
contents* contents_lookup_by_name(contents_manager* m, const char* name) {
    DLNA_REQUIRE(m && name);
    // Worked on as slices of the caller's text, which stays as it is.
    const char* end = strchr(name, '?');
    if (!end) end = name + strlen(name);
    const char* dot = nullptr;
    for (const char* p = name; p < end; ++p)
        if (*p == '.') dot = p;
    if (!dot) return nullptr;
    // Searched only in front of the dot, so a dash in the suffix is not taken for a variant.
    const char* dash = static_cast<const char*>(memchr(name, '-', static_cast<size_t>(dot - name)));
    const char* begin = name[0] == '/' ? name + 1 : name;
    int32_t n = 0;
    int32_t variant = 0;
    if (!parse_number(begin, dash ? dash : dot, &n)) return nullptr;
    if (dash && !parse_number(dash + 1, dot, &variant)) return nullptr;
    if (n == 0) return nullptr;
    return contents_id_lookup(m, n, variant);
}

contents* contents_lookup_by_fullpath(contents_manager* m, const char* path) {
    DLNA_REQUIRE(m && path);
    int32_t n = m->id_index->by_path.first(path);
    return n < 0 ? nullptr : static_cast<contents*>(vector_lookup_index(m->ids, n));
}

// Holds for the root and equally for an object that is not attached to a container yet.
int32_t contents_is_top(const contents* object) {
    DLNA_REQUIRE(object);
    return object->parent ? 0 : 1;
}

// Picture variants count as transcoded; a subtitle is a variant too but is served as it is.
int32_t contents_is_transcoded(const contents* object) {
    DLNA_REQUIRE(object);
    return object->variant_no && object->variant_no != CONTENTS_VARIANT_SUBTITLE ? 1 : 0;
}

const char* contents_get_field_str(const contents* object, int32_t field) {
    DLNA_REQUIRE(object);
    return object->get_field_str ? object->get_field_str(object, field) : nullptr;
}

uint32_t contents_get_field_time(const contents* object, int32_t field) {
    DLNA_REQUIRE(object);
    return object->get_field_time ? object->get_field_time(object, field) : 0;
}

int32_t contents_match(const contents_criterion* criterion, contents* object) {
    DLNA_REQUIRE(criterion && object && object->parent);
    return contents_property_match(criterion, object);
}

// The property table answers for the reference: its identifiers itself,
// the rest with its target's values.
const char* contents_title(const contents* object) {
    DLNA_REQUIRE(object);
    if (!object->title && (object->kind & CONTENTS_KIND_REFERENCE) && object->target)
        return object->target->title;
    return object->title;
}

int32_t contents_reference_match(const contents_criterion* criterion, contents* reference) {
    DLNA_REQUIRE(criterion && reference && reference->target);
    return contents_property_match(criterion, reference);
}

void contents_free(contents* object) {
    DLNA_REQUIRE(object);
    if (object->kind & CONTENTS_KIND_CONTAINER) {
        // Re-read each time: freeing an item also frees its references,
        // which may sit in this very container.
        while (contents* child = contents_child_at(object, 0)) contents_free(child);
    }
    if (object->kind & CONTENTS_KIND_REFERENCE) {
        contents* t = object->target;
        if (t) {
            if (object->prev)
                object->prev->next = object->next;
            else
                t->refs_head = object->next;
            if (object->next)
                object->next->prev = object->prev;
            else
                t->refs_tail = object->prev;
            --t->refs_count;
            object->target = nullptr;
        }
    }
    if (!(object->kind & CONTENTS_KIND_REFERENCE) && object->variants) contents_variants_free(object);
    base_free(object);
}

void contents_variants_free(contents* item) {
    DLNA_REQUIRE(item);
    contents* v = item->variants;
    item->variants = nullptr;
    while (v) {
        contents* next = v->next_variant;
        contents_picture_forget(v->manager, v);
        // A subtitle is the user's file; pictures are ours, once asked for.
        if (v->fullpath && contents_is_picture(v) && contents_picture_state(v) != CONTENTS_PICTURE_NONE)
            dlnaFileDeletePeer(v->fullpath);
        base_free(v);
        v = next;
    }
}

const char* contents_pinfo_text(const contents* object) {
    DLNA_REQUIRE(object);
    return object->kind & CONTENTS_KIND_REFERENCE ? nullptr : object->pinfo.copy;
}

namespace {

// The kind word is what the HTTP server reads: its facts are these bits.
static_assert(CONTENTS_KIND_IMAGE == HTTP_CONTENT_IMAGE && CONTENTS_KIND_AUDIO == HTTP_CONTENT_AUDIO &&
              CONTENTS_KIND_VIDEO == HTTP_CONTENT_VIDEO && CONTENTS_KIND_UPLOAD == HTTP_CONTENT_UPLOAD &&
              CONTENTS_KIND_LIVE == HTTP_CONTENT_LIVE);
uint32_t hook_kind(const contents* o) { return o->kind; }
const char* hook_file_path(const contents* o) { return o->fullpath; }
const char* hook_protocol_info(const contents* o) { return contents_pinfo_text(o); }
int hook_is_transcoded(const contents* o) { return contents_is_transcoded(o); }
// Valid until the thread's next call: the HTTP server copies it at once, and
// the object is not changed by a request that reads it.
const char* hook_mime_type(const contents* o) {
    thread_local std::string mime;
    if (!contents_pinfo_text(o) || o->pinfo.content_format.len == 0) return nullptr;
    const strpnt& f = o->pinfo.content_format;
    mime.assign(f.ptr, f.len);
    return mime.c_str();
}
int hook_caption_path(const contents* o, sbuf* out) {
    contents* sub = contents_variant_get(o, CONTENTS_VARIANT_SUBTITLE);
    const char* suffix = sub ? subtitle_suffix(sub->variant_kind) : nullptr;
    return suffix && sbuf_printf(out, "/%s.%s", contents_id_of(sub).text(), suffix) == 0 ? 1 : 0;
}
void hook_auto_delete_reset(contents* o, int32_t seconds) {
    if (!(o->kind & CONTENTS_KIND_REFERENCE)) contents_reset_auto_delete_timer(o, seconds);
}
int hook_upload_complete(void*, contents* o) {
    // An MPEG-2 upload marked for repair is cut at its first clock jump.
    if (o->needs_scr_fix && o->ctype == CTYPE_MPEG2 && o->fullpath) mpeg2_fix_PS_scr(o->fullpath);
    o->kind &= ~CONTENTS_KIND_UPLOAD;
    if (!contents_update(o)) {
        // What arrived is no media of its kind: kept, it would be an item
        // that no player can show, and hold its share of the folder.
        contents_delete(o);
        return -1;
    }
    contents_upload_complete(o);
    return 0;
}
void hook_upload_failed(void*, contents* o) { contents_delete(o); }
int hook_upload_room(void*, contents* o, uint64_t stored) { return contents_upload_room(o, stored); }

}  // namespace

http_content_hooks contents_http_hooks() {
    http_content_hooks h{};
    h.kind = hook_kind;
    h.file_path = hook_file_path;
    h.file_resolve = contents_file_resolve;
    h.protocol_info = hook_protocol_info;
    h.is_transcoded = hook_is_transcoded;
    h.mime_type = hook_mime_type;
    h.caption_path = hook_caption_path;
    h.auto_delete_reset = hook_auto_delete_reset;
    h.upload_complete = hook_upload_complete;
    h.upload_failed = hook_upload_failed;
    h.upload_room = hook_upload_room;
    return h;
}
