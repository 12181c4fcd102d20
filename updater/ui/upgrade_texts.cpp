#include "updater/ui/upgrade_texts.h"

#include <vector>

namespace tovi::updater {
namespace {

const UpgradeTexts kChinese = {
    L"下载文件",
    L"文件：",
    L"大小：",
    L"速度：",
    L"剩余时间：",
    L"当前文件",
    L"全部文件（%1/%2）",
    L"取消",
    L"—",
    L"%1 / %2",
    L"%1 秒",
    L"%1 分 %2 秒",
    L"确定要取消下载吗？取消后本次升级将中止。",

    L"与服务器的连接已断开，下载已停止。\n\n地址：%1\n原因：%2",
    L"无法获取以下文件：\n%1\n原因：%2\n\n是否跳过此文件并继续？",

    L"登录",
    L"服务器 %1 要求登录。",
    L"代理服务器 %1 要求登录。",
    L"网络的代理服务器要求登录。",
    L"服务器自称：“%1”",
    L"用户名或密码不正确，请重新输入。",
    L"用户名：",
    L"密码：",
    L"确定",

    L"发现新版本",
    L"发现新版本 %1，是否现在升级？",
    L"升级",
    L"以后再说",
};

const UpgradeTexts kEnglish = {
    L"Download files",
    L"File:",
    L"Size:",
    L"Rate:",
    L"Time left:",
    L"This file",
    L"All files (%1 of %2)",
    L"Cancel",
    L"—",
    L"%1 of %2",
    L"%1 s",
    L"%1 min %2 s",
    L"Cancel the download? The upgrade will be abandoned.",

    L"The connection to the server was lost and the download has stopped.\n\nAddress: %1\nReason: %2",
    L"This file cannot be fetched:\n%1\nReason: %2\n\nSkip it and go on?",

    L"Log in",
    L"The server %1 asks for a login.",
    L"The proxy %1 asks for a login.",
    L"The network's proxy asks for a login.",
    L"The server's own words: \"%1\"",
    L"The user name or password was not accepted. Please enter them again.",
    L"User name:",
    L"Password:",
    L"OK",

    L"New version",
    L"Version %1 is available. Upgrade now?",
    L"Upgrade",
    L"Not now",
};

}  // namespace

const UpgradeTexts& TextsFor(UpgradeLanguage language) {
  return language == UpgradeLanguage::Chinese ? kChinese : kEnglish;
}

std::wstring FillIn(std::wstring_view pattern, std::initializer_list<std::wstring_view> values) {
  std::vector<std::wstring_view> v(values);
  std::wstring out;
  out.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    wchar_t c = pattern[i];
    if (c == L'%' && i + 1 < pattern.size()) {
      wchar_t n = pattern[i + 1];
      if (n == L'%') {
        out += L'%';
        ++i;
        continue;
      }
      if (n >= L'1' && n <= L'9') {
        size_t k = static_cast<size_t>(n - L'1');
        if (k < v.size()) out += v[k];
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace tovi::updater
