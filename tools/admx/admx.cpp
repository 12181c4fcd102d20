// tovi-admx OUTDIR: the Group Policy templates of the machine's policies,
// made from the policy table itself (policy/policy.h), so that they cannot
// drift from the code: OUTDIR/tovi.admx, OUTDIR/en-US/tovi.adml and
// OUTDIR/zh-CN/tovi.adml. `tovi-admx --table` prints the table, one policy a
// line, for the templates' check.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "base/text.h"
#include "policy/policy.h"

namespace {

using tovi::policy::Definition;
using tovi::policy::Kind;

std::string Xml(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}
std::string Xml(const wchar_t* s) { return Xml(tovi::WideToUtf8(s)); }
std::string U8(const wchar_t* s) { return tovi::WideToUtf8(s); }

const char* kNs = "http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions";

std::string Admx() {
  std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  x += "<policyDefinitions xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
       "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" revision=\"1.0\" schemaVersion=\"1.0\" xmlns=\"" +
       std::string(kNs) + "\">\n";
  x += "  <policyNamespaces>\n    <target prefix=\"tovi\" namespace=\"Tovi.Policies.Update\"/>\n  </policyNamespaces>\n";
  x += "  <resources minRequiredRevision=\"1.0\"/>\n";
  x += "  <supportedOn>\n    <definitions>\n      <definition name=\"SUPPORTED_Tovisetup\" "
       "displayName=\"$(string.SUPPORTED_Tovisetup)\"/>\n    </definitions>\n  </supportedOn>\n";
  x += "  <categories>\n    <category name=\"Tovi\" displayName=\"$(string.Tovi)\"/>\n"
       "    <category name=\"ToviUpdate\" displayName=\"$(string.ToviUpdate)\">\n"
       "      <parentCategory ref=\"Tovi\"/>\n    </category>\n  </categories>\n";
  x += "  <policies>\n";
  const std::string key = Xml(tovi::policy::kPolicyKey);
  for (const Definition& d : tovi::policy::Table()) {
    const std::string n = U8(d.name);
    x += "    <policy name=\"" + n + "\" class=\"Machine\" displayName=\"$(string." + n + ")\" explainText=\"$(string." +
         n + "_Explain)\" presentation=\"$(presentation." + n + ")\" key=\"" + key + "\">\n";
    x += "      <parentCategory ref=\"ToviUpdate\"/>\n      <supportedOn ref=\"SUPPORTED_Tovisetup\"/>\n      <elements>\n";
    switch (d.kind) {
      case Kind::Choice:
        x += "        <enum id=\"" + n + "\" valueName=\"" + n + "\" required=\"true\">\n";
        for (const tovi::policy::Choice& c : d.choices) {
          x += "          <item displayName=\"$(string." + n + "_" + U8(c.value) + ")\"><value><string>" + Xml(c.value) +
               "</string></value></item>\n";
        }
        x += "        </enum>\n";
        break;
      case Kind::Number:
        x += "        <decimal id=\"" + n + "\" valueName=\"" + n + "\" required=\"true\" minValue=\"" +
             std::to_string(d.min) + "\" maxValue=\"" + std::to_string(d.max) + "\"/>\n";
        break;
      case Kind::Text:
        x += "        <text id=\"" + n + "\" valueName=\"" + n + "\" required=\"true\" maxLength=\"2048\"/>\n";
        break;
    }
    x += "      </elements>\n    </policy>\n";
  }
  x += "  </policies>\n</policyDefinitions>\n";
  return x;
}

std::string Adml(bool chinese) {
  auto title = [chinese](const Definition& d) { return chinese ? Xml(d.chineseTitle) : Xml(d.englishTitle); };
  auto help = [chinese](const Definition& d) {
    std::string h = chinese ? Xml(d.chineseHelp) : Xml(d.englishHelp);
    std::string reg = "\n\nHKLM\\" + Xml(tovi::policy::kPolicyKey) + "\\" + U8(d.name);
    return h + reg;
  };
  std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  x += "<policyDefinitionResources xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
       "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" revision=\"1.0\" schemaVersion=\"1.0\" xmlns=\"" +
       std::string(kNs) + "\">\n";
  x += chinese ? "  <displayName>企业浏览器升级</displayName>\n  <description>企业浏览器安装升级程序的计算机策略</description>\n"
               : "  <displayName>Enterprise browser updates</displayName>\n"
                 "  <description>Machine policies of the enterprise browser's installer</description>\n";
  x += "  <resources>\n    <stringTable>\n";
  x += chinese ? "      <string id=\"SUPPORTED_Tovisetup\">tovisetup.exe 1.0 及以上</string>\n"
                 "      <string id=\"Tovi\">企业浏览器</string>\n      <string id=\"ToviUpdate\">安装与升级</string>\n"
               : "      <string id=\"SUPPORTED_Tovisetup\">tovisetup.exe 1.0 and later</string>\n"
                 "      <string id=\"Tovi\">Enterprise browser</string>\n"
                 "      <string id=\"ToviUpdate\">Installation and updates</string>\n";
  for (const Definition& d : tovi::policy::Table()) {
    const std::string n = U8(d.name);
    x += "      <string id=\"" + n + "\">" + title(d) + "</string>\n";
    x += "      <string id=\"" + n + "_Explain\">" + help(d) + "</string>\n";
    for (const tovi::policy::Choice& c : d.choices)
      x += "      <string id=\"" + n + "_" + U8(c.value) + "\">" + (chinese ? Xml(c.chinese) : Xml(c.english)) +
           "</string>\n";
  }
  x += "    </stringTable>\n    <presentationTable>\n";
  for (const Definition& d : tovi::policy::Table()) {
    const std::string n = U8(d.name);
    x += "      <presentation id=\"" + n + "\">\n";
    switch (d.kind) {
      case Kind::Choice: {
        std::size_t def = 0;
        for (std::size_t i = 0; i < d.choices.size(); ++i)
          if (std::wstring(d.choices[i].value) == d.builtIn) def = i;
        x += "        <dropdownList refId=\"" + n + "\" noSort=\"true\" defaultItem=\"" + std::to_string(def) + "\">" +
             title(d) + "</dropdownList>\n";
        break;
      }
      case Kind::Number:
        x += "        <decimalTextBox refId=\"" + n + "\" defaultValue=\"" + U8(d.builtIn) + "\">" + title(d) +
             "</decimalTextBox>\n";
        break;
      case Kind::Text:
        x += "        <textBox refId=\"" + n + "\">\n          <label>" + title(d) + "</label>\n        </textBox>\n";
        break;
    }
    x += "      </presentation>\n";
  }
  x += "    </presentationTable>\n  </resources>\n</policyDefinitionResources>\n";
  return x;
}

bool Write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::path part = path;
  part += ".part";
  {
    std::ofstream out(part, std::ios::binary);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(part, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--table") {
    // name kind registry-type min max choices
    for (const Definition& d : tovi::policy::Table()) {
      std::cout << U8(d.name) << ' '
                << (d.kind == Kind::Choice ? "choice REG_SZ" : d.kind == Kind::Number ? "number REG_DWORD" : "text REG_SZ")
                << ' ' << d.min << ' ' << d.max << ' ';
      std::string choices;
      for (const tovi::policy::Choice& c : d.choices) choices += (choices.empty() ? "" : ",") + U8(c.value);
      std::cout << (choices.empty() ? "-" : choices) << '\n';
    }
    return 0;
  }
  if (argc != 2) {
    std::cerr << "usage: tovi-admx OUTDIR | tovi-admx --table\n";
    return 2;
  }
  const std::filesystem::path out = argv[1];
  if (!Write(out / "tovi.admx", Admx()) || !Write(out / "en-US" / "tovi.adml", Adml(false)) ||
      !Write(out / "zh-CN" / "tovi.adml", Adml(true))) {
    std::cerr << "tovi-admx: cannot write below " << out << "\n";
    return 1;
  }
  return 0;
}
