// What libmervalox shows its users: the reference marshallers, the eight ToString instances and
// the three service entry points. Stubs, proxies, the connector and the codecs stay inside.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

using ::testing::IsEmpty;

struct Symbol {
  char type;
  std::string name;
};

// `nm -DC --defined-only` of the shared library: every defined dynamic symbol, demangled.
std::vector<Symbol> ExportedSymbols() {
  const std::string command = std::string("nm -DC --defined-only '") + MERVALOX_SHARED_LIBRARY + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  ::pclose(pipe);

  std::vector<Symbol> symbols;
  std::istringstream lines(output);
  static const std::regex line(R"(^[0-9a-fA-F]+ (\w) (.+)$)");
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (std::regex_match(text, match, line)) symbols.push_back({match[1].str()[0], match[2].str()});
  }
  return symbols;
}

const std::string kNs = "quorl::iface::mervalox::";
const std::string kString = "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";

std::set<std::string> Expected() {
  const std::string stream = "std::shared_ptr<quorl::ipc::ByteStream>";
  const std::string handler = "std::shared_ptr<quorl::ipc::ConnectionHandler>";
  std::set<std::string> expected;
  for (const std::string interface : {"Session", "Server"}) {
    const std::string marshaller = kNs + "JdfEncoder" + interface + "Marshaller::";
    const std::string reference = "std::shared_ptr<" + kNs + "IJdfEncoder" + interface + ">";
    expected.insert(marshaller + "Encode(" + stream + ", " + reference + ", " + handler + ")");
    expected.insert(marshaller + "Decode(" + stream + ", " + handler + ")");
    expected.insert(marshaller + "SizeOf(" + reference + ")");
  }
  for (const std::string& type :
       {std::string("unsigned char"), std::string("int"), std::string("double"), kString,
        "std::shared_ptr<" + kNs + "IJdfEncoderServer>", "std::shared_ptr<" + kNs + "IJdfEncoderSession>",
        std::string("long long"), std::string("bool")}) {
    const std::string argument = type.back() == '>' ? type + " " : type;
    expected.insert(kString + " " + kNs + "ToString<" + argument + ">(" + type + " const&)");
  }
  expected.insert(kNs + "IJdfEncoderServer::Connect()");
  expected.insert(kNs + "IJdfEncoderServer::RegisterServer(std::shared_ptr<" + kNs + "IJdfEncoderServer>)");
  expected.insert(kNs + "IJdfEncoderServer::UnregisterServer()");
  return expected;
}

TEST(ExportedSymbolsTest, ExportsExactlyTheMarshallersToStringAndTheEntryPoints) {
  const std::vector<Symbol> symbols = ExportedSymbols();
  ASSERT_FALSE(symbols.empty()) << "nm found no symbols in " << MERVALOX_SHARED_LIBRARY;

  std::set<std::string> ours;
  for (const Symbol& symbol : symbols)
    if (symbol.name.find("quorl::iface::mervalox") != std::string::npos) ours.insert(symbol.name);
  EXPECT_EQ(ours, Expected());
}

// Beside our own, the only exported symbols are vague-linkage copies that the toolchain emits
// for the standard library's templates (weak, or unique objects); they are no part of the
// library's interface, and nothing of ours hides among them. The runtime's exception type is
// not among them: its vtable and typeinfo live in the runtime's library alone.
TEST(ExportedSymbolsTest, EverythingElseIsTheToolchainsVagueLinkage) {
  std::vector<std::string> unexpected;
  for (const Symbol& symbol : ExportedSymbols()) {
    if (symbol.name.find("quorl::iface::mervalox") != std::string::npos) continue;
    const bool vague = symbol.type == 'W' || symbol.type == 'V' || symbol.type == 'u';
    const bool foreign =
        (symbol.name.rfind("std::", 0) == 0 || symbol.name.find(" std::") != std::string::npos) &&
        symbol.name.find("quorl::") == std::string::npos;
    if (!vague || !foreign) unexpected.push_back(std::string(1, symbol.type) + " " + symbol.name);
  }
  EXPECT_THAT(unexpected, IsEmpty());
}

}  // namespace
