#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/sim_root.h"
#include "w32/ctl/files.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/security.h"
#include "w32/strings.h"

using namespace w32;

namespace {

constexpr char16_t kDriverSddl[] = u"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;FA;;;UD)(A;OICI;FRFX;;;WD)";

struct Descriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ULONG size = 0;
  explicit Descriptor(std::u16string_view sddl) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(std::u16string(sddl).c_str(), SDDL_REVISION_1, &sd,
                                                              &size))
      sd = nullptr;
  }
  ~Descriptor() { LocalFree(sd); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
};

std::string Text(PSECURITY_DESCRIPTOR sd) {
  LPWSTR out = nullptr;
  ULONG len = 0;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &out, &len))
    return "<error " + std::to_string(GetLastError()) + ">";
  std::string s = ToUtf8(std::u16string_view(out, len));
  LocalFree(out);
  return s;
}

TEST(SecurityDescriptor, TheDriverFolderTextHasWindowsLayout) {
  Descriptor d(kDriverSddl);
  ASSERT_NE(d.sd, nullptr) << GetLastError();
  // Header 20, ACL 8, ACEs 8 + SID: BA (2 sub-authorities) 24, SY 20, UD (6) 40, WD 20.
  EXPECT_EQ(d.size, 132u);
  SECURITY_DESCRIPTOR_RELATIVE h;
  std::memcpy(&h, d.sd, sizeof h);
  EXPECT_EQ(h.Revision, 1);
  EXPECT_EQ(h.Control, SE_SELF_RELATIVE | SE_DACL_PROTECTED | SE_DACL_PRESENT);
  EXPECT_EQ(h.Owner, 0u);
  EXPECT_EQ(h.Dacl, 20u);

  BOOL present = FALSE, defaulted = TRUE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(d.sd, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_FALSE(defaulted);
  ASSERT_EQ(reinterpret_cast<BYTE*>(dacl), static_cast<BYTE*>(d.sd) + 20);
  EXPECT_EQ(dacl->AclRevision, ACL_REVISION);
  EXPECT_EQ(dacl->AclSize, 112);
  EXPECT_EQ(dacl->AceCount, 4);
  const auto* first = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(dacl + 1);
  EXPECT_EQ(first->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(first->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  EXPECT_EQ(first->Header.AceSize, 24);
  EXPECT_EQ(first->Mask, FILE_ALL_ACCESS);
  const BYTE* sid = reinterpret_cast<const BYTE*>(&first->SidStart);
  EXPECT_EQ(GetLengthSid(const_cast<BYTE*>(sid)), 16u);
  EXPECT_EQ(sid[7], 5);  // NT authority
  EXPECT_EQ(*GetSidSubAuthority(const_cast<BYTE*>(sid), 1), 544u);

  // FR and FX together have no single name.
  EXPECT_EQ(Text(d.sd), "D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;FA;;;UD)(A;OICI;0x1200a9;;;WD)");
}

TEST(SecurityDescriptor, TextsRoundTrip) {
  for (const char16_t* sddl : {u"D:AI(D;;0x10;;;S-1-5-21-1-2-3-1001)(A;OICIID;GA;;;LS)", u"D:NO_ACCESS_CONTROL",
                               u"D:P", u"D:(A;NPIO;KR;;;AU)"}) {
    SCOPED_TRACE(ToUtf8(sddl));
    Descriptor d(sddl);
    ASSERT_NE(d.sd, nullptr) << GetLastError();
    EXPECT_TRUE(IsValidSecurityDescriptor(d.sd));
    EXPECT_EQ(Text(d.sd), ToUtf8(sddl));
  }
  PSECURITY_DESCRIPTOR narrow = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;FA;;;SY)", SDDL_REVISION_1, &narrow, nullptr));
  EXPECT_EQ(Text(narrow), "D:P(A;;FA;;;SY)");
  LocalFree(narrow);

  Descriptor open(u"D:NO_ACCESS_CONTROL");
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = reinterpret_cast<PACL>(1);
  ASSERT_TRUE(GetSecurityDescriptorDacl(open.sd, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_EQ(dacl, nullptr);
}

TEST(SecurityDescriptor, UnsupportedTextsFailWithoutADescriptor) {
  for (const char16_t* sddl :
       {u"", u"O:BA", u"D:X", u"D:(A;OICI;FA;;;BA", u"D:(A;OICI;ZZ;;;BA)", u"D:(OA;;FA;;;BA)", u"D:(A;OICI;FA;;;XX)",
        u"D:(A;;FA;;;S-2-5)", u"D:(A;;FA;g;;BA)", u"D:(A;Q;FA;;;BA)", u"D:(A;;FA;;;BA)x", u"D:(A;;0x;;;BA)"}) {
    SCOPED_TRACE(ToUtf8(sddl));
    PSECURITY_DESCRIPTOR sd = reinterpret_cast<PSECURITY_DESCRIPTOR>(1);
    SetLastError(0);
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(sd, nullptr);
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kDriverSddl, 2, &sd, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_REVISION);
}

class FolderSecurity : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(CreateDirectoryW(u"C:\\Data", nullptr)); }
  testsupport::ScopedSimRoot root_;
};

TEST_F(FolderSecurity, ANewFolderKeepsTheDescriptorItWasCreatedWith) {
  Descriptor d(kDriverSddl);
  SECURITY_ATTRIBUTES sa{sizeof sa, d.sd, FALSE};
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Data\\Own", &sa));
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Data\\Inherits", nullptr));
  EXPECT_EQ(ctl::Files::securityOf(u"C:\\Data\\Own"), Text(d.sd));
  EXPECT_EQ(ctl::Files::securityOf(u"C:\\Data\\Inherits"), "");

  // An existing folder keeps its own.
  Descriptor other(u"D:(A;;FA;;;WD)");
  SECURITY_ATTRIBUTES sa2{sizeof sa2, other.sd, FALSE};
  EXPECT_FALSE(CreateDirectoryW(u"C:\\Data\\Inherits", &sa2));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(ctl::Files::securityOf(u"C:\\Data\\Inherits"), "");

  // The descriptor follows the folder's moves and goes with it.
  ASSERT_TRUE(MoveFileExW(u"C:\\Data\\Own", u"C:\\Data\\Moved", 0));
  EXPECT_EQ(ctl::Files::securityOf(u"C:\\Data\\Moved"), Text(d.sd));
  EXPECT_EQ(ctl::Files::securityOf(u"C:\\Data\\Own"), "");
  ASSERT_TRUE(RemoveDirectoryW(u"C:\\Data\\Moved"));
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Data\\Moved", nullptr));
  EXPECT_EQ(ctl::Files::securityOf(u"C:\\Data\\Moved"), "");
}

TEST_F(FolderSecurity, SettingTheDaclFollowsTheProtectionFlags) {
  Descriptor d(u"D:(A;OICI;FA;;;SY)");
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(d.sd, &present, &dacl, &defaulted));
  LPWSTR path = const_cast<LPWSTR>(u"C:\\Data");
  struct Step {
    SECURITY_INFORMATION info;
    std::string after;
  };
  const Step steps[] = {
      {DACL_SECURITY_INFORMATION, "D:(A;OICI;FA;;;SY)"},
      {DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, "D:P(A;OICI;FA;;;SY)"},
      {DACL_SECURITY_INFORMATION, "D:P(A;OICI;FA;;;SY)"},  // keeps the protection it has
      {DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, "D:(A;OICI;FA;;;SY)"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.info);
    EXPECT_EQ(SetNamedSecurityInfoW(path, SE_FILE_OBJECT, s.info, nullptr, nullptr, dacl, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(ctl::Files::securityOf(u"C:\\Data"), s.after);
  }
  EXPECT_EQ(SetNamedSecurityInfoW(const_cast<LPWSTR>(u"C:\\Data\\Missing"), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, dacl, nullptr),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(SetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | 1 /* owner */, nullptr, nullptr,
                                  dacl, nullptr),
            ERROR_INVALID_PARAMETER);
}

}  // namespace
