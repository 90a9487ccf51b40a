// Reason phrases of the status codes that the system sends.
#pragma once

#include <cstdint>

// "" for an unlisted code of classes 1 to 5; a code outside 100 to 599 is a
// precondition violation.
const char* http_code_str(int32_t code);
