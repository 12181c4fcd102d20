// The ZIP component: reads a ZIP archive and extracts all of its entries
// beneath a folder, reporting progress. Built over libzip; portable, with the
// file system calls behind zip/platform.h.
//
// Safety: Scan refuses the whole archive before anything is written when an
// entry name could leave the destination or is no plain Windows file name,
// when an entry is a symbolic link or device, or when entries share their
// data. ExtractAll refuses, again before writing, a link or reparse point
// on the way to any file and a total size beyond the volume's free space.
// Each file goes to a temporary name in its target's folder and replaces the
// target only after its CRC and size have been checked; an entry is cut off
// at its declared size; a failure leaves the old file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zip/entry_name.h"
#include "zip/error.h"

namespace tovi {

class TipzZip;

enum TipzCompressionMethod { cmStore, cmDeflate };
enum TipzEncryptionAlgorithm { eaDefault, eaNone, eaZipCrypto, eaAes128, eaAes192, eaAes256 };

// OnProgress(Sender, Data, DataB, Filename, BytesProcessed, PercentProcessed).
// Data and DataB carry no block during extraction and are empty.
using TipzProgressEvent =
    std::function<void(TipzZip* Sender, const std::wstring& Data, const std::vector<std::uint8_t>& DataB,
                       const std::wstring& Filename, std::int64_t BytesProcessed, std::int32_t PercentProcessed)>;

// An OnProgress handler bound to a method of an object.
template <typename C>
TipzProgressEvent BindProgress(C* object, void (C::*method)(TipzZip*, const std::wstring&,
                                                            const std::vector<std::uint8_t>&, const std::wstring&,
                                                            std::int64_t, std::int32_t)) {
  return [object, method](TipzZip* Sender, const std::wstring& Data, const std::vector<std::uint8_t>& DataB,
                          const std::wstring& Filename, std::int64_t BytesProcessed, std::int32_t PercentProcessed) {
    (object->*method)(Sender, Data, DataB, Filename, BytesProcessed, PercentProcessed);
  };
}

// A running hash of one written file's bytes, fed on the worker that writes it.
class TipzFileHash {
 public:
  virtual ~TipzFileHash() = default;
  virtual void Update(const void* data, std::size_t size) = 0;
  virtual std::array<std::uint8_t, 32> Final() = 0;
};

class TipzZip {
 public:
  // Applies "CodePage=65001".
  TipzZip();
  ~TipzZip();
  TipzZip(const TipzZip&) = delete;
  TipzZip& operator=(const TipzZip&) = delete;

  // Settings. Extraction honours OverwriteFiles (false: an existing file is
  // kept), Password (for encrypted entries) and ExcludedFiles (entry names,
  // ASCII case folded, left out). The others shape archives that a writer
  // would make; this component only reads and keeps them as set.
  bool OverwriteFiles = true;
  std::wstring Password;
  std::vector<std::wstring> ExcludedFiles;
  bool RecurseSubdirectories = true;
  int CompressionLevel = 4;
  TipzCompressionMethod CompressionMethod = cmDeflate;
  TipzEncryptionAlgorithm EncryptionAlgorithm = eaDefault;
  std::wstring ZipComment;

  // For a staging extraction: each file flushed to disk before it takes its
  // name, and hashed as it is written (when NewFileHash is set).
  bool FlushFiles = false;
  std::function<std::unique_ptr<TipzFileHash>()> NewFileHash;

  std::wstring ArchiveFile;
  std::wstring ExtractToPath;
  // Called on the thread that runs ExtractAll only, never on a worker.
  TipzProgressEvent OnProgress;

  // "Name=Value". CodePage=65001: names are UTF-8 when flagged so or when
  // valid UTF-8, else code page 437. CodePage=437: only flagged names are
  // UTF-8. Anything else raises EipzZip.
  void Config(const std::wstring& setting);
  int CodePage() const { return codePage_; }

  // Opens ArchiveFile and reads and checks its directory; writes nothing.
  void Scan();
  // Writes every entry of the scanned archive beneath ExtractToPath.
  void ExtractAll();

  struct Entry {
    std::uint64_t index = 0;
    std::wstring name;  // as decoded, for reports and errors
    zip::EntryPath path;
    std::uint64_t size = 0;  // uncompressed
    std::uint32_t crc = 0;
    std::int32_t method = 0;  // ZIP_CM_*
    bool encrypted = false;
  };
  // The archive's entries after Scan, in directory order.
  const std::vector<Entry>& Entries() const { return entries_; }
  std::int64_t TotalBytes() const { return totalBytes_; }

  // The files the last successful ExtractAll wrote, in no particular order;
  // sha256 only when NewFileHash was set.
  struct WrittenFile {
    const Entry* entry = nullptr;
    std::filesystem::path target;
    std::array<std::uint8_t, 32> sha256{};
  };
  const std::vector<WrittenFile>& WrittenFiles() const { return written_; }

 private:
  struct Archive;
  bool Excluded(const std::wstring& name) const;

  int codePage_ = 0;
  std::unique_ptr<Archive> archive_;
  std::vector<Entry> entries_;
  std::int64_t totalBytes_ = 0;
  std::vector<WrittenFile> written_;
};

}  // namespace tovi
