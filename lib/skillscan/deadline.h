// The time budget of the scan running on the calling thread: Scanner::scan sets it for one
// skill, and the analysers look at it between files and inside their bounded loops (pattern
// searches, parses), so no input makes one skill's scan run past it by more than one step.
#pragma once

#include <chrono>

namespace skillscan::detail {

using ScanClock = std::chrono::steady_clock;

// The bounds on one file's pattern searches and parses are set for optimised code; a build
// without optimisation (the debug and sanitized test builds, several times slower) gets this
// many times as long, so a busy machine running those builds does not cut real code short.
#ifdef NDEBUG
inline constexpr int kFileBoundScale = 1;
#else
inline constexpr int kFileBoundScale = 8;
#endif

// The deadline of this thread's scan; time_point::max() outside a scan.
ScanClock::time_point& scan_deadline();

inline bool scan_time_is_up() {
  const ScanClock::time_point d = scan_deadline();
  return d != ScanClock::time_point::max() && ScanClock::now() >= d;
}

// Sets this thread's scan deadline for its lifetime, and puts the one before back after.
class ScanDeadline {
 public:
  explicit ScanDeadline(ScanClock::time_point deadline) : before_(scan_deadline()) {
    scan_deadline() = deadline < before_ ? deadline : before_;
  }
  ~ScanDeadline() { scan_deadline() = before_; }
  ScanDeadline(const ScanDeadline&) = delete;
  ScanDeadline& operator=(const ScanDeadline&) = delete;

 private:
  ScanClock::time_point before_;
};

}  // namespace skillscan::detail
