// jdf-encode: asks the running encoder service for the JDF job ticket of a document.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "DocumentReference.h"
#include "ErrorLine.h"
#include "RecordsSetting.h"
#include "ServiceConnection.h"
#include "ServiceSocketPath.h"
#include "TicketOptions.h"
#include "WholeFile.h"
#include "mervalox/IJdfEncoderServer.h"
#include "mervalox/Version.h"
#include "quorl/ipc/Transport.h"

#if defined(_WIN32)
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace {

using quorl::iface::mervalox::IJdfEncoderServer;
using quorl::iface::mervalox::IJdfEncoderSession;
using quorl::ipc::FailureKind;

// Exit statuses a script can tell apart.
constexpr int kEncoded = 0;
constexpr int kRefused = 1;
constexpr int kUsage = 2;
constexpr int kNoService = 3;
constexpr int kNotWritten = 4;

constexpr const char* kProgram = "jdf-encode";
constexpr const char* kStandardStream = "-";
#if defined(_WIN32)
constexpr const char* kNoServerAt = "no server offers pipe ";
#else
constexpr const char* kNoServerAt = "no socket at ";
#endif

constexpr const char* kFooter =
    "Exit status: 0 the ticket was written (with --check: the settings printed; with --ping: the\n"
    "service answered); 1 the service refused settings this program accepts, as a server of another\n"
    "version may (its reason on standard error); 2 a usage error (an option, the ticket file, or\n"
    "settings the service's rules refuse: the reason); 3 no service to talk to, or the connection to\n"
    "it was lost; 4 the ticket could not be written (the system's reason on standard error), nor\n"
    "this help.\n"
    "The records of the library and the runtime go to standard error only with --verbose, or where\n"
    "MERVALOX_RECORDS says (stderr, off or a file).";

constexpr const char* kSettings =
    "The limits of the connection, each a whole number in digits within its range (see jdf-encode(1)):\n"
    "  MERVALOX_CALL_TIMEOUT_MS  ms for each wait of a call (default 120000; 1 to 86400000)\n"
    "  MERVALOX_HANDSHAKE_TIMEOUT_MS\n"
    "                            ms for the server's hello (default 10000; 0 to 86400000, 0: no limit)\n"
    "  MERVALOX_MAX_FRAME_BYTES  largest message, in bytes (default 67108864; 64 to 1073741824)\n"
    "  MERVALOX_CHANNELS_PER_CONNECTION\n"
    "                            channels for calls that overlap (default 64; 1 to 256)\n"
    "  MERVALOX_MAX_STUBS        objects one connection may hold (default 65536; 1 to 16777216)\n"
    "  MERVALOX_FRAME_TRACE      1: a trace record per message (default 0; 0 to 1)";

// This program's own file, or an empty path when the system does not say.
std::filesystem::path ProgramFile() {
  std::error_code error;
#if defined(_WIN32)
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (length == 0) return {};
    if (length < name.size()) {
      name.resize(length);
      return name;
    }
    if (name.size() >= 32768) return {};
    name.resize(name.size() * 2);
  }
#else
  std::filesystem::path file = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : file;
#endif
}

// The sample ticket file with every key, where this installation put it; in a build tree, the
// source tree's.
std::string ExampleTicketFile() {
  std::error_code error;
  const std::filesystem::path installed =
      ProgramFile().parent_path() / MERVALOX_EXAMPLES_FROM_PROGRAM / "ticket.json";
  if (std::filesystem::is_regular_file(installed, error))
    return std::filesystem::weakly_canonical(installed, error).make_preferred().string();
  const std::filesystem::path source = std::filesystem::path(MERVALOX_SOURCE_EXAMPLES_DIR) / "ticket.json";
  if (std::filesystem::is_regular_file(source, error)) return source.string();
  return "share/doc/mervalox/examples/ticket.json of the installation";
}

void Say(const std::string& line) { mervalox::apps::WriteErrorLine(kProgram, line); }

// The one line that says why there is no service, from what the transport found.
int NoService() {
  const quorl::ipc::Failure failure = quorl::ipc::LastFailure();
  const std::string socket = mervalox::apps::ServiceSocketPath();
  std::string why;
  switch (failure.kind) {
    case FailureKind::kNone:
      // Connected, but the service's answer to CONNECT never came.
      Say("lost the connection to service MERVALOX at " + socket + " (did jdf-encoder-server stop?)");
      return kNoService;
    case FailureKind::kNoServer:
      // A pipe exists only while a server has it open; a socket file can outlive its server.
      why = std::string(kNoServerAt) + socket + " (is jdf-encoder-server running?)";
      break;
    case FailureKind::kNotAnswering:
      why = "no server answers at " + socket +
            " (is jdf-encoder-server running? One that ended abruptly leaves its socket behind)";
      break;
    default:
      why = failure.reason;
      break;
  }
  Say("cannot connect to service MERVALOX: " + why);
  return kNoService;
}

// What this program wrote of itself to standard output (the help, the version, --ping's line),
// flushed and checked to the end: kEncoded, or kNotWritten with the system's reason. Set errno to
// 0 before the writes.
int StandardOutputWritten() {
  std::cout.flush();
  if (std::cout && std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return kEncoded;
  Say(std::string("cannot write to standard output: ") +
      (errno != 0 ? std::strerror(errno) : "the write failed") + " (send it where it can be written)");
  return kNotWritten;
}

int LostService() {
  Say("lost the connection to service MERVALOX at " + mervalox::apps::ServiceSocketPath() +
      " (did jdf-encoder-server stop?)");
  return kNoService;
}

// Writes `ticket` to standard output (`path` empty or "-"), every write and the flush checked, or
// to the file `path` whole. Returns the system's reason on failure.
std::optional<std::string> WriteTicket(const std::string& ticket, const std::string& path) {
  if (!path.empty() && path != kStandardStream) return mervalox::apps::WriteWholeFile(path, ticket);
  errno = 0;
  const bool written = std::fwrite(ticket.data(), 1, ticket.size(), stdout) == ticket.size() &&
                       std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
  if (written) return std::nullopt;
  return std::string(errno != 0 ? std::strerror(errno) : "the write failed");
}

// Writes `text` as WriteTicket does; says why it could not and gives the exit status.
int WriteOrSay(const std::string& text, const std::string& path) {
  if (auto reason = WriteTicket(text, path)) {
    const bool toFile = !path.empty() && path != kStandardStream;
    Say("cannot write the ticket to " + (toFile ? path : std::string("standard output")) + ": " + *reason +
        (toFile ? " (choose a file in a directory you can write, with room, with -o)"
                : " (send standard output where it can be written, or name a file with -o)"));
    return kNotWritten;
  }
  return kEncoded;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Writes the JDF job ticket for a document, made by the running jdf-encoder-server from the\n"
      "settings given as options or in a JSON ticket file (options override the file).",
      kProgram};
  app.set_version_flag("--version", std::string(kProgram) + " " + MERVALOX_VERSION_STRING);
  app.footer(std::string(kFooter) + "\n" + kSettings);
  std::string documentUrl;
  std::string ticketFile;
  std::string outputFile;
  std::string clientName = kProgram;
  bool verbose = false;
  bool ping = false;
  bool check = false;
  bool listMedia = false;
  // Required but with --ping, --list-media and --check, which the main body checks: CLI11 cannot
  // say so.
  CLI::Option* document =
      app.add_option("DOCUMENT-URL", documentUrl,
                     "The document the ticket prints (required, but for --check and --list-media)");
  app.add_option(
      "--ticket", ticketFile,
      "JSON file of ticket settings, - for standard input (every key: " + ExampleTicketFile() + ")");
  app.add_option("-o,--output", outputFile, "Write the ticket to this file; - is standard output")
      ->default_str("standard output");
  app.add_option("--client-name", clientName, "Name this client gives the service")->capture_default_str();
  app.add_flag("-v,--verbose", verbose, "Write the library's and the runtime's records to standard error");
  app.add_flag("--ping", ping,
               "Only ask whether the service answers: print its version and where it is, exit 0, or 3 "
               "with the reason")
      ->excludes(document);
  app.add_flag("--check", check,
               "Check the settings by the service's rules without a server; print them as a ticket file");
  app.add_flag("--list-media", listMedia, "List every sheet size name the ticket knows, with its size");
  const mervalox::apps::TicketOptions ticketOptions(app);

#if !defined(_WIN32)
  // Whatever this program writes past the file size limit (ulimit -f) is then a failed write,
  // reported, the file left as it was, rather than the end of the program.
  std::signal(SIGXFSZ, SIG_IGN);
#endif

  quorl::iface::pallondra::TicketSettings settings;
  try {
    app.parse(argc, argv);
    if (listMedia) return WriteOrSay(mervalox::apps::KnownMediaTable(), kStandardStream);
    if (document->count() == 0 && !check && !ping) throw CLI::RequiredError(document->get_name());
    if (!ticketFile.empty()) mervalox::apps::ReadTicketFile(ticketFile, settings);
    ticketOptions.Apply(settings);
  } catch (const CLI::Success& done) {
    // The help or the version, written to the end, or a failure like any other write's.
    errno = 0;
    return app.exit(done) != 0 ? kUsage : StandardOutputWritten();
  } catch (const CLI::ParseError& error) {
    Say(std::string(error.what()) + " (see " + kProgram + " --help)");
    return kUsage;
  } catch (const mervalox::apps::TicketFileError& error) {
    Say(error.what());
    return kUsage;
  }

  // The service's own rules, before connecting: a setting it would refuse is a usage error,
  // with or without a server. Without a document, --check judges the settings alone.
  const std::string reference =
      document->count() > 0 ? mervalox::apps::ResolveDocumentReference(documentUrl) : "document.pdf";
  if (const auto refusal = ping ? std::nullopt : mervalox::apps::CheckTicketSettings(reference, settings)) {
    Say("the settings cannot make a ticket: " + *refusal);
    return kUsage;
  }
  if (check) return WriteOrSay(mervalox::apps::TicketJson(settings), outputFile);

  // Quiet unless asked: the last line this program writes says what went wrong.
  mervalox::apps::ChooseRecords(verbose);

  std::string ticket;
  std::string answered;  // the service's version and where it is
  try {
    const mervalox::apps::ServiceConnection connection = mervalox::apps::ConnectToService();
    const std::shared_ptr<IJdfEncoderServer>& server = connection.server;
    if (!server) return NoService();
    answered = "service MERVALOX " + connection.serverVersion + " at " + mervalox::apps::ServiceSocketPath();
    if (ping) {
      errno = 0;
      std::cout << answered << " answers\n";
      return StandardOutputWritten();
    }
    std::shared_ptr<IJdfEncoderSession> session = server->registerEncoderClient(clientName);
    if (!session) return LostService();

    if (!session->encodeTicket(reference, settings, ticket)) {
      // A lost connection leaves the text empty; a refusal always says why.
      if (ticket.empty()) return LostService();
      Say("the service refused the ticket: " + ticket);
      return kRefused;
    }
  } catch (const std::exception& error) {
    // A reply too short for its fields, or settings too large to send.
    Say("the call to service MERVALOX at " + mervalox::apps::ServiceSocketPath() +
        " failed: " + error.what() + " (are jdf-encode and jdf-encoder-server the same version?)");
    return kNoService;
  }

  const int written = WriteOrSay(ticket, outputFile);
  if (written == kEncoded && verbose) Say("ticket from " + answered);
  return written;
}
