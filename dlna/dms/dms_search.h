// Search criteria of the ContentDirectory's Search action: the text is
// tokenized and parsed into an expression tree (comparisons of a property
// with a value, joined by and / or, grouped by parentheses, or "*" for
// everything), and the tree is evaluated against one content object at a
// time with the object's own comparison operation. A comparison on a
// property outside the search capabilities parses but never holds. A quoted
// value may hold \" and \\ (a quote and a backslash); the slice keeps them
// as written, and the comparison reads them.
#pragma once

#include <cstdint>

#include "dlna/base/dlna_ss.h"
#include "dlna/contents/contents_property.h"

struct contents;

// Token codes: the operators and the values of exists are those the
// content tree evaluates (SEARCH_OP_*, SEARCH_TRUE, SEARCH_FALSE), then:
constexpr int32_t SEARCH_AND = 12;
constexpr int32_t SEARCH_OR = 13;
constexpr int32_t SEARCH_OPEN = 14;
constexpr int32_t SEARCH_CLOSE = 15;
// A word or quoted string; also the operator of a comparison whose property
// is not searchable.
constexpr int32_t SEARCH_WORD = 16;
// No further token.
constexpr int32_t SEARCH_END = -1;

// Depth of each of the parser's two stacks.
constexpr int32_t SEARCH_STACK_DEPTH = 20;
// Logical operators in one criteria text. A chain of them builds a tree as
// deep as it is long, and evaluating and freeing it recurse that deep, so a
// long chain from the network must not reach the stack's end.
constexpr int32_t SEARCH_OPERATORS_MAX = 64;

// One node: a group of two members, or a comparison. Slices point into the
// criteria text, which must outlive the tree.
struct search_exp {
    int32_t is_group;
    search_exp* child;  // a group's two members
    int32_t link;       // second member of a group: SEARCH_AND or SEARCH_OR
    strpnt property;
    int32_t op;          // SEARCH_OP_* or SEARCH_WORD
    int32_t value_kind;  // SEARCH_WORD, or SEARCH_TRUE / SEARCH_FALSE for exists
    strpnt value;        // without the quotes
    search_exp* next;    // next member of the same list
};

// The comparison of one node against one object: 1 or 0.
typedef int32_t (*search_match_func)(const search_exp* node, contents* object);

// The tree, or null when the text is not valid criteria (or is blank, or
// memory runs out).
search_exp* search_parse(const char* text);
void search_free(search_exp* tree);
// 1 when the object satisfies the tree (a null tree always holds), else 0.
int32_t search_eval(const search_exp* tree, contents* object, search_match_func match);

// The steps, exposed for their tests.
search_exp* search_exp_alloc();
void search_exp_free(search_exp* node);
// The next token from *cursor (advanced past it): its code with *token set
// to its text (quotes not included), or SEARCH_END.
int32_t search_token_get(const char** cursor, strpnt* token);
// 1 when the property is searchable (exact name).
int32_t search_exp_is_supported(const strpnt* property);
// Priority of a logical operator: and 1, or 0.
int32_t operator_priority(int32_t op);
// A group of left then right, right linked by op; null when memory is short.
search_exp* merge_expression(search_exp* left, search_exp* right, int32_t op);
