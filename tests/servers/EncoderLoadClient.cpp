// A client process of the library for the cross-process tests: connects to the encoder test
// server (EncoderTestServer.cpp), registers a session per thread and `--sessions` more that it
// only holds, says "ready", then has each thread encode `--calls` tickets (0: until standard
// input ends, or it is killed), every one carrying data of its own that the echoed reply must
// hold. At the end it says
//   calls <made> ok <echoed correctly> wrong <answered with another reply> lost <no reply>
// and exits with 0 if every call was answered correctly, 1 if not, 3 without a service.
//
//   mervalox_encoder_load_client --tag TEXT [--threads N] [--calls N] [--sessions N]

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mervalox/IJdfEncoderServer.h"

namespace {

using quorl::iface::mervalox::IJdfEncoderServer;
using quorl::iface::mervalox::IJdfEncoderSession;
using quorl::iface::mervalox::TicketSettings;

void Say(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] ssize_t written = write(STDOUT_FILENO, text.data(), text.size());
}

struct Totals {
  std::atomic<long> made{0};
  std::atomic<long> ok{0};
  std::atomic<long> wrong{0};
  std::atomic<long> lost{0};
};

// Call `i` of thread `thread`: an input and settings no other call of any client has.
void MakeCall(const std::string& tag, int thread, long i, std::string& input, TicketSettings& settings) {
  const std::string id = tag + "/" + std::to_string(thread) + "/" + std::to_string(i);
  // Mostly small, now and then past the transport's read buffer.
  std::mt19937 random(static_cast<unsigned>(std::hash<std::string>{}(id)));
  const std::size_t size = i % 97 == 13 ? 40000 + random() % 30000 : random() % 600;
  input = id + ":" + std::string(size, static_cast<char>('a' + random() % 26));
  settings.jobId = id + "#" + std::to_string(random());
  settings.jobName = "job " + std::to_string(random());
  settings.copies = static_cast<std::int32_t>(i % 1000) + 1;
  settings.pageRanges = std::to_string(thread) + "-" + std::to_string(i % 50 + 1);
}

void Run(const std::shared_ptr<IJdfEncoderSession>& session, const std::string& tag, int thread, long calls,
         const std::atomic<bool>& stop, Totals& totals) {
  std::string input;
  TicketSettings settings;
  for (long i = 0; calls == 0 ? !stop.load() : i < calls; ++i) {
    MakeCall(tag, thread, i, input, settings);
    std::string output;
    const bool succeeded = session->encodeTicket(input, settings, output);
    ++totals.made;
    if (!succeeded && output.empty())
      ++totals.lost;
    else if (succeeded && output == "echo:" + input + ":" + settings.jobId)
      ++totals.ok;
    else
      ++totals.wrong;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string tag = std::to_string(getpid());
  int threads = 4;
  long calls = 1000;
  int extraSessions = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--tag")
      tag = argv[i + 1];
    else if (option == "--threads")
      threads = std::atoi(argv[i + 1]);
    else if (option == "--calls")
      calls = std::atol(argv[i + 1]);
    else if (option == "--sessions")
      extraSessions = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }

  const std::shared_ptr<IJdfEncoderServer> server = IJdfEncoderServer::Connect();
  if (!server) {
    Say("no service");
    return 3;
  }
  std::vector<std::shared_ptr<IJdfEncoderSession>> sessions;
  for (int i = 0; i < threads + extraSessions; ++i) {
    sessions.push_back(server->registerEncoderClient(tag + "/" + std::to_string(i)));
    if (!sessions.back()) {
      Say("no session");
      return 3;
    }
  }
  Say("ready");

  Totals totals;
  std::atomic<bool> stop{false};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t)
    running.emplace_back([&, t] { Run(sessions[static_cast<std::size_t>(t)], tag, t, calls, stop, totals); });
  if (calls == 0) {
    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    stop = true;
  }
  for (std::thread& thread : running) thread.join();
  Say("calls " + std::to_string(totals.made.load()) + " ok " + std::to_string(totals.ok.load()) + " wrong " +
      std::to_string(totals.wrong.load()) + " lost " + std::to_string(totals.lost.load()));
  return totals.ok.load() == totals.made.load() ? 0 : 1;
}
