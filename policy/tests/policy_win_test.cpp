// The policies read from the real registry: values written to either view
// are read alike, and the key's descriptor decides whether they are read.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "policy/win/registry_policy.h"

namespace tovi::policy {
namespace {

void RemoveKey(REGSAM view) { RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kPolicyKey, view, 0); }

HKEY CreateKey(REGSAM view) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPolicyKey, 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  return key;
}

void SetText(HKEY key, const wchar_t* name, const std::wstring& value) {
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

class PolicyRegistry : public ::testing::Test {
 protected:
  void SetUp() override { TearDown(); }
  void TearDown() override {
    RemoveKey(KEY_WOW64_64KEY);
    RemoveKey(KEY_WOW64_32KEY);
  }
};

const RawValue* Value(const MachinePolicies& p, Id id) {
  const auto& v = p.raw[static_cast<int>(id)];
  return v ? &*v : nullptr;
}

TEST_F(PolicyRegistry, BothViewsAreReadAlike) {
  {
    HKEY key = CreateKey(KEY_WOW64_32KEY);
    SetText(key, L"UpdateMode", L"off");
    DWORD hours = 12;
    RegSetValueExW(key, L"CheckPeriodHours", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&hours), sizeof hours);
    RegCloseKey(key);
  }
  MachinePolicies p = ReadMachinePolicies();
  ASSERT_TRUE(Value(p, Id::UpdateMode));
  EXPECT_EQ(Value(p, Id::UpdateMode)->text, L"off");
  ASSERT_TRUE(Value(p, Id::CheckPeriodHours));
  EXPECT_EQ(Value(p, Id::CheckPeriodHours)->number, 12u);
  EXPECT_FALSE(Value(p, Id::Ring));

  // The same value in the other view, different: the 64-bit view's applies
  // and the difference is told. (Windows shares this branch between the
  // views, and then there is nothing to tell.)
  {
    HKEY key = CreateKey(KEY_WOW64_64KEY);
    SetText(key, L"UpdateMode", L"manual");
    SetText(key, L"Ring", L"late");
    RegCloseKey(key);
  }
  p = ReadMachinePolicies();
  ASSERT_TRUE(Value(p, Id::UpdateMode));
  ASSERT_TRUE(Value(p, Id::Ring));
  EXPECT_EQ(Value(p, Id::Ring)->text, L"late");
  HKEY k32 = nullptr, k64 = nullptr;
  RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPolicyKey, 0, KEY_READ | KEY_WOW64_32KEY, &k32);
  RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPolicyKey, 0, KEY_READ | KEY_WOW64_64KEY, &k64);
  DWORD n32 = 0, n64 = 0;
  RegQueryInfoKeyW(k32, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &n32, nullptr, nullptr, nullptr, nullptr);
  RegQueryInfoKeyW(k64, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &n64, nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(k32);
  RegCloseKey(k64);
  if (n32 != n64) {  // two keys: Wine's registry keeps the views apart here
    EXPECT_EQ(Value(p, Id::UpdateMode)->text, L"manual");
    ASSERT_EQ(p.notes.size(), 1u);
    EXPECT_NE(p.notes[0].find(L"UpdateMode differs"), std::wstring::npos);
  }
  EXPECT_EQ(Value(p, Id::CheckPeriodHours)->number, 12u);
}

TEST_F(PolicyRegistry, AKeyOthersMayWriteIsNotRead) {
  HKEY key = CreateKey(KEY_WOW64_64KEY);
  SetText(key, L"UpdateServer", L"https://elsewhere.example");
  KeyDescriptor d;
  ASSERT_TRUE(DescriptorOfKey(key, d));
  EXPECT_EQ(JudgeKeyDescriptor(d), L"") << L"as made: owner " << d.owner;

  // Users may set values: as a standard user could have made it so.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:(A;;KA;;;BA)(A;;KA;;;SY)(A;;KR;;;BU)(A;;0x2;;;BU)",
                                                                   SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  // The owner too: Wine gives a key whose DACL alone is set another owner.
  ASSERT_EQ(SetSecurityInfo(key, SE_REGISTRY_KEY,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                PROTECTED_DACL_SECURITY_INFORMATION,
                            owner, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(sd);
  RegCloseKey(key);

  MachinePolicies p = ReadMachinePolicies();
  EXPECT_FALSE(Value(p, Id::UpdateServer));
  ASSERT_FALSE(p.notes.empty());
  EXPECT_NE(p.notes[0].find(L"S-1-5-32-545 may write it"), std::wstring::npos) << p.notes[0];
}

}  // namespace
}  // namespace tovi::policy
