// The policy table's rules as a table of cases: types, ranges, the proxy
// values that need their mode, and the switches that win.
#include <gtest/gtest.h>

#include "policy/key_trust.h"
#include "policy/policy.h"

namespace tovi::policy {
namespace {

RawValue Text(const wchar_t* s) { return {RawValue::Type::Text, s, 0}; }
RawValue Number(std::uint32_t n) { return {RawValue::Type::Number, L"", n}; }

struct One {
  Id id;
  RawValue value;
  bool taken;
  const wchar_t* effective;  // when taken
};

TEST(PolicyRules, EachValueJudgedByItsTableRow) {
  const One cases[] = {
      {Id::UpdateMode, Text(L"off"), true, L"off"},
      {Id::UpdateMode, Text(L"MANUAL"), true, L"manual"},
      {Id::UpdateMode, Text(L"never"), false, nullptr},
      {Id::UpdateMode, Number(2), false, nullptr},  // a DWORD where a word is due
      {Id::Ring, Text(L"early"), true, L"early"},
      {Id::Ring, Text(L""), false, nullptr},
      {Id::TargetVersionPrefix, Text(L"1.2"), true, L"1.2"},
      {Id::TargetVersionPrefix, Text(L"1.2."), true, L"1.2."},
      {Id::TargetVersionPrefix, Text(L"1.2.3.4.5"), false, nullptr},
      {Id::TargetVersionPrefix, Text(L"1.x"), false, nullptr},
      {Id::UpdateServer, Text(L"https://mirror.corp:8443"), true, L"https://mirror.corp:8443"},
      {Id::UpdateServer, Text(L"https://mirror.corp/tovi/"), true, L"https://mirror.corp/tovi"},
      {Id::UpdateServer, Text(L"http://mirror.corp"), false, nullptr},
      {Id::UpdateServer, Text(L"https://user@mirror.corp"), false, nullptr},
      {Id::UpdateServer, Text(L"https://mirror.corp/a/../b"), false, nullptr},
      {Id::UpdateServer, Text(L"https://mirror.corp/?q=1"), false, nullptr},
      {Id::SourceFolder, Text(L"\\\\files\\tovi\\release"), true, L"\\\\files\\tovi\\release"},
      {Id::SourceFolder, Text(L"D:\\releases"), true, L"D:\\releases"},
      {Id::SourceFolder, Text(L"releases"), false, nullptr},
      {Id::SourceFolder, Text(L"\\\\?\\C:\\x"), false, nullptr},
      {Id::SourceFolder, Text(L"C:\\a\\..\\b"), false, nullptr},
      {Id::LogFolder, Text(L"C:\\logs\\tovi"), true, L"C:\\logs\\tovi"},
      {Id::LogFolder, Text(L"C:\\logs\\a:b"), false, nullptr},
      {Id::CheckPeriodHours, Number(1), true, L"1"},
      {Id::CheckPeriodHours, Number(720), true, L"720"},
      {Id::CheckPeriodHours, Number(0), false, nullptr},
      {Id::CheckPeriodHours, Number(721), false, nullptr},
      {Id::CheckPeriodHours, Number(0xffffffffu), false, nullptr},
      {Id::CheckPeriodHours, Text(L"24"), false, nullptr},
      {Id::UpdateSuppressedHours, Text(L"22-06"), true, L"22-06"},
      {Id::UpdateSuppressedHours, Text(L"8-8"), false, nullptr},
      {Id::UpdateSuppressedHours, Text(L"08-24"), false, nullptr},
      {Id::UpdateSuppressedHours, Text(L"-1-5"), false, nullptr},
  };
  for (const One& c : cases) {
    RawPolicies raw(kPolicyCount);
    raw[static_cast<int>(c.id)] = c.value;
    Effective e = Resolve(raw, {});
    const Setting& s = e.Of(c.id);
    SCOPED_TRACE(std::wstring(Find(c.id).name) + L" = " + c.value.text + L"/" + std::to_wstring(c.value.number));
    if (c.taken) {
      EXPECT_EQ(s.source, Source::Policy);
      EXPECT_EQ(s.value, c.effective);
      EXPECT_TRUE(e.notes.empty());
    } else {
      // Never a silent default: the log line names the policy.
      EXPECT_EQ(s.source, Source::BuiltIn);
      EXPECT_EQ(s.value, Find(c.id).builtIn);
      ASSERT_EQ(e.notes.size(), 1u);
      EXPECT_NE(e.notes[0].find(std::wstring(L"policy ") + Find(c.id).name + L" ignored"), std::wstring::npos)
          << e.notes[0];
    }
  }
}

TEST(PolicyRules, TableIsComplete) {
  ASSERT_EQ(Table().size(), static_cast<std::size_t>(kPolicyCount));
  for (int i = 0; i < kPolicyCount; ++i) {
    const Definition& d = Table()[i];
    EXPECT_EQ(static_cast<int>(d.id), i);
    EXPECT_TRUE(d.englishTitle && *d.englishTitle && d.chineseTitle && *d.chineseTitle) << d.name;
    EXPECT_TRUE(d.englishHelp && *d.englishHelp && d.chineseHelp && *d.chineseHelp) << d.name;
    if (d.kind == Kind::Choice) {
      EXPECT_GE(d.choices.size(), 2u) << d.name;
    }
    if (d.kind == Kind::Number) {
      EXPECT_LT(d.min, d.max) << d.name;
      // The built-in value lies in the range it is judged by.
      EXPECT_TRUE(Judge(d, Number(static_cast<std::uint32_t>(std::stoul(d.builtIn)))).empty()) << d.name;
    }
  }
}

TEST(PolicyRules, ProxyValuesNeedTheirMode) {
  struct Case {
    const wchar_t *mode, *server, *pac;
    ProxyMode want;
    std::size_t notes;
  } cases[] = {
      {nullptr, nullptr, nullptr, ProxyMode::BuiltIn, 0},
      {L"direct", nullptr, nullptr, ProxyMode::Direct, 0},
      {L"system", nullptr, nullptr, ProxyMode::System, 0},
      {L"fixed", L"proxy.corp:8080", nullptr, ProxyMode::Fixed, 0},
      {L"fixed", nullptr, nullptr, ProxyMode::BuiltIn, 1},          // fixed without a server
      {L"fixed", L"proxy corp", nullptr, ProxyMode::BuiltIn, 2},    // its server refused too
      {L"pac", nullptr, L"http://wpad.corp/proxy.pac", ProxyMode::Pac, 0},
      {L"pac", nullptr, L"file://c:/proxy.pac", ProxyMode::BuiltIn, 2},
      {L"direct", L"proxy.corp:8080", nullptr, ProxyMode::Direct, 1},  // a server without fixed: ignored
      {nullptr, nullptr, L"http://wpad.corp/proxy.pac", ProxyMode::BuiltIn, 1},
  };
  for (const Case& c : cases) {
    RawPolicies raw(kPolicyCount);
    if (c.mode) raw[static_cast<int>(Id::ProxyMode)] = Text(c.mode);
    if (c.server) raw[static_cast<int>(Id::ProxyServer)] = Text(c.server);
    if (c.pac) raw[static_cast<int>(Id::ProxyPacUrl)] = Text(c.pac);
    Effective e = Resolve(raw, {});
    SCOPED_TRACE(std::wstring(c.mode ? c.mode : L"-") + L" " + (c.server ? c.server : L"-") + L" " +
                 (c.pac ? c.pac : L"-"));
    EXPECT_EQ(e.Proxy(), c.want);
    EXPECT_EQ(e.notes.size(), c.notes);
    if (c.want != ProxyMode::Fixed) {
      EXPECT_EQ(e.Of(Id::ProxyServer).source, Source::BuiltIn);
    }
    if (c.want != ProxyMode::Pac) {
      EXPECT_EQ(e.Of(Id::ProxyPacUrl).source, Source::BuiltIn);
    }
  }
}

TEST(PolicyRules, CommandLineWinsWhereTheTableSays) {
  RawPolicies raw(kPolicyCount);
  raw[static_cast<int>(Id::SourceFolder)] = Text(L"\\\\files\\tovi");
  raw[static_cast<int>(Id::LogFolder)] = Text(L"C:\\logs");
  Effective policyOnly = Resolve(raw, {});
  EXPECT_EQ(policyOnly.Of(Id::SourceFolder).source, Source::Policy);
  EXPECT_EQ(policyOnly.Of(Id::LogFolder).value, L"C:\\logs");

  Effective both = Resolve(raw, {L"D:\\here", L"C:\\run.log"});
  EXPECT_EQ(both.Of(Id::SourceFolder).source, Source::CommandLine);
  EXPECT_EQ(both.Of(Id::SourceFolder).value, L"D:\\here");
  EXPECT_EQ(both.Of(Id::LogFolder).source, Source::CommandLine);
  EXPECT_EQ(both.notes.size(), 2u);  // each override told
  EXPECT_STREQ(Find(Id::SourceFolder).winningSwitch, L"/source=");
  EXPECT_STREQ(Find(Id::LogFolder).winningSwitch, L"/log=");

  Effective switchOnly = Resolve(RawPolicies{}, {L"D:\\here", L""});
  EXPECT_EQ(switchOnly.Of(Id::SourceFolder).source, Source::CommandLine);
  EXPECT_TRUE(switchOnly.notes.empty());
}

TEST(PolicyRules, ServerSplitAndUpdateMode) {
  RawPolicies raw(kPolicyCount);
  raw[static_cast<int>(Id::UpdateServer)] = Text(L"https://Mirror.Corp:8443/tovi/");
  raw[static_cast<int>(Id::UpdateMode)] = Text(L"off");
  Effective e = Resolve(raw, {});
  EXPECT_EQ(e.ServerAuthority(), L"mirror.corp:8443");
  EXPECT_EQ(e.ServerPathPrefix(), L"/tovi");
  EXPECT_EQ(e.Mode(), UpdateMode::Off);
  EXPECT_FALSE(AutomaticRunAllowed(UpdateMode::Off));
  EXPECT_FALSE(AutomaticRunAllowed(UpdateMode::Manual));
  EXPECT_TRUE(AutomaticRunAllowed(UpdateMode::Automatic));
  Effective none = Resolve(RawPolicies{}, {});
  EXPECT_EQ(none.ServerAuthority(), L"");
  EXPECT_EQ(none.Mode(), UpdateMode::Automatic);
}

TEST(PolicyKeyTrust, OnlyAdministrativeAccountsMayWrite) {
  const std::wstring admins = L"S-1-5-32-544", system = L"S-1-5-18", users = L"S-1-5-32-545",
                     creatorOwner = L"S-1-3-0", someone = L"S-1-5-21-1-2-3-1001";
  const std::uint32_t read = 0x20019, full = 0xF003F;
  struct Case {
    const char* what;
    KeyDescriptor d;
    bool trusted;
  } cases[] = {
      {"as Windows makes it", {admins, true, {{true, false, admins, full}, {true, false, system, full},
                                              {true, false, users, read}, {true, true, creatorOwner, full}}}, true},
      {"owned by a user", {someone, true, {{true, false, admins, full}}}, false},
      {"no owner known", {L"", true, {{true, false, admins, full}}}, false},
      {"a NULL access list", {admins, false, {}}, false},
      {"users may set values", {admins, true, {{true, false, users, read | 0x0002}}}, false},
      {"a user may change its access list", {system, true, {{true, false, someone, 0x00040000}}}, false},
      {"generic write", {admins, true, {{true, false, users, 0x40000000}}}, false},
      {"inherit-only write is for subkeys", {admins, true, {{true, true, users, full}}}, true},
      {"a deny does not undo another's grant", {admins, true, {{false, false, users, full},
                                                               {true, false, users, full}}}, false},
      {"an empty access list", {admins, true, {}}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JudgeKeyDescriptor(c.d).empty(), c.trusted) << c.what;
  }
}

}  // namespace
}  // namespace tovi::policy
