// The console presentations of the release check: `update`, the notice after the
// `--version` line and `hook update-check`.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "src/cli/cli.h"
#include "src/update/release_check.h"

namespace velmaris::cli {

// The release check with the running version; replaceable for tests.
using UpdateCheck = std::function<std::optional<update::UpdateInfo>(std::string_view version)>;

// The real check (check_for_updates with the process's seams).
std::optional<update::UpdateInfo> process_update_check(std::string_view version);

// `update`: the report on standard output, status 0. A manifest of an unexpected shape is
// reported on standard error after the "Current:" line, status 1.
int run_update(Streams streams, const UpdateCheck& check = process_update_check);

// What follows the `--version` line: the update notice, or nothing; every failure of the
// check swallowed. Status 0.
int print_version_notice(Streams streams, const UpdateCheck& check = process_update_check);

// `hook update-check`: the notice on standard error only with an update; every failure of
// the check swallowed. Status 0.
int run_hook_update_check(Streams streams, const UpdateCheck& check = process_update_check);

}  // namespace velmaris::cli
