// Every text an update agent shows a person, one table per language.
// Portable: no Windows headers.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tovi::updater {

enum class UpgradeLanguage { Chinese, English };

// Patterns hold %1, %2, ... for what FillIn puts in.
struct UpgradeTexts {
  // The download window.
  const wchar_t* downloadTitle;
  const wchar_t* fileLabel;
  const wchar_t* sizeLabel;
  const wchar_t* rateLabel;
  const wchar_t* timeLeftLabel;
  const wchar_t* fileBarLabel;
  const wchar_t* allBarLabel;  // %1 the file's number, %2 how many
  const wchar_t* cancelButton;
  const wchar_t* notYetKnown;  // a figure there is not enough to estimate yet
  const wchar_t* sizeOfSize;   // %1 done, %2 whole
  const wchar_t* seconds;      // %1 seconds
  const wchar_t* minutes;      // %1 minutes, %2 seconds (two digits)
  const wchar_t* confirmCancel;

  // Messages.
  const wchar_t* connectionLost;  // %1 address, %2 reason
  const wchar_t* lostFile;        // %1 address, %2 reason

  // The login dialog.
  const wchar_t* loginTitle;
  const wchar_t* loginPrompt;   // %1 server
  const wchar_t* proxyPrompt;   // %1 the proxy's address
  const wchar_t* proxyPromptAny;  // the proxy's address unknown
  const wchar_t* loginRealm;    // %1 the server's name for the protected area, quoted as its own words
  const wchar_t* loginRefused;  // shown from the second attempt on
  const wchar_t* userLabel;
  const wchar_t* passwordLabel;
  const wchar_t* okButton;

  // The question before an upgrade.
  const wchar_t* askTitle;
  const wchar_t* askPrompt;  // %1 the new version
  const wchar_t* upgradeButton;
  const wchar_t* laterButton;
};

const UpgradeTexts& TextsFor(UpgradeLanguage language);

// `pattern` with %1..%9 replaced by the values in order; "%%" is a percent sign.
std::wstring FillIn(std::wstring_view pattern, std::initializer_list<std::wstring_view> values);

}  // namespace tovi::updater
