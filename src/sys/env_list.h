// Environment lists as the launch builds them: "NAME=value" entries in which
// a name may occur more than once.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace orvod {

// One entry per name, keeping the value of the last entry for each name, in
// the order of those last entries. Entries without "=" are kept as they are
// (once); empty entries are dropped. A leading "=" belongs to the name.
std::vector<std::string> dedupEnv(const std::vector<std::string>& env);

// Name to value, a later entry replacing an earlier one; entries without "="
// or starting with "=" are skipped.
std::map<std::string, std::string> envMap(const std::vector<std::string>& env);

// `env` with `value` put in front of variable `key`: the first "key=old"
// entry becomes "key=value:old" in place (an empty old value leaves a
// trailing ":"); without one, "key=value" is appended. An empty `value`
// changes nothing.
std::vector<std::string> prependEnvPath(std::vector<std::string> env, const std::string& key,
                                        const std::string& value);

// The environment of this process, in its existing order.
std::vector<std::string> currentEnviron();

}  // namespace orvod
