/*
 * Builds the release-check parts of the server: a coroutine runs check_for_updates on another
 * thread and turns every failure into "no update", check_updates_text turns that result into the
 * tool's answer, and check_updates_tool wires both into an MCP handler that never fails.
 * log_update_notice is the synchronous counterpart for start-up.
 */
#include "src/server/update_tool.h"

#include <functional>
#include <utility>

#include "build_info.h"
#include "src/config/server_config.h"
#include "src/server/off_loop.h"

namespace velmaris::server {
namespace {

namespace asio = boost::asio;

// check_for_updates off the loop; any failure, of the check or of the hand-off, is nothing.
asio::awaitable<std::optional<update::UpdateInfo>> check_off_the_loop(std::string version) {
  using Info = std::optional<update::UpdateInfo>;
  // The lambda owns its copy of the version, so the work handed off reads nothing from this
  // coroutine's frame.
  std::function<Info()> check = [version = std::move(version)]() -> Info {
    try {
      return update::check_for_updates(version);
    } catch (...) {
      return std::nullopt;  // a failure of the check counts as no update
    }
  };
  try {
    Info info = co_await run_off_the_loop<Info>(std::move(check));
    co_return info;
  } catch (const OffLoopUnavailable&) {
    co_return std::nullopt;  // no thread to be had
  }
}

}  // namespace

std::string check_updates_text(std::string_view version, const std::optional<update::UpdateInfo>& info) {
  if (!info) return "Velmaris " + std::string(version) + " is up to date.";
  std::string text = "Update available!\n  Current: " + std::string(version) + "\n  Latest:  " + info->latest +
                     "\n\nTo update:\n  curl -fsSL " + info->install_url + " | bash\n";
  // The direct-download line is optional: it appears only when the check gave a download URL.
  if (info->download_url) text += "\nDirect download: " + *info->download_url;
  return text;
}

mcp::Tool check_updates_tool(std::shared_ptr<const ServerContext>) {
  mcp::Tool tool;
  tool.name = "check_updates";
  tool.description_lines = {"Check if a newer version of Velmaris is available.", "",
                            "Compares the running version against the latest release.",
                            "Uses a 24-hour cache to avoid repeated network calls."};
  tool.annotations = mcp::Annotations{
      .title = "Check for Updates", .read_only = true, .destructive = false, .idempotent = true, .open_world = true};
  tool.handler = [](mcp::Json) -> asio::awaitable<mcp::ToolResult> {
    // The same build version goes to the check and to the text, so the "Current" line always names
    // the version that was compared.
    const std::optional<update::UpdateInfo> info = co_await check_off_the_loop(VELMARIS_VERSION);
    co_return mcp::ToolResult::success(check_updates_text(VELMARIS_VERSION, info));
  };
  return tool;
}

void log_update_notice(std::string_view version) noexcept {
  try {
    // The check runs on the calling thread. A record is written only when startup_notice_text
    // gives a text.
    if (auto text = update::startup_notice_text(version, update::check_for_updates(version))) {
      config::server_logger().info(*text);
    }
  } catch (...) {
    // A failing check never stops the start and leaves no record.
  }
}

}  // namespace velmaris::server
