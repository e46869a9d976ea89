#include "shared/fake_platform.h"

#include <cerrno>

#include "shared/run_time_error.h"

namespace daychart {

namespace {

FileOperation OperationKind(const std::string& operation) {
  if (operation == "open-read") return FileOperation::kOpenToRead;
  if (operation == "open-write" || operation == "create" ||
      operation == "rename" || operation == "remove" || operation == "lock") {
    return FileOperation::kOpenToWrite;
  }
  return FileOperation::kTransfer;
}

class FakeWritableFile final : public WritableFile {
 public:
  FakeWritableFile(FakePlatform& platform, std::string name)
      : platform_(platform), name_(std::move(name)) {}

  void Append(std::string_view data) override {
    platform_.MaybeFail("write", name_);
    platform_.files[name_].content += data;
  }
  void Sync() override { platform_.MaybeFail("sync", name_); }
  void Close() override { platform_.MaybeFail("close", name_); }

 private:
  FakePlatform& platform_;
  std::string name_;
};

class FakeFileLock final : public FileLock {
 public:
  explicit FakeFileLock(bool& locked) : locked_(locked) { locked_ = true; }
  ~FakeFileLock() override { locked_ = false; }

 private:
  bool& locked_;
};

}  // namespace

void FakePlatform::MaybeFail(const std::string& operation,
                             const std::string& name) {
  const auto failure =
      failures.find(name.empty() ? operation : operation + " " + name);
  if (failure != failures.end()) {
    throw RunTimeError::FromErrno(failure->second, OperationKind(operation));
  }
}

std::string FakePlatform::ReadFile(const std::string& name) {
  MaybeFail("open-read", name);
  const auto file = files.find(name);
  if (file == files.end()) {
    throw RunTimeError::FromErrno(ENOENT, FileOperation::kOpenToRead);
  }
  MaybeFail("read", name);
  return file->second.content;
}

std::unique_ptr<WritableFile> FakePlatform::OpenForWrite(
    const std::string& name) {
  MaybeFail("open-write", name);
  const auto file = files.find(name);
  if (file != files.end() && file->second.read_only) {
    throw RunTimeError(kPathFileAccessError, EACCES);
  }
  files[name].content.clear();
  return std::make_unique<FakeWritableFile>(*this, name);
}

std::unique_ptr<WritableFile> FakePlatform::CreateReplacement(
    const std::string& scratch, const std::string& target) {
  const auto old = files.find(target);
  if (old != files.end() && old->second.read_only) {
    throw RunTimeError(kPathFileAccessError, EACCES);
  }
  MaybeFail("create", scratch);
  files[scratch] = old == files.end() ? FakeFile{} : FakeFile{"", false,
                                                              old->second.mode};
  return std::make_unique<FakeWritableFile>(*this, scratch);
}

void FakePlatform::RenameFile(const std::string& from, const std::string& to) {
  MaybeFail("rename", from);
  const auto file = files.find(from);
  if (file == files.end()) {
    throw RunTimeError::FromErrno(ENOENT, FileOperation::kOpenToWrite);
  }
  files[to] = file->second;
  files.erase(from);
}

void FakePlatform::RemoveFile(const std::string& name) {
  MaybeFail("remove", name);
  files.erase(name);
}

void FakePlatform::SyncDirectory() { MaybeFail("sync-dir", ""); }

std::unique_ptr<FileLock> FakePlatform::LockFile(const std::string& name,
                                                 int /*seconds*/) {
  MaybeFail("lock", name);
  if (lock_taken_elsewhere) throw RunTimeError(kPermissionDenied);
  return std::make_unique<FakeFileLock>(locked);
}

}  // namespace daychart
