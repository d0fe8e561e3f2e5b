/*
 * Runs the release check behind the `update`, `--version` and `hook update-check` commands and
 * prints the texts built from its result. Each takes the check as a parameter so tests can replace
 * it. Only run_update reports a failure, and only a ManifestError; any other exception escapes it,
 * while the other two swallow every exception and return 0.
 */
#include "src/cli/update_commands.h"

#include <ostream>

namespace velmaris::cli {

std::optional<update::UpdateInfo> process_update_check(std::string_view version) {
  return update::check_for_updates(version);
}

int run_update(Streams streams, const UpdateCheck& check) {
  std::optional<update::UpdateInfo> info;
  try {
    info = check(kVersion);
  } catch (const update::ManifestError& e) {
    // The running version is still printed before the error, so the user sees it even when the
    // manifest cannot be used.
    streams.out << "Current: " << kVersion << "\n" << std::flush;
    streams.err << "velmaris: error: the release manifest has an unexpected shape: " << e.what() << "\n";
    return 1;
  }
  streams.out << update::update_command_text(kVersion, info) << std::flush;
  return 0;
}

int print_version_notice(Streams streams, const UpdateCheck& check) {
  try {
    streams.out << update::version_notice_text(check(kVersion)) << std::flush;
  } catch (...) {
    // The version line stands whatever the release check does.
  }
  return 0;
}

int run_hook_update_check(Streams streams, const UpdateCheck& check) {
  try {
    streams.err << update::hook_notice_text(kVersion, check(kVersion)) << std::flush;
  } catch (...) {
    // The session-start hook never disturbs the session.
  }
  return 0;
}

}  // namespace velmaris::cli
