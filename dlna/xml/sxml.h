// The system's XML tree: elements with a name, a text value, attributes and
// children, built by expat (whole buffers or piece by piece as an HTTP body
// arrives), searched by tag name, extended by the services and printed back.
// Names are kept as written, prefixes included; there is no namespace table.
// Trees are shared between holders through the lock count of the root. Not
// thread-safe: all use is on the event loop's thread or under its lock.
#pragma once

#include <cstdint>

#include "dlna/base/sbuf.h"
#include "peer/dlist.h"

// An attribute's name and value are stored with it, and are not replaced.
struct sXML_Attribute {
    sXML_Attribute* next;
    sXML_Attribute* prev;
    char* name;   // as written, prefix included
    char* value;  // never null
};

struct sXML {
    sXML* next;  // siblings
    sXML* prev;
    uint32_t locks;  // holders; the unlock that reaches 0 frees the tree
    sXML* parent;
    char* name;                        // qualified name as written, never null; stored with the element
    char* value;                       // text, never null ("" when empty); from xmalloc
    dlist<sXML> children;              // in document order
    dlist<sXML_Attribute> attributes;  // in document order
    uint32_t flags;                    // SXML_VALUE_ESCAPED
};

// Bit of sXML::flags: the value is already escaped as element text and is
// printed as it stands (an answer written straight into its envelope).
constexpr uint32_t SXML_VALUE_ESCAPED = 1;

// Elements of a subtree found by name, in post-order.
struct sXML_NodeList {
    uint32_t count;  // highest used slot + 1
    uint32_t capacity;
    sXML** items;
};

// Parse results.
constexpr int32_t SXML_OK = 0;
constexpr int32_t SXML_NO_ELEMENT = -1;
constexpr int32_t SXML_NOMEM = -2;
constexpr int32_t SXML_NOT_WELL_FORMED = -3;

// Bit of sXML_ParseState::flags: inside a CDATA section, whose text is dropped.
constexpr uint32_t SXML_IN_CDATA = 1;

struct XML_ParserStruct;
struct sXML_ParseStack;

// One incremental parse.
struct sXML_ParseState {
    sXML* root;              // the document element, once its start tag is seen
    sXML* current;           // the element whose content is being read
    sXML_ParseStack* stack;  // the open elements with the length of their text so far
    int32_t result;          // SXML_OK, SXML_NO_ELEMENT, SXML_NOMEM or SXML_NOT_WELL_FORMED
    uint32_t flags;          // SXML_IN_CDATA
    XML_ParserStruct* parser;
};

// Construction; a null value is taken as "". Null when memory runs out.
sXML* sXML_ElementNew(const char* name, const char* value);
// Appends a new element as the last child of parent.
sXML* sXML_ElementAdd(sXML* parent, const char* name, const char* value);
// The same with a value already escaped as element text, whose storage
// (from xmalloc, text_length bytes and a terminator) the element takes
// over; it is freed also when null is returned.
sXML* sXML_ElementAddEscaped(sXML* parent, const char* name, char* text);
sXML_Attribute* sXML_AttributeNew(const char* name, const char* value);
// Appends a new attribute as the element's last.
sXML_Attribute* sXML_AttributeAdd(sXML* element, const char* name, const char* value);
// Unlinks the element from its parent; returns it.
sXML* sXML_ElementDelete(sXML* element);
// Unlinks the attribute without freeing it.
void sXML_AttributeDelete(sXML* element, sXML_Attribute* attribute);
void sXML_AttributeFree(sXML_Attribute* attribute);
// Unlinks the element and frees it alone, not its children or attributes.
void sXML_ElementFree(sXML* element);
// Frees a subtree; a child subtree locked by another holder survives detached
// with one lock fewer.
void sXML_Free(sXML* element);
sXML* sXML_Lock(sXML* element);
// Frees the subtree when the count is 0 or reaches 0.
void sXML_Unlock(sXML* element);

// -1 when name is null, 1 when text is null, else strcmp.
int sXML_NameCmp(const char* name, const char* text);
// The first direct child with exactly that name.
sXML* sXML_getElement(sXML* element, const char* name);
sXML* sXML_getFirstElement(sXML* element);
// Depth-first in document order, the element itself first.
sXML* sXML_getFirstElementByTagName(sXML* element, const char* name);
// The same matching the part of the name behind the prefix; the namespace is
// not consulted.
sXML* sXML_getFirstElementByTagNameNS(sXML* element, const char* ns, const char* local_name);
const char* sXML_getFirstElementValue(sXML* element, const char* name);
sXML_Attribute* sXML_getAttribute(sXML* element, const char* name);
// The name behind the first colon, or the whole name.
const char* sXML_getLocalName(const sXML* element);
// The value of the first attribute whose name begins with "xmlns", or null.
const char* sXML_getNamespaceURI(const sXML* element);
// Every element of the subtree with exactly that name, children before their
// parent; null when memory runs out. Freed with sXML_NodeFree.
sXML_NodeList* sXML_getElementsByTagName(sXML* element, const char* name);
void sXML_NodeFree(sXML_NodeList* list);

// 0, or -1 when no parser can be made.
int sXML_ParseMessageInit(sXML_ParseState* state);
// Feeds one piece; the state's result, or SXML_NOT_WELL_FORMED.
int32_t sXML_ParseMessage(sXML_ParseState* state, const char* bytes, uint32_t length, int final);
// Frees the parser and the stack and unlocks root if the state still holds
// it: a caller that keeps the document takes root out first.
void sXML_ParseMessageDone(sXML_ParseState* state);
// One complete parse into *document (lock count 0). SXML_OK; SXML_NOMEM with
// the partial document stored; SXML_NO_ELEMENT or SXML_NOT_WELL_FORMED with
// *document null.
int32_t sXML_ParseBuffer(const char* bytes, uint32_t length, sXML** document);
// sXML_ParseBuffer of the text; a document parsed whole is locked once.
int32_t sXML_ParseStr(const char* text, sXML** document);

// Appends the subtree as text; 0, or nonzero (the buffer unchanged) when an
// element holds both children and text, or memory runs out.
int sXML_PrintDocumentStr(const sXML* element, sbuf* out);
// sXML_PrintDocumentStr leaving out the value of hole, an element of the
// subtree without children and with a value that is not blank: *at is the
// position in out where that value belongs. 0, or nonzero as
// sXML_PrintDocumentStr (also when hole is not in the subtree).
int sXML_PrintDocumentAround(const sXML* element, const sXML* hole, sbuf* out, uint32_t* at);
// The subtree as a new text freed with xfree, or null.
char* sXML_PrintDocument(const sXML* element);
// A deep copy as a new document (lock count 0), or null.
sXML* sXML_Copy(const sXML* element);
// 1 when the text holds a character that is not white space.
int is_valid_value(const char* text);
