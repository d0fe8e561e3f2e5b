#include "src/server/update_tool.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "build_info.h"
#include "src/config/server_config.h"

namespace velmaris::server {
namespace {

namespace asio = boost::asio;

// What the worker thread hands back. The thread owns a reference, so the state outlives an
// abandoned call; it touches no Asio object, only this state and the eventfd, which wakes the
// waiting coroutine through the loop's reactor. So a call cancelled, or a loop gone, while the
// check still runs leaves nothing dangling.
struct Handoff {
  std::mutex mutex;
  std::optional<update::UpdateInfo> info;
  int event = -1;  // eventfd the worker writes once it is done
  ~Handoff() {
    if (event >= 0) ::close(event);
  }
};

// check_for_updates on a thread of its own, awaited on the loop; any failure is nothing.
asio::awaitable<std::optional<update::UpdateInfo>> check_off_the_loop(std::string version) {
  auto handoff = std::make_shared<Handoff>();
  handoff->event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (handoff->event < 0) co_return std::nullopt;
  const int wake_fd = ::dup(handoff->event);
  if (wake_fd < 0) co_return std::nullopt;
  asio::posix::stream_descriptor wake(co_await asio::this_coro::executor, wake_fd);
  try {
    std::thread([handoff, version = std::move(version)] {
      std::optional<update::UpdateInfo> info;
      try {
        info = update::check_for_updates(version);
      } catch (...) {
        info.reset();  // a failure of the check counts as no update
      }
      {
        std::lock_guard lock(handoff->mutex);
        handoff->info = std::move(info);
      }
      const std::uint64_t one = 1;
      (void)!::write(handoff->event, &one, sizeof one);
    }).detach();
  } catch (const std::system_error&) {
    co_return std::nullopt;  // no thread to be had
  }
  std::uint64_t count = 0;
  co_await wake.async_read_some(asio::buffer(&count, sizeof count), asio::use_awaitable);
  std::lock_guard lock(handoff->mutex);
  co_return std::move(handoff->info);
}

}  // namespace

std::string check_updates_text(std::string_view version, const std::optional<update::UpdateInfo>& info) {
  if (!info) return "Velmaris " + std::string(version) + " is up to date.";
  std::string text = "Update available!\n  Current: " + std::string(version) + "\n  Latest:  " + info->latest +
                     "\n\nTo update:\n  curl -fsSL " + info->install_url + " | bash\n";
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
    const std::optional<update::UpdateInfo> info = co_await check_off_the_loop(VELMARIS_VERSION);
    co_return mcp::ToolResult::success(check_updates_text(VELMARIS_VERSION, info));
  };
  return tool;
}

void log_update_notice(std::string_view version) noexcept {
  try {
    if (auto text = update::startup_notice_text(version, update::check_for_updates(version))) {
      config::server_logger().info(*text);
    }
  } catch (...) {
    // A failing check never stops the start and leaves no record.
  }
}

}  // namespace velmaris::server
