/*
 * Exercises the sXML document tree: parsing whole or in pieces, lookup, printing, copying, lock
 * counts, unlinking and behaviour when memory runs out. Most tests parse a literal through parse()
 * into a doc, whose destructor frees the tree, and then compare strings, links and counts. print()
 * and same_tree() serve as the yardsticks for printed text and for structure. Tests that build
 * trees by hand, or take locks, free them explicitly, and several of those releases are themselves
 * part of what is tested. The allocation failure switch is global state, so the test that sets it
 * must turn it off again before it ends.
 */
#include "dlna/xml/sxml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer/memory_kind.h"
#include "peer/memory_peer.h"

namespace {

// Owns a document for the length of a test.
struct doc {
    sXML* root = nullptr;
    // Frees directly instead of unlocking, because a tree from sXML_ParseBuffer comes back with a
    // lock count of 0.
    ~doc() {
        if (root) sXML_Free(root);
    }
};

// The length is passed without the terminating zero. On malformed input d.root becomes null, but
// after SXML_NOMEM it may hold a partial tree, which the destructor of d then frees.
int32_t parse(const std::string& text, doc& d) { return sXML_ParseBuffer(text.data(), text.size(), &d.root); }

// Copies the text so that the library's buffer can be released at once with xfree. A null result
// becomes a marker string, since a std::string cannot be built from null and the marker shows up
// readably in a failed comparison.
std::string print(const sXML* e) {
    char* text = sXML_PrintDocument(e);
    if (!text) return "<print failed>";
    std::string s = text;
    xfree(0, text);
    return s;
}

std::vector<std::string> child_names(const sXML* e) {
    std::vector<std::string> names;
    for (const sXML* c = e->children.head; c; c = c->next) names.push_back(c->name);
    return names;
}

// Structural equality: names, values, attributes and children in order.
bool same_tree(const sXML* a, const sXML* b) {
    // The values are compared as stored, after trimming and decoding, so two sources that differ
    // only in outer white space count as equal.
    if (std::string(a->name) != b->name || std::string(a->value) != b->value) return false;
    // Must come before the loops: they test only x for the end of the list, and equal counts keep
    // y from running out first.
    if (a->attributes.count != b->attributes.count || a->children.count != b->children.count) return false;
    for (auto *x = a->attributes.head, *y = b->attributes.head; x; x = x->next, y = y->next)
        if (std::string(x->name) != y->name || std::string(x->value) != y->value) return false;
    for (auto *x = a->children.head, *y = b->children.head; x; x = x->next, y = y->next) {
        // Parent links are checked for the children but not for the two starting elements, so a
        // subtree may be compared with a whole document. The recursion takes one stack frame per
        // level, so this is not for very deep trees.
        if (x->parent != a || y->parent != b || !same_tree(x, y)) return false;
    }
    return true;
}

// Shared by several tests, which rely on its exact contents: padded text, an element with
// attributes only, and text interrupted by a CDATA section.
const char description[] =
    "<?xml version=\"1.0\"?>\n"
    "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
    "  <specVersion><major>1</major><minor>0</minor></specVersion>\n"
    "  <device>\n"
    "    <friendlyName>\n      Living room \n    </friendlyName>\n"
    "    <icon w=\"48\" h=\"32\" depth=\"24\"/>\n"
    "    <note>a <![CDATA[hidden <text>]]>b</note>\n"
    "  </device>\n"
    "</root>\n";

TEST(Sxml, ParseWholeBuildsTrimmedTree) {
    doc d;
    ASSERT_EQ(parse(description, d), SXML_OK);
    sXML* root = d.root;
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->name, "root");
    EXPECT_STREQ(root->value, "");  // white space between children is trimmed away
    EXPECT_EQ(root->locks, 0u);
    EXPECT_EQ(root->parent, nullptr);
    EXPECT_EQ(child_names(root), (std::vector<std::string>{"specVersion", "device"}));
    sXML* device = sXML_getElement(root, "device");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->parent, root);
    EXPECT_EQ(child_names(device), (std::vector<std::string>{"friendlyName", "icon", "note"}));
    EXPECT_STREQ(sXML_getFirstElementValue(root, "friendlyName"), "Living room");
    EXPECT_STREQ(sXML_getFirstElementValue(root, "minor"), "0");
    // Trimming applies to the joined value, not to each piece: "a " and "b" give "a b", where
    // trimming the pieces separately would give "ab".
    EXPECT_STREQ(sXML_getFirstElementValue(root, "note"), "a b");  // CDATA dropped
    sXML* icon = sXML_getElement(device, "icon");
    ASSERT_EQ(icon->attributes.count, 3);
    EXPECT_STREQ(icon->attributes.head->name, "w");
    EXPECT_STREQ(icon->attributes.tail->name, "depth");
    EXPECT_STREQ(sXML_getAttribute(icon, "h")->value, "32");
    EXPECT_EQ(sXML_getAttribute(icon, "x"), nullptr);
    EXPECT_EQ(sXML_getFirstElement(root), root->children.head);
    EXPECT_EQ(sXML_getFirstElement(icon), nullptr);
}

TEST(Sxml, ParseInPiecesGivesTheSameTree) {
    doc whole;
    ASSERT_EQ(parse(description, whole), SXML_OK);
    std::string text = description;
    // A piece of 1 byte splits each tag, name and entity at every possible place; the larger sizes
    // mix whole tokens with split ones.
    for (size_t piece : {1u, 2u, 7u, 64u}) {
        sXML_ParseState st;
        ASSERT_EQ(sXML_ParseMessageInit(&st), 0);
        // The first five bytes are "<?xml", which ends inside the XML declaration.
        EXPECT_EQ(sXML_ParseMessage(&st, text.data(), 5, 0), SXML_NO_ELEMENT);  // no element yet
        for (size_t at = 5; at < text.size(); at += piece) {
            size_t n = std::min(piece, text.size() - at);
            int32_t r = sXML_ParseMessage(&st, text.data() + at, n, 0);
            // Before the final call SXML_OK means only that the root has begun and nothing is
            // wrong so far, not that the document is complete.
            EXPECT_EQ(r, st.root ? SXML_OK : SXML_NO_ELEMENT) << piece << " at " << at;
        }
        // No data, only the final flag: this is the call that would report an element left open.
        EXPECT_EQ(sXML_ParseMessage(&st, nullptr, 0, 1), SXML_OK);
        // Compared before Done, which frees the tree and clears st.root.
        EXPECT_TRUE(st.root && same_tree(st.root, whole.root)) << piece;
        sXML_ParseMessageDone(&st);  // frees the document it still holds
        EXPECT_EQ(st.root, nullptr);
    }
}

// The entities break the text into many runs. The 12000 bytes between the tags must decode to one
// value of 4000 characters, with nothing lost or trimmed at the joins.
TEST(Sxml, TextInManyPiecesIsJoined) {
    std::string text = "<a>";
    for (int i = 0; i < 2000; ++i) text += "x&amp;";
    text += "</a>";
    doc d;
    ASSERT_EQ(parse(text, d), SXML_OK);
    std::string expected;
    for (int i = 0; i < 2000; ++i) expected += "x&";
    EXPECT_EQ(d.root->value, expected);
}

TEST(Sxml, MalformedAndEmptyInputs) {
    struct row {
        const char* text;
        int32_t result;
    };
    // Input that merely lacks an element (empty, blank, or just a declaration and a comment) is
    // told apart from broken input. The last row's entities would expand to 10 * 8 * 8 * 4 = 2560
    // characters if they were allowed.
    const row rows[] = {
        {"", SXML_NO_ELEMENT},
        {"  \n\t", SXML_NO_ELEMENT},
        {"<?xml version=\"1.0\"?><!-- nothing -->", SXML_NO_ELEMENT},
        {"<a>", SXML_NOT_WELL_FORMED},
        {"<a></b>", SXML_NOT_WELL_FORMED},
        {"<a/><b/>", SXML_NOT_WELL_FORMED},
        {"<a x=1/>", SXML_NOT_WELL_FORMED},
        {"<a>&bogus;</a>", SXML_NOT_WELL_FORMED},
        {"text", SXML_NOT_WELL_FORMED},
        {"<a>\xff</a>", SXML_NOT_WELL_FORMED},
        // A document type declaration, harmless or not, is refused.
        {"<!DOCTYPE a><a/>", SXML_NOT_WELL_FORMED},
        {"<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x \"xxxxxxxxxx\"><!ENTITY y "
         "\"&x;&x;&x;&x;&x;&x;&x;&x;\">"
         "<!ENTITY z \"&y;&y;&y;&y;&y;&y;&y;&y;\">]><a>&z;&z;&z;&z;</a>",
         SXML_NOT_WELL_FORMED},
    };
    for (const row& r : rows) {
        doc d;
        d.root = reinterpret_cast<sXML*>(1);  // must be overwritten
        EXPECT_EQ(parse(r.text, d), r.result) << r.text;
        EXPECT_EQ(d.root, nullptr) << r.text;
    }

    // A parse that went wrong stays wrong; the partial tree is freed by Done.
    sXML_ParseState st;
    ASSERT_EQ(sXML_ParseMessageInit(&st), 0);
    EXPECT_EQ(sXML_ParseMessage(&st, "<a><b>", 6, 0), SXML_OK);
    EXPECT_EQ(sXML_ParseMessage(&st, "</c>", 4, 0), SXML_NOT_WELL_FORMED);
    // These tags would close the document properly, so only a remembered error can give this
    // result.
    EXPECT_EQ(sXML_ParseMessage(&st, "</b></a>", 8, 1), SXML_NOT_WELL_FORMED);
    sXML_ParseMessageDone(&st);

    // Refused at the declaration's start, before its entities come.
    ASSERT_EQ(sXML_ParseMessageInit(&st), 0);
    // The 23 bytes stop inside the entity declaration and the final flag is 0, so the refusal
    // cannot come from reaching the end of the input.
    EXPECT_EQ(sXML_ParseMessage(&st, "<!DOCTYPE a [<!ENTITY x", 23, 0), SXML_NOT_WELL_FORMED);
    sXML_ParseMessageDone(&st);
}

// Unlike sXML_ParseBuffer, which leaves the count at 0, this entry point hands over a document
// already locked once, so the caller releases it with sXML_Unlock.
TEST(Sxml, ParseStrLocksOnce) {
    sXML* d = nullptr;
    ASSERT_EQ(sXML_ParseStr("<a><b/></a>", &d), SXML_OK);
    EXPECT_EQ(d->locks, 1u);
    sXML_Lock(d);
    sXML_Unlock(d);
    EXPECT_EQ(d->locks, 1u);
    sXML_Unlock(d);  // frees (ASan checks)
    // d still points to the freed document here; the failed parse has to replace it with null.
    EXPECT_EQ(sXML_ParseStr("<a>", &d), SXML_NOT_WELL_FORMED);
    EXPECT_EQ(d, nullptr);
}

TEST(Sxml, LookupByTagName) {
    doc d;
    ASSERT_EQ(parse("<s:Envelope xmlns:s=\"urn:env\"><s:Body><u:Browse xmlns:u=\"urn:cds\">"
                    "<ObjectID>0</ObjectID><Body/><x:/><Body:/></u:Browse></s:Body></s:Envelope>",
                    d),
              SXML_OK);
    // The NS lookup matches the local part of the name and pays no heed to the namespace argument,
    // so it stops at s:Body. The plain lookup below compares the full name and finds the
    // unprefixed Body inside u:Browse.
    sXML* body = sXML_getFirstElementByTagNameNS(d.root, "ignored", "Body");
    ASSERT_NE(body, nullptr);
    EXPECT_STREQ(body->name, "s:Body");
    EXPECT_STREQ(sXML_getLocalName(body), "Body");
    EXPECT_EQ(sXML_getFirstElementByTagName(d.root, "Body")->parent->name, std::string("u:Browse"));
    EXPECT_EQ(sXML_getFirstElementByTagNameNS(d.root, nullptr, "x"), nullptr);  // "x:" has no local part
    EXPECT_EQ(sXML_getFirstElementByTagNameNS(d.root, nullptr, ""), nullptr);
    EXPECT_EQ(sXML_getFirstElementByTagNameNS(d.root, nullptr, nullptr), nullptr);
    EXPECT_EQ(sXML_getFirstElementByTagName(d.root, "s:Envelope"), d.root);  // itself first
    EXPECT_EQ(sXML_getFirstElementByTagName(body, "s:Envelope"), nullptr);   // only the subtree
    sXML* browse = sXML_getFirstElementByTagNameNS(d.root, nullptr, "Browse");
    EXPECT_STREQ(sXML_getNamespaceURI(browse), "urn:cds");
    EXPECT_STREQ(sXML_getNamespaceURI(d.root), "urn:env");
    // Only the element's own attributes are searched: the prefix s is declared on the envelope,
    // yet s:Body reports no namespace.
    EXPECT_EQ(sXML_getNamespaceURI(body), nullptr);
    EXPECT_STREQ(sXML_getLocalName(d.root->children.head->children.head->children.head), "ObjectID");
    EXPECT_STREQ(sXML_getFirstElementValue(d.root, "ObjectID"), "0");
    EXPECT_EQ(sXML_getFirstElementValue(d.root, "Missing"), nullptr);

    EXPECT_EQ(sXML_NameCmp(nullptr, "a"), -1);
    EXPECT_EQ(sXML_NameCmp("a", nullptr), 1);
    EXPECT_EQ(sXML_NameCmp("a", "a"), 0);
}

TEST(Sxml, NamespaceIsTheFirstXmlnsAttribute) {
    doc d;
    ASSERT_EQ(parse("<a id=\"1\" xmlns:s=\"urn:s\" xmlns=\"urn:default\"/>", d), SXML_OK);
    // Document order decides, not the element's prefix: the default namespace would apply to this
    // unprefixed name, but xmlns:s comes first.
    EXPECT_STREQ(sXML_getNamespaceURI(d.root), "urn:s");
}

TEST(Sxml, ElementsByTagNameListsChildrenBeforeParents) {
    doc d;
    ASSERT_EQ(parse("<device><a><device id=\"g\"/></a><device id=\"c\"><device id=\"gc\"/></device>"
                    "<b/><device id=\"d\"/></device>",
                    d),
              SXML_OK);
    sXML_NodeList* list = sXML_getElementsByTagName(d.root, "device");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 5u);
    // Five matches and the closing null need six slots, more than the first four.
    EXPECT_EQ(list->capacity, 8u);  // grown from 4
    std::vector<std::string> ids;
    // Stops before the last item, the root, which has no id: sXML_getAttribute would return null
    // for it.
    for (uint32_t i = 0; i < list->count - 1; ++i)
        ids.push_back(sXML_getAttribute(list->items[i], "id")->value);
    EXPECT_EQ(ids, (std::vector<std::string>{"g", "gc", "c", "d"}));
    EXPECT_EQ(list->items[4], d.root);
    EXPECT_EQ(list->items[5], nullptr);
    sXML_NodeFree(list);

    // No match gives an empty list that must still be freed; null is kept for a failed allocation.
    list = sXML_getElementsByTagName(d.root, "none");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 0u);
    sXML_NodeFree(list);
}

TEST(Sxml, PrintWritesTheDocumentForms) {
    sXML* root = sXML_ElementNew("root", nullptr);
    sXML_AttributeAdd(root, "xmlns", "urn:x");
    sXML_ElementAdd(root, "empty", nullptr);
    sXML_ElementAdd(root, "blank", " \n\t ");
    sXML* v = sXML_ElementAdd(root, "v", "1 < 2 & 3");
    sXML_AttributeAdd(v, "a", "x\"y");
    sXML* inner = sXML_ElementAdd(root, "inner", "");
    sXML_ElementAdd(inner, "leaf", "t");
    // A value escaped by its maker stands as it is; the storage is the element's.
    ASSERT_TRUE(
        sXML_ElementAddEscaped(root, "ready", xstrdup(MEM_XML, "&lt;i&gt;&#13;", __LINE__, __FILE__)));
    EXPECT_EQ(print(root),
              "<root xmlns=\"urn:x\">\n"
              "<empty/>\n"
              "<blank/>\n"
              "<v a=\"x&quot;y\">1 &lt; 2 &amp; 3</v>\n"
              "<inner>\n"
              "<leaf>t</leaf>\n"
              "</inner>\n"
              "<ready>&lt;i&gt;&#13;</ready>\n"
              "</root>\n");
    EXPECT_EQ(print(inner), "<inner>\n<leaf>t</leaf>\n</inner>\n");  // a subtree alone
    // Printed around the escaped value, which belongs where *at says.
    sbuf around;
    sbuf_init(&around);
    uint32_t at = 0;
    sXML* ready = sXML_getElement(root, "ready");
    ASSERT_EQ(sXML_PrintDocumentAround(root, ready, &around, &at), 0);
    std::string framed(around.buf, around.len);
    // The buffer holds the document without the value of ready, and at is the offset where it
    // belongs: here 115, just after "<ready>", with the 14 bytes of the value left out.
    EXPECT_EQ(framed.substr(0, at) + ready->value + framed.substr(at), print(root));
    EXPECT_NE(sXML_PrintDocumentAround(inner, ready, &around, &at), 0);  // not in the subtree
    EXPECT_EQ(std::string(around.buf, around.len), framed);
    sbuf_free_buffer(&around);

    // Text beside children cannot be printed; the buffer keeps what it had.
    sXML_ElementAdd(v, "child", nullptr);
    sbuf out;
    sbuf_init(&out);
    // The printer appends to what is there, so a failure has to take back its own partial output
    // and nothing more.
    sbuf_add_str(&out, "prefix");
    EXPECT_NE(sXML_PrintDocumentStr(root, &out), 0);
    EXPECT_EQ(std::string(out.buf, out.len), "prefix");
    sbuf_free_buffer(&out);
    EXPECT_EQ(sXML_PrintDocument(root), nullptr);
    EXPECT_EQ(sXML_Copy(root), nullptr);
    sXML_Free(root);
}

TEST(Sxml, CopyRoundTripsSpecialCharacters) {
    doc d;
    ASSERT_EQ(parse("<r a=\"A&amp;B\" b=\"&lt;&gt;&quot;&apos;\" c=\"tab&#9;lf&#10;cr&#13;\">"
                    "<t>A&amp;B</t><u>&lt;x&gt; &quot;q&quot; &apos;s&apos;</u><w>cr&#13;in text</w>"
                    "<x>&amp;amp; \xC3\xA9</x></r>",
                    d),
              SXML_OK);
    EXPECT_STREQ(sXML_getAttribute(d.root, "a")->value, "A&B");
    // XML parsers turn a raw tab or line feed in an attribute into a space, and a raw carriage
    // return into a line feed or space. These characters survive printing and parsing only when
    // written as references.
    EXPECT_STREQ(sXML_getAttribute(d.root, "c")->value, "tab\tlf\ncr\r");
    EXPECT_STREQ(sXML_getFirstElementValue(d.root, "t"), "A&B");
    EXPECT_STREQ(sXML_getFirstElementValue(d.root, "w"), "cr\rin text");

    sXML* copy = sXML_Copy(d.root);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->locks, 0u);
    EXPECT_TRUE(same_tree(copy, d.root)) << print(copy);
    // Printing again does not grow the escapes.
    EXPECT_EQ(print(copy), print(d.root));
    sXML* again = sXML_Copy(copy);
    EXPECT_TRUE(same_tree(again, d.root));
    sXML_Free(again);
    sXML_Free(copy);
}

TEST(Sxml, FreeSparesSubtreesLockedElsewhere) {
    sXML* root = sXML_ElementNew("root", nullptr);
    // Locked twice while its sibling is locked once. Freeing the parent takes one lock from each,
    // so kept drops from 2 to 1 and survives, detached and with its own child, while once drops to
    // 0 and goes.
    sXML* kept = sXML_Lock(sXML_Lock(sXML_ElementAdd(root, "kept", "v")));
    sXML_ElementAdd(kept, "leaf", nullptr);
    sXML* once = sXML_Lock(sXML_ElementAdd(root, "once", nullptr));
    sXML_ElementAdd(once, "leaf", nullptr);
    sXML_AttributeAdd(root, "a", "1");
    EXPECT_EQ(once->locks, 1u);

    sXML_Lock(root);
    sXML_Lock(root);
    sXML_Unlock(root);  // 2 -> 1: still there
    EXPECT_EQ(root->children.count, 2);
    sXML_Unlock(root);  // 1 -> 0: freed, "once" with it
    EXPECT_EQ(kept->locks, 1u);
    EXPECT_EQ(kept->parent, nullptr);
    EXPECT_EQ(kept->children.count, 1);
    sXML_Unlock(kept);

    sXML* zero = sXML_ElementNew("zero", nullptr);
    sXML_Unlock(zero);  // an unlock at count 0 frees
}

TEST(Sxml, UnlinkAndFreeSingleRecords) {
    sXML* root = sXML_ElementNew("root", "text");
    sXML* a = sXML_ElementAdd(root, "a", nullptr);
    sXML* b = sXML_ElementAdd(root, "b", nullptr);
    EXPECT_STREQ(a->value, "");
    // Delete only unlinks and returns the element; the caller then owns it and must free it.
    // Attributes work the same way below.
    EXPECT_EQ(sXML_ElementDelete(a), a);
    EXPECT_EQ(a->parent, nullptr);
    EXPECT_EQ(child_names(root), std::vector<std::string>{"b"});
    sXML_Free(a);
    sXML_Attribute* x = sXML_AttributeAdd(root, "x", nullptr);
    sXML_Attribute* y = sXML_AttributeAdd(root, "y", "2");
    EXPECT_STREQ(x->value, "");
    sXML_AttributeDelete(root, x);
    EXPECT_EQ(root->attributes.head, y);
    EXPECT_EQ(root->attributes.count, 1);
    sXML_AttributeFree(x);
    sXML_ElementFree(b);  // unlinks itself
    EXPECT_EQ(root->children.count, 0);
    sXML_Free(root);
}

TEST(Sxml, DeepDocumentsStayOffTheCallStack) {
    // Deep enough that a parser, copier, search or free using one call per level would be likely
    // to exhaust the stack.
    constexpr int depth = 200000;
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<e>";
    text += "x";
    for (int i = 0; i < depth; ++i) text += "</e>";
    doc d;
    ASSERT_EQ(parse(text, d), SXML_OK);
    sXML* copy = sXML_Copy(d.root);
    ASSERT_NE(copy, nullptr);
    sXML_NodeList* list = sXML_getElementsByTagName(copy, "e");
    EXPECT_EQ(list->count, static_cast<uint32_t>(depth));
    // Children are listed before parents, so the outermost element is last and the innermost,
    // which holds the text, is first.
    EXPECT_EQ(list->items[depth - 1], copy);
    EXPECT_STREQ(list->items[0]->value, "x");
    sXML_NodeFree(list);
    EXPECT_EQ(sXML_getFirstElementByTagName(copy, "none"), nullptr);
    sXML_Free(copy);
}

// Every allocation of a parse failing in turn: the result says so, the tree
// built so far comes back whole (ASan checks that nothing leaks or dangles).
TEST(Sxml, OutOfMemoryAtEveryStepOfAParse) {
    doc full;
    ASSERT_EQ(parse(description, full), SXML_OK);
    int32_t result = SXML_NOMEM;
    int n = 0;
    // n is the number of allocations that succeed before one fails. It grows until the parse needs
    // no more than n, and the loop ends with that success.
    for (; result != SXML_OK; ++n) {
        ASSERT_LT(n, 1000);
        doc d;
        dlna_memory_fail_after(n);
        result = parse(description, d);
        // Turned off before the checks, so that an unused remainder of the count cannot fail a
        // later allocation.
        dlna_memory_fail_after(-1);
        if (n < 2) {
            EXPECT_EQ(d.root, nullptr) << n;  // the parse stack itself
            continue;
        }
        if (result == SXML_NOMEM) {
            if (d.root) {
                EXPECT_STREQ(d.root->name, "root") << n;
            }
        } else {
            // Running out of memory must not be reported as malformed input: any result other than
            // these two fails the test.
            ASSERT_EQ(result, SXML_OK) << n;
            EXPECT_TRUE(same_tree(d.root, full.root)) << n;
        }
    }
    // Shows that the failures really reached the parser; if the switch had no effect, the first
    // round would succeed and n would be 1.
    EXPECT_GT(n, 30);

    dlna_memory_fail_after(0);
    EXPECT_EQ(sXML_PrintDocument(full.root), nullptr);
    EXPECT_EQ(sXML_Copy(full.root), nullptr);
    EXPECT_EQ(sXML_getElementsByTagName(full.root, "device"), nullptr);
    dlna_memory_fail_after(1);  // the record with its name but not its value
    EXPECT_EQ(sXML_ElementNew("a", "b"), nullptr);
    dlna_memory_fail_after(0);  // the record with its texts
    EXPECT_EQ(sXML_AttributeNew("a", "b"), nullptr);
    dlna_memory_fail_after(-1);
}

TEST(Sxml, BlankValues) {
    EXPECT_EQ(is_valid_value(""), 0);
    EXPECT_EQ(is_valid_value(" \t\r\n\v\f"), 0);
    EXPECT_EQ(is_valid_value("  x "), 1);
    EXPECT_EQ(is_valid_value(nullptr), 0);
}

TEST(SxmlDeathTest, NullNameIsAPreconditionViolation) {
    // The statement runs in a child process that is expected to die. The pattern leaves the line
    // number open, so edits to the library do not break it.
    EXPECT_DEATH(sXML_ElementNew(nullptr, "v"), "Stop at dlna/xml/sxml api=sXML_ElementNew, line = [0-9]+");
}

}  // namespace
