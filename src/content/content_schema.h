// The content database's tables, shared with the game client, which reads
// the same file: names, declared types and constraints are a file format and
// must not change. There is no schema version and no migration.
#pragma once

#include <string_view>

namespace orvod {

// Creates whatever is missing, in one multi-statement execution.
extern const std::string_view kContentSchemaSql;

}  // namespace orvod
