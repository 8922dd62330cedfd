#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace mervalox::apps {

// What the server has served, for the service manager's STATUS= (what `systemctl status` shows):
// the sessions open and the tickets answered. The counts may change on any thread at once.
class ServiceStatus {
 public:
  explicit ServiceStatus(std::string where) : where_(std::move(where)) {}
  ~ServiceStatus() { StopTelling(); }
  ServiceStatus(const ServiceStatus&) = delete;
  ServiceStatus& operator=(const ServiceStatus&) = delete;

  void SessionOpened() { Change(+1, 0, 0); }
  void SessionEnded() { Change(-1, 0, 0); }
  // A ticket answered: written, or refused with its reason.
  void TicketAnswered(bool written) { Change(0, written ? 1 : 0, written ? 0 : 1); }

  // "serving at WHERE: sessions open 2, tickets written 40, refused 1"
  std::string Text() const;

  // Sends Text() as STATUS= now, and from a thread of its own again after each change, at most
  // once a second, until StopTelling. Nothing when no service manager listens ($NOTIFY_SOCKET).
  void StartTelling();
  // Ends that thread; returns at once if it was not started. Call it from the thread that started it.
  void StopTelling();

 private:
  void Change(int sessions, int written, int refused);
  void Tell();

  const std::string where_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t sessionsOpen_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t refused_ = 0;
  std::uint64_t changes_ = 0;  // counts every change, so the thread sees one it has not told
  bool stopping_ = false;
  std::thread teller_;
};

}  // namespace mervalox::apps
