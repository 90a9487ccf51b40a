/*
 * Parses a search criteria text into a tree of search_exp nodes and evaluates that tree for an
 * object. The tokenizer hands out one piece at a time; the parser stacks comparisons and operators
 * until priority, a closing parenthesis or the end of the text lets it join two operands into a
 * group. search_eval walks the groups and asks the caller's match function about the comparisons
 * it reaches. Nodes point into the text instead of copying it, so the text must outlive the tree.
 */
#include "dlna/dms/dms_search.h"

#include <string_view>

#include "dlna/base/dlna_ctype.h"
#include "peer/log_peer.h"
#include "peer/memory_kind.h"
#include "peer/memory_peer.h"
#include "peer/string_peer.h"

namespace {

// Returned by the tokenizer for a quoted string without its closing quote.
constexpr int32_t SEARCH_BAD_TOKEN = -2;

struct keyword {
    const char* text;
    int32_t code;
};

constexpr keyword KEYWORDS[] = {
    {"!=", SEARCH_OP_NE},
    {"<", SEARCH_OP_LT},
    {"<=", SEARCH_OP_LE},
    {"=", SEARCH_OP_EQ},
    {">", SEARCH_OP_GT},
    {">=", SEARCH_OP_GE},
    {"and", SEARCH_AND},
    {"contains", SEARCH_OP_CONTAINS},
    {"derivedfrom", SEARCH_OP_DERIVED_FROM},
    {"doesNotContain", SEARCH_OP_DOES_NOT_CONTAIN},
    {"exists", SEARCH_OP_EXISTS},
    {"false", SEARCH_FALSE},
    {"or", SEARCH_OR},
    {"true", SEARCH_TRUE},
};

// Comparing the lengths first keeps "order" from matching "or" and "<=" from matching "<". Case is
// ignored, so "AND" is an operator too. Quoted text never comes here and therefore stays a value
// even when it spells a keyword.
int32_t keyword_code(const strpnt* word) {
    for (const keyword& k : KEYWORDS)
        if (dlna_strlen(k.text) == word->len && dlna_strncmp_nocase(word->ptr, k.text, word->len) == 0)
            return k.code;
    return SEARCH_WORD;
}

bool is_logical(int32_t code) { return code == SEARCH_AND || code == SEARCH_OR; }

// The parser's two stacks; whatever is left on them when parsing stops is
// freed with them.
struct parse_stacks {
    search_exp* operands[SEARCH_STACK_DEPTH];
    int32_t operand_count = 0;
    int32_t operators[SEARCH_STACK_DEPTH];
    int32_t operator_count = 0;

    ~parse_stacks() {
        for (int32_t i = 0; i < operand_count; ++i) search_free(operands[i]);
    }
    // Takes the node over in either case: on a full stack it is freed, and the caller must not use
    // it again.
    bool push_operand(search_exp* node) {
        if (operand_count == SEARCH_STACK_DEPTH) {
            search_free(node);
            return false;
        }
        operands[operand_count++] = node;
        return true;
    }
    bool push_operator(int32_t op) {
        if (operator_count == SEARCH_STACK_DEPTH) return false;
        operators[operator_count++] = op;
        return true;
    }
    // Pops the top operator and joins the two topmost operands with it.
    bool reduce() {
        if (operator_count == 0 || operand_count < 2) return false;
        int32_t op = operators[--operator_count];
        search_exp* right = operands[--operand_count];
        search_exp* left = operands[--operand_count];
        // Both operands have left the stack, so the destructor no longer covers them and a failed
        // merge has to free them here.
        search_exp* group = merge_expression(left, right, op);
        if (!group) {
            search_free(left);
            search_free(right);
            return false;
        }
        operands[operand_count++] = group;
        return true;
    }
};

// One comparison whose property token has just been read.
search_exp* search_exp_fetch(const strpnt* property, const char** cursor) {
    strpnt op_text{}, value{};
    int32_t op = search_token_get(cursor, &op_text);
    // Relies on the comparison codes lying in one run from SEARCH_OP_NE to SEARCH_OP_EXISTS.
    if (op < SEARCH_OP_NE || op > SEARCH_OP_EXISTS) return nullptr;
    int32_t kind = search_token_get(cursor, &value);
    if (op == SEARCH_OP_EXISTS ? kind != SEARCH_TRUE && kind != SEARCH_FALSE : kind != SEARCH_WORD)
        return nullptr;
    search_exp* node = search_exp_alloc();
    if (!node) return nullptr;
    node->property = *property;
    // A comparison on an unsupported property must still be well formed, but it is kept only as a
    // SEARCH_WORD node, which search_eval takes as false.
    if (search_exp_is_supported(property)) {
        node->op = op;
        node->value_kind = kind;
        node->value = value;
    } else {
        node->op = SEARCH_WORD;
    }
    return node;
}

// state is 0 where a comparison or "(" must come and 1 where an operator or ")" must come. In "a
// or b and c", with letters for comparisons, "and" outranks the stacked "or" and is pushed on top;
// at the end b and c are joined first, then a with that group. Null stands for a syntax error as
// well as for lack of memory.
search_exp* search_parse_func(const char* text) {
    parse_stacks st;
    int32_t state = 0;
    int32_t operators = 0;
    bool any = false;
    const char* cursor = text;
    for (;;) {
        strpnt token{};
        int32_t code = search_token_get(&cursor, &token);
        if (code == SEARCH_END) break;
        if (code == SEARCH_BAD_TOKEN) return nullptr;
        any = true;
        if (is_logical(code)) {
            if (state != 1 || ++operators > SEARCH_OPERATORS_MAX) return nullptr;
            state = 0;
            // Joining on equal priority too makes equal operators group from the left. An open
            // parenthesis stops the loop, so nothing outside it is joined early.
            while (st.operator_count > 0 && is_logical(st.operators[st.operator_count - 1]) &&
                   operator_priority(st.operators[st.operator_count - 1]) >= operator_priority(code))
                if (!st.reduce()) return nullptr;
            if (!st.push_operator(code)) return nullptr;
        } else if (code == SEARCH_OPEN) {
            if (state != 0 || !st.push_operator(code)) return nullptr;
        } else if (code == SEARCH_CLOSE) {
            if (state != 1) return nullptr;
            while (st.operator_count > 0 && st.operators[st.operator_count - 1] != SEARCH_OPEN)
                if (!st.reduce()) return nullptr;
            if (st.operator_count == 0) return nullptr;
            // Drops the matching "("; the group inside stays on the operand stack as a single
            // operand.
            --st.operator_count;
        } else {
            if (state != 0) return nullptr;
            state = 1;
            search_exp* node = search_exp_fetch(&token, &cursor);
            if (!node || !st.push_operand(node)) return nullptr;
        }
    }
    if (!any) return nullptr;
    if (state == 0) return nullptr;
    while (st.operator_count > 0) {
        // A "(" still on the stack here was never closed.
        if (st.operators[st.operator_count - 1] == SEARCH_OPEN || !st.reduce()) return nullptr;
    }
    if (st.operand_count != 1) return nullptr;
    // Hands the tree to the caller: with a count of 0 the destructor does not free it.
    st.operand_count = 0;
    return st.operands[0];
}

}  // namespace

search_exp* search_exp_alloc() {
    return static_cast<search_exp*>(xcalloc(MEM_DMS_SEARCH, sizeof(search_exp), __LINE__, __FILE__));
}

void search_exp_free(search_exp* node) { xfree(MEM_DMS_SEARCH, node); }

// Siblings are followed in the loop and only groups recurse. next is read before the node is
// freed.
void search_free(search_exp* tree) {
    while (tree) {
        search_exp* next = tree->next;
        if (tree->is_group) search_free(tree->child);
        search_exp_free(tree);
        tree = next;
    }
}

int32_t search_token_get(const char** cursor, strpnt* token) {
    DLNA_REQUIRE(cursor && *cursor && token);
    const char* p = *cursor;
    while (*p && dlna_isspace(static_cast<unsigned char>(*p))) ++p;
    token->ptr = p;
    token->len = 0;
    if (!*p) {
        *cursor = p;
        return SEARCH_END;
    }
    if (*p == '(' || *p == ')') {
        token->len = 1;
        *cursor = p + 1;
        return *p == '(' ? SEARCH_OPEN : SEARCH_CLOSE;
    }
    if (*p == '"') {
        // The text between the quotes is handed out raw: a\"b is a token of 4 characters,
        // backslash included. Skipping escaped pairs keeps an escaped quote from ending the
        // string.
        const char* end = p + 1;
        while (*end && *end != '"') end += end[0] == '\\' && (end[1] == '"' || end[1] == '\\') ? 2 : 1;
        if (!*end) return SEARCH_BAD_TOKEN;
        token->ptr = p + 1;
        token->len = static_cast<uint32_t>(end - p - 1);
        *cursor = end + 1;
        return SEARCH_WORD;
    }
    // Only white space, a parenthesis or the end closes a word, so an operator needs white space
    // around it: a=b is one word.
    const char* end = p;
    while (*end && !dlna_isspace(static_cast<unsigned char>(*end)) && *end != '(' && *end != ')') ++end;
    token->len = static_cast<uint32_t>(end - p);
    *cursor = end;
    return keyword_code(token);
}

int32_t search_exp_is_supported(const strpnt* property) {
    DLNA_REQUIRE(property);
    const contents_property* p = contents_property_find(std::string_view(property->ptr, property->len));
    return p && p->searchable ? 1 : 0;
}

int32_t operator_priority(int32_t op) { return op == SEARCH_AND ? 1 : 0; }

// The operator is stored on the right node, as its link to the one before. On failure neither
// operand has been changed and both still belong to the caller.
search_exp* merge_expression(search_exp* left, search_exp* right, int32_t op) {
    DLNA_REQUIRE(left && right && is_logical(op));
    search_exp* group = search_exp_alloc();
    if (!group) return nullptr;
    group->is_group = 1;
    group->child = left;
    left->next = right;
    right->link = op;
    return group;
}

// A lone "*" becomes an exists test with the property "*", without a check against the supported
// properties.
search_exp* search_parse(const char* text) {
    DLNA_REQUIRE(text);
    if (text[0] == '*' && text[1] == '\0') {
        search_exp* node = search_exp_alloc();
        if (!node) return nullptr;
        node->property = {text, 1};
        node->op = SEARCH_OP_EXISTS;
        node->value_kind = SEARCH_TRUE;
        return node;
    }
    return search_parse_func(text);
}

// A null tree holds for every object, so a caller must tell a failed parse, which is also null,
// from absent criteria.
int32_t search_eval(const search_exp* tree, contents* object, search_match_func match) {
    DLNA_REQUIRE(match);
    if (!tree) return 1;
    auto value_of = [&](const search_exp* node) -> int32_t {
        if (node->is_group) return search_eval(node->child, object, match);
        // A property outside the capabilities never holds.
        if (node->op == SEARCH_WORD) return 0;
        // Reduced to 0 or 1 because the loop below compares with exactly 1.
        return match(node, object) ? 1 : 0;
    };
    int32_t value = value_of(tree);
    // Leaving early skips match calls that cannot change the result. This is right because
    // merge_expression puts just two nodes in a group, so one operator decides it.
    for (const search_exp* m = tree->next; m; m = m->next) {
        if (m->link == SEARCH_AND && value == 0) return 0;
        if (m->link == SEARCH_OR && value == 1) return 1;
        value = value_of(m);
    }
    return value;
}
