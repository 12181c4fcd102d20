#include "setup/settings.h"

namespace tovi {

const std::wstring AppTitle = L"企业浏览器";
const std::wstring BrowserPackageName = L"tovi.zip";
const std::wstring BrowserExeName = L"tovi.exe";
const std::wstring RuntimePackageName = L"bin.zip";
const std::wstring InstallDir = L"c:\\tovi\\";
const std::wstring RuntimeDir = L"c:\\tovi\\bin";

std::wstring BrowserVersionArg;
std::wstring RuntimeVersionArg;
std::wstring CommandLineParam;
std::wstring ExeDir;
bool RuntimeMissing = false;
bool InstallDone = false;

}  // namespace tovi
