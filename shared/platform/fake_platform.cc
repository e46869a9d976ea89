#include "shared/platform/fake_platform.h"

#include <cerrno>

namespace daychart {

namespace {

// What the system says of an open of `file` that is not a regular file.
int ErrnoForKind(const FakeFile& file) {
  switch (file.kind) {
    case FakeFile::Kind::kLink:
      return ELOOP;
    case FakeFile::Kind::kDirectory:
      return EISDIR;
    case FakeFile::Kind::kFifo:
    case FakeFile::Kind::kRegular:
      break;
  }
  return ENXIO;
}

class FakeOpenFile final : public File {
 public:
  FakeOpenFile(FakePlatform& platform, std::string name)
      : platform_(platform),
        name_(std::move(name)),
        attributes_(file().attributes),
        identity_(file().identity) {}

  const FileAttributes& attributes() const override { return attributes_; }

  std::string Read(size_t max_bytes) override {
    platform_.Take(Call::kRead, name_);
    const std::string& content = file().content;
    if (read_ >= content.size()) return "";
    const std::string bytes = content.substr(read_, max_bytes);
    read_ += bytes.size();
    return bytes;
  }
  void Append(std::string_view data) override {
    platform_.Take(Call::kWrite, name_);
    file().content += data;
  }
  void Sync() override { platform_.Take(Call::kSync, name_); }
  std::optional<std::string> AccessAcl() override {
    if (!platform_.Take(Call::kAccessAcl, name_)) return std::nullopt;
    return file().acl;
  }
  void SetAccessAcl(std::string_view acl) override {
    platform_.Take(Call::kSetAccessAcl, name_);
    file().acl = acl;
  }
  void SetAttributes(const FileAttributes& attributes) override {
    platform_.Take(Call::kSetAttributes, name_);
    file().attributes = attributes;
  }
  bool IsNamed(const std::string& name) override {
    platform_.Take(Call::kStatus, name);
    const auto named = platform_.files.find(name);
    return named != platform_.files.end() &&
           named->second.kind == FakeFile::Kind::kRegular &&
           named->second.identity == identity_;
  }
  void Close() override { platform_.Take(Call::kClose, name_); }

  const std::string& name() const { return name_; }

 private:
  FakeFile& file() { return platform_.files[name_]; }

  FakePlatform& platform_;
  std::string name_;
  FileAttributes attributes_;
  int identity_;
  size_t read_ = 0;
};

class FakeFileLock final : public FileLock {
 public:
  // `syncs`: the directory could be had to sync.
  FakeFileLock(FakePlatform& platform, const FileAttributes& attributes,
               bool syncs)
      : FileLock(attributes, platform.directory),
        platform_(platform),
        syncs_(syncs) {
    platform_.locked = true;
  }
  ~FakeFileLock() override {
    platform_.locked = false;
    for (const auto& file : kept_) {
      platform_.kept.push_back(static_cast<FakeOpenFile&>(*file).name());
    }
  }

  void SyncDirectory() override {
    if (syncs_) platform_.Take(Call::kSyncDirectory, "");
  }

  void Keep(std::unique_ptr<File> file) override {
    kept_.push_back(std::move(file));
  }

 private:
  FakePlatform& platform_;
  bool syncs_;
  std::vector<std::unique_ptr<File>> kept_;
};

// Returns whether the platform's contract takes `err` from `call` quietly.
bool IsQuiet(Call call, int err) {
  switch (call) {
    case Call::kOpenDirectory:
      return err == EACCES;
    case Call::kSyncDirectory:
      return err == EINVAL;
    case Call::kRemove:
      return err == ENOENT;
    case Call::kAccessAcl:
      return err == ENODATA || err == ENOTSUP;
    default:
      return false;
  }
}

}  // namespace

bool FakePlatform::Take(Call call, const std::string& name) {
  log.push_back({call, name, locked});
  if (meanwhile) meanwhile(call, name);
  for (Failure& failure : failures) {
    if (failure.call != call || failure.name != name) continue;
    if (failure.skip > 0) {
      --failure.skip;
      continue;
    }
    if (failure.err == kStalls) {
      if (!watchdog_armed) throw Ended{kHung};
      output += watchdog_report;
      throw Ended{watchdog_code};
    }
    if (IsQuiet(call, failure.err)) return false;
    throw SystemError(call, failure.err);
  }
  return true;
}

bool FakePlatform::Called(Call call, const std::string& name) const {
  for (const Event& event : log) {
    if (event.call == call && event.name == name) return true;
  }
  return false;
}

std::unique_ptr<File> FakePlatform::OpenFile(const std::string& name,
                                             Open how) {
  const Call call =
      how == Open::kToRead ? Call::kOpenToRead : Call::kOpenToWrite;
  Take(call, name);
  const auto file = files.find(name);
  if (file == files.end()) {
    throw SystemError(call, ENOENT);
  } else if (file->second.kind != FakeFile::Kind::kRegular) {
    throw SystemError(call, ErrnoForKind(file->second));
  }
  Take(Call::kStatus, name);
  return std::make_unique<FakeOpenFile>(*this, name);
}

std::unique_ptr<File> FakePlatform::CreateFile(const std::string& name,
                                               unsigned mode) {
  Take(Call::kCreate, name);
  if (files.contains(name)) {
    throw SystemError(Call::kCreate, EEXIST);
  }
  files[name] = FakeFile("", mode & ~umask);
  files[name].attributes.owner = user;
  files[name].attributes.group = created_group;
  created_mode[name] = mode & ~umask;
  return std::make_unique<FakeOpenFile>(*this, name);
}

void FakePlatform::RenameFile(const std::string& from, const std::string& to,
                              Rename how) {
  Take(Call::kRename, from);
  const auto file = files.find(from);
  if (file == files.end()) {
    throw SystemError(Call::kRename, ENOENT);
  }
  const auto target = files.find(to);
  if (target != files.end() && how == Rename::kToNewName) {
    throw SystemError(Call::kRename, EEXIST);
  }
  if (target != files.end() &&
      target->second.kind == FakeFile::Kind::kDirectory) {
    throw SystemError(Call::kRename, EISDIR);
  }
  files[to] = file->second;
  files.erase(from);
}

void FakePlatform::RemoveFile(const std::string& name) {
  if (!Take(Call::kRemove, name)) return;
  const auto file = files.find(name);
  if (file == files.end()) return;
  if (file->second.kind == FakeFile::Kind::kDirectory) {
    throw SystemError(Call::kRemove, EISDIR);
  }
  files.erase(file);
}

unsigned FakePlatform::UserId() { return user; }

std::optional<unsigned> FakePlatform::DirectoryMountedBy() {
  Take(Call::kDirectoryMount, "");
  return mounted_by;
}

std::unique_ptr<FileLock> FakePlatform::LockFile(const std::string& name,
                                                 unsigned mode,
                                                 int /*seconds*/) {
  const bool syncs = Take(Call::kOpenDirectory, "") && !directory_unreadable;
  Take(Call::kLock, name);
  const auto file = files.find(name);
  if (file == files.end()) {
    files[name] = FakeFile("", mode);
  } else if (file->second.kind != FakeFile::Kind::kRegular) {
    throw SystemError(Call::kLock, ErrnoForKind(file->second));
  }
  // One lock to a directory, whatever became of its file.
  if (lock_taken_elsewhere || locked) {
    throw SystemError(Call::kLock, EWOULDBLOCK);
  }
  return std::make_unique<FakeFileLock>(*this, files[name].attributes, syncs);
}

TimeOfDay FakePlatform::LocalTime() {
  Take(Call::kLocalTime, "");
  return time;
}

Date FakePlatform::LocalDate() {
  Take(Call::kLocalDate, "");
  return date;
}

void FakePlatform::ArmWatchdog(std::string_view report, int code, int seconds) {
  Take(Call::kWatchdog, "");
  watchdog_armed = true;
  watchdog_report = report;
  watchdog_code = code;
  watchdog_seconds = seconds;
}

void FakePlatform::WriteOutput(std::string_view text) {
  output += text;
  if (watchdog_armed) output_while_armed += text;
}

void FakePlatform::WaitForKey() {
  ++keys_awaited;
  if (watchdog_armed) ++keys_awaited_while_armed;
}

}  // namespace daychart
