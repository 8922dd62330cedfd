// The named-pipe transport's checks as units: user SIDs and their comparison, the pipe's name and
// security descriptor, and the reasons a peer is refused. Wine gives every process the same SID,
// so the comparison of two different users is shown here rather than between processes.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "PipeName.h"
#include "PipePeer.h"
#include "PipeSecurity.h"
#include "UserSid.h"

namespace {

using quorl::ipc::named_pipe::DefaultPipeName;
using quorl::ipc::named_pipe::OwnerOnlyDescriptor;
using quorl::ipc::named_pipe::PipeEnd;
using quorl::ipc::named_pipe::PipeNameFor;
using quorl::ipc::named_pipe::PipeNameProblem;
using quorl::ipc::named_pipe::PipePeer;
using quorl::ipc::named_pipe::PipeSecurity;
using quorl::ipc::named_pipe::RefusalReason;
using quorl::ipc::named_pipe::UserSid;

constexpr char kUserA[] = "S-1-5-21-1004336348-1177238915-682003330-1001";
constexpr char kUserB[] = "S-1-5-21-1004336348-1177238915-682003330-1002";

UserSid Sid(const std::string& text) {
  const std::optional<UserSid> sid = UserSid::FromText(text);
  EXPECT_TRUE(sid.has_value()) << text;
  return sid.value_or(*UserSid::FromText("S-1-0-0"));
}

// Sets an environment variable for one test and restores it after.
class ScopedSetting {
 public:
  ScopedSetting(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t old[512];
    const DWORD length = GetEnvironmentVariableW(name, old, 512);
    had_ = length > 0 && length < 512;
    if (had_) old_.assign(old, length);
    SetEnvironmentVariableW(name, value);
  }
  ~ScopedSetting() { SetEnvironmentVariableW(name_, had_ ? old_.c_str() : nullptr); }

 private:
  const wchar_t* name_;
  bool had_ = false;
  std::wstring old_;
};

TEST(UserSidTest, ThisProcessRunsAsAUserItsTokenNames) {
  std::string error;
  const std::optional<UserSid> self = UserSid::OfCurrentProcess(error);
  ASSERT_TRUE(self.has_value()) << error;
  EXPECT_EQ(self->Text().rfind("S-1-", 0), 0u) << self->Text();
  EXPECT_EQ(UserSid::FromText(self->Text()), self);
  const std::optional<UserSid> byPid = UserSid::OfProcess(GetCurrentProcessId(), error);
  ASSERT_TRUE(byPid.has_value()) << error;
  EXPECT_EQ(*byPid, *self);
}

TEST(UserSidTest, SidsAreEqualOnlyWhenTheyNameTheSameUser) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {kUserA, kUserA, true},
      {kUserA, kUserB, false},                 // same domain, another user
      {kUserA, "S-1-5-18", false},             // SYSTEM
      {"S-1-5-21-1-2-3-1001", kUserA, false},  // same user number, another domain
  };
  for (const Case& c : cases) EXPECT_EQ(Sid(c.a) == Sid(c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(UserSidTest, TextThatIsNoSidIsRefused) {
  for (const char* text : {"", "S-1", "S-1-5-x", "user"})
    EXPECT_FALSE(UserSid::FromText(text).has_value()) << "'" << text << "'";
}

TEST(UserSidTest, AProcessThatIsNotThereHasNoUser) {
  std::string error;
  // Process ids are multiples of 4; this one is never given.
  EXPECT_FALSE(UserSid::OfProcess(0xFFFFFFF1u, error).has_value());
  EXPECT_NE(error.find("cannot open process 4294967281"), std::string::npos) << error;
}

TEST(PipeNameTest, TheDefaultNameIsPerUserAndService) {
  EXPECT_EQ(DefaultPipeName(kUserA, "MERVALOX"),
            std::string("\\\\.\\pipe\\mervalox-") + kUserA + "-MERVALOX");
  EXPECT_NE(DefaultPipeName(kUserA, "MERVALOX"), DefaultPipeName(kUserB, "MERVALOX"));
}

TEST(PipeNameTest, OnlyLocalPipeNamesAreTaken) {
  struct Case {
    std::string name;
    const char* problem;  // a part of the reason; empty: the name is taken
  };
  const Case cases[] = {
      {"\\\\.\\pipe\\mervalox-test", ""},
      {"\\\\.\\pipe\\" + std::string(256 - 9, 'x'), ""},
      {"\\\\.\\pipe\\" + std::string(256 - 8, 'x'), "longer than 256"},
      {"\\\\server\\pipe\\mervalox", "does not begin with"},
      {"mervalox", "does not begin with"},
      {"\\\\.\\pipe\\", "names no pipe"},
      {"\\\\.\\pipe\\a\\b", "has a backslash"},
  };
  for (const Case& c : cases) {
    const std::string problem = PipeNameProblem(c.name);
    if (*c.problem == '\0') {
      EXPECT_EQ(problem, "") << c.name;
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << c.name << ": " << problem;
    }
  }
}

TEST(PipeNameTest, TheSettingNamesThePipeOfEveryService) {
  std::string error;
  {
    const ScopedSetting setting(L"MERVALOX_PIPE_NAME", nullptr);
    EXPECT_EQ(PipeNameFor(kUserA, "MERVALOX", error), DefaultPipeName(kUserA, "MERVALOX")) << error;
  }
  {
    const ScopedSetting setting(L"MERVALOX_PIPE_NAME", L"\\\\.\\pipe\\mine");
    EXPECT_EQ(PipeNameFor(kUserA, "MERVALOX", error), "\\\\.\\pipe\\mine") << error;
    EXPECT_EQ(PipeNameFor(kUserA, "OTHER", error), "\\\\.\\pipe\\mine") << error;
  }
  {
    const ScopedSetting setting(L"MERVALOX_PIPE_NAME", L"C:\\temp\\mine");
    EXPECT_FALSE(PipeNameFor(kUserA, "MERVALOX", error).has_value());
    EXPECT_NE(error.find("MERVALOX_PIPE_NAME: 'C:\\temp\\mine' does not begin with"), std::string::npos)
        << error;
  }
  EXPECT_FALSE(PipeNameFor(kUserA, "A\\B", error).has_value());
  EXPECT_NE(error.find("service name A\\B makes no pipe name"), std::string::npos) << error;
}

TEST(PipeSecurityTest, TheDescriptorGivesTheOwnerAloneAllAccess) {
  EXPECT_EQ(OwnerOnlyDescriptor(kUserA), std::wstring(L"O:") +
                                             L"S-1-5-21-1004336348-1177238915-682003330-1001" +
                                             L"D:P(A;;GA;;;S-1-5-21-1004336348-1177238915-682003330-1001)");

  // Built for another user than this process's: the SID in it is the one given.
  const UserSid owner = Sid(kUserB);
  std::string error;
  std::optional<PipeSecurity> security = PipeSecurity::OwnerOnly(owner, error);
  ASSERT_TRUE(security.has_value()) << error;
  const PSECURITY_DESCRIPTOR descriptor = security->Descriptor();
  EXPECT_EQ(security->Attributes()->bInheritHandle, FALSE);

  PSID ownerSid = nullptr;
  BOOL defaulted = FALSE;
  ASSERT_NE(GetSecurityDescriptorOwner(descriptor, &ownerSid, &defaulted), 0);
  ASSERT_NE(ownerSid, nullptr);
  EXPECT_NE(EqualSid(ownerSid, owner.Get()), 0);

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_NE(GetSecurityDescriptorControl(descriptor, &control, &revision), 0);
  EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "inherited entries would widen the access";

  BOOL present = FALSE;
  PACL dacl = nullptr;
  ASSERT_NE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted), 0);
  ASSERT_TRUE(present && dacl != nullptr) << "no DACL gives everyone access";
  ACL_SIZE_INFORMATION size{};
  ASSERT_NE(GetAclInformation(dacl, &size, sizeof size, AclSizeInformation), 0);
  ASSERT_EQ(size.AceCount, 1u);
  void* entry = nullptr;
  ASSERT_NE(GetAce(dacl, 0, &entry), 0);
  const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(allowed->Mask, static_cast<ACCESS_MASK>(GENERIC_ALL));
  EXPECT_NE(EqualSid(const_cast<DWORD*>(&allowed->SidStart), owner.Get()), 0);
  EXPECT_EQ(EqualSid(const_cast<DWORD*>(&allowed->SidStart), Sid(kUserA).Get()), 0);
}

TEST(PipeSecurityTest, ADescriptorThatDoesNotParseIsRefused) {
  std::string error;
  EXPECT_FALSE(PipeSecurity::FromDescriptor(L"D:P(A;;GA;;;nobody)", error).has_value());
  EXPECT_NE(error.find("cannot build the pipe's security descriptor D:P(A;;GA;;;nobody)"), std::string::npos)
      << error;
}

TEST(PipePeerTest, APeerOfAnotherUserIsRefusedWithBothUsersNamed) {
  const UserSid self = Sid(kUserA);
  struct Case {
    PipePeer peer;
    PipeEnd end;
    std::string reason;  // empty: accepted
  };
  const Case cases[] = {
      {{40, Sid(kUserA), "", {}}, PipeEnd::kClient, ""},
      {{40, Sid(kUserA), "", {}}, PipeEnd::kServer, ""},
      {{40, Sid(kUserB), "", {}},
       PipeEnd::kClient,
       std::string("this server runs as ") + kUserA + " and serves only that user, not " + kUserB +
           " (process 40)"},
      {{40, Sid(kUserB), "", {}},
       PipeEnd::kServer,
       std::string("the server (process 40) runs as ") + kUserB + ", not as this user " + kUserA +
           ": another user's program holds the service's name"},
      {{40, std::nullopt, "cannot open process 40: Access is denied. (error 5)", {}},
       PipeEnd::kClient,
       "the identity of the client (process 40) cannot be read: cannot open process 40: Access is denied. "
       "(error 5)"},
      {{0, std::nullopt, "cannot learn the peer's process: The handle is invalid. (error 6)", {}},
       PipeEnd::kServer,
       "the identity of the server cannot be read: cannot learn the peer's process: The handle is invalid. "
       "(error 6)"},
  };
  for (const Case& c : cases) EXPECT_EQ(RefusalReason(self, c.peer, c.end), c.reason);
}

}  // namespace
