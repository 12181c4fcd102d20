// Archives and folders for extraction tests, made with libzip itself so that
// the same tests run natively and under Wine.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/text.h"

namespace tovi::test {

namespace fs = std::filesystem;

struct TestEntry {
  std::string name;  // UTF-8; a trailing '/' makes a folder entry
  std::string data;
  zip_int32_t method = ZIP_CM_DEFLATE;
  bool symlink = false;
};

inline void WriteArchive(const fs::path& path, const std::vector<TestEntry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.u8string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr) << "zip_open " << err;
  for (const TestEntry& e : entries) {
    zip_int64_t i;
    if (!e.name.empty() && e.name.back() == '/') {
      i = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      i = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      ASSERT_GE(i, 0) << zip_strerror(za);
      zip_set_file_compression(za, static_cast<zip_uint64_t>(i), e.method, 1);
    }
    ASSERT_GE(i, 0) << zip_strerror(za);
    if (e.symlink)
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, 0120777u << 16);
  }
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

inline std::uint32_t GetU32(const std::string& b, std::size_t at) {
  auto u = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(b[at + i])} << (8 * i); };
  return u(0) | u(1) | u(2) | u(3);
}
inline std::uint16_t GetU16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
inline void PutU32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// The central-directory records of an archive as WriteArchive makes it (no
// ZIP64, no comment), for tests that make an archive lie.
struct CentralRecord {
  std::string name;
  std::size_t at;  // where the record starts in the archive's bytes
  std::uint32_t localOffset;
};
inline std::vector<CentralRecord> CentralRecords(const std::string& bytes) {
  std::size_t end = bytes.size() - 22;
  std::vector<CentralRecord> out;
  for (std::size_t at = GetU32(bytes, end + 16), i = 0; i < GetU16(bytes, end + 10); ++i) {
    std::size_t nameLength = GetU16(bytes, at + 28);
    out.push_back({bytes.substr(at + 46, nameLength), at, GetU32(bytes, at + 42)});
    at += 46 + nameLength + GetU16(bytes, at + 30) + GetU16(bytes, at + 32);
  }
  return out;
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline std::wstring W(const fs::path& path) { return Utf8ToWide(path.u8string()); }
inline fs::path U8(const std::string& utf8) { return fs::u8path(utf8); }

// Every file below a folder, relative and '/'-separated, sorted.
inline std::vector<std::string> FilesBelow(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).generic_u8string());
  std::sort(out.begin(), out.end());
  return out;
}

// Compressible like program code, yet not trivially: text from a small
// alphabet drawn by a fixed generator.
inline std::string SampleData(std::size_t size, unsigned seed = 1) {
  std::string s(size, ' ');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = "abcdefghijklmnopqrstuvwxyz {}();\n"[(x >> 24) % 33];
  }
  return s;
}

// A fresh folder for one test, removed afterwards.
class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() /
           ("tovi-zip-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
            std::to_string(counter++));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

}  // namespace tovi::test
