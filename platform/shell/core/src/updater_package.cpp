// Update packages: a .tar.gz of the install tree, unpacked with libarchive into a fresh directory
// beside the installed tree, then exchanged with it.
#include <tolvane/shell/updater.hpp>

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace tolvane::shell {

namespace fs = std::filesystem;

namespace {

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

// A relative path of plain names: no empty, "." or ".." component, not absolute. A leading "./"
// is allowed (tar's habit) and dropped.
std::optional<fs::path> safe_relative(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  while (name.ends_with('/')) name.remove_suffix(1);
  if (name.empty() || name.starts_with('/')) return std::nullopt;
  fs::path out;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    auto part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (part.find('\0') != std::string_view::npos) return std::nullopt;
    out /= std::string(part);
    start = end + 1;
  }
  return out;
}

// A symbolic link's target stays inside the tree: relative, and never climbing above the root
// from the link's own directory.
bool link_stays_inside(const fs::path& link, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  int depth = 0;
  for (const auto& part : link.parent_path()) {
    (void)part;
    ++depth;
  }
  std::size_t start = 0;
  while (start <= target.size()) {
    auto end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    auto part = target.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

// The staging directories beside a tree named NAME: ".NAME.update-" and mkdtemp's six characters.
std::string staging_prefix(const fs::path& root) { return "." + root.filename().string() + ".update-"; }

// One install (and one cleanup) at a time: a cleanup never removes a staging directory in use.
std::mutex& install_mutex() {
  static std::mutex mu;
  return mu;
}

using Reader = std::unique_ptr<archive, ReadCloser>;

Result<Reader> open_package(std::span<const unsigned char> package) {
  Reader reader(archive_read_new());
  if (!reader) return fail("out of memory");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return fail("the package is not a .tar.gz archive: " + archive_error(reader.get()));
  }
  return reader;
}

struct Totals {
  std::uint64_t bytes = 0;    // file contents, each rounded up to whole blocks
  std::uint64_t entries = 0;
};

// Reads the headers only (no data is written), refusing a package over the limits early.
Result<Totals> measure(std::span<const unsigned char> package, const UnpackLimits& limits, std::uint64_t block) {
  auto reader = open_package(package);
  if (!reader) return std::unexpected(reader.error());
  Totals totals;
  std::uint64_t content = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    const int read = archive_read_next_header(reader->get(), &entry);
    if (read == ARCHIVE_EOF) break;
    if (read != ARCHIVE_OK) return fail("the package is damaged: " + archive_error(reader->get()));
    if (++totals.entries > limits.max_entries) {
      return fail("the package holds more than " + std::to_string(limits.max_entries) + " entries");
    }
    const auto size = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
    content += size;
    if (content > limits.max_bytes) {
      return fail("the package unpacks to more than " + std::to_string(limits.max_bytes) + " bytes");
    }
    totals.bytes += (size + block - 1) / block * block;
  }
  return totals;
}

// The package must fit the free space of the file system it is unpacked on, with room to spare.
Result<void> check_room(const fs::path& into, const Totals& totals, const struct statvfs& fs_info) {
  const std::uint64_t block = fs_info.f_frsize != 0 ? fs_info.f_frsize : fs_info.f_bsize;
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(fs_info.f_bavail) * block;
  // Directories and file-system bookkeeping: one block per entry on top of the contents.
  const std::uint64_t need = totals.bytes + totals.entries * block;
  if (need > free_bytes) {
    return fail("not enough free space in " + into.string() + ": the package needs " + std::to_string(need) +
                " bytes, " + std::to_string(free_bytes) + " are free");
  }
  // A file system without a fixed number of inodes reports none.
  if (fs_info.f_files != 0 && totals.entries > fs_info.f_favail) {
    return fail("not enough free inodes in " + into.string() + ": the package holds " +
                std::to_string(totals.entries) + " entries, " + std::to_string(fs_info.f_favail) + " are free");
  }
  return {};
}

// Whether this process may change `dir`'s entries: it may write it, or owns it and can give
// itself the right (a read-only file system stays read-only whoever owns it).
bool may_change(const fs::path& dir) {
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) == 0) return true;
  const int access_error = errno;
  struct stat st {};
  if (access_error == EACCES && ::lstat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid()) return true;
  errno = access_error;
  return false;
}

// Our own read-only folders get their owner's rights back on the way down, so that their
// contents can go.
void open_own_folders(const fs::path& root) {
  auto open = [](const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & S_IRWXU) != S_IRWXU) {
      (void)::chmod(dir.c_str(), (st.st_mode & 07777) | S_IRWXU);
    }
  };
  open(root);
  std::error_code error;
  // Each folder is opened before the iterator enters it; links are not followed.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    open(it->path());
  }
}

Result<void> remove_tree(const fs::path& path) {
  std::error_code error;
  open_own_folders(path);
  fs::remove_all(path, error);
  if (error) return fail("could not remove " + path.string() + ": " + error.message());
  return {};
}

}  // namespace

Result<void> extract_package(std::span<const unsigned char> package, const fs::path& into,
                             const UnpackLimits& limits) {
  struct statvfs fs_info {};
  if (::statvfs(into.c_str(), &fs_info) != 0) {
    return fail("could not read the free space of " + into.string() + ": " + std::strerror(errno));
  }
  auto totals = measure(package, limits, fs_info.f_frsize != 0 ? fs_info.f_frsize : 4096);
  if (!totals) return std::unexpected(totals.error());
  if (auto room = check_room(into, *totals, fs_info); !room) return room;

  auto opened = open_package(package);
  if (!opened) return std::unexpected(opened.error());
  Reader reader = std::move(*opened);
  std::unique_ptr<archive, WriteCloser> writer(archive_write_disk_new());
  if (!writer) return fail("out of memory");
  // Our own checks below come first; these are libarchive's, kept as a second line (entries are
  // written under the absolute staging path, so its absolute-path refusal cannot be used).
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_NO_OVERWRITE);
  // Only a gzip-compressed tar is a package.
  archive_entry* entry = nullptr;
  bool any = false;
  for (;;) {
    const int read = archive_read_next_header(reader.get(), &entry);
    if (read == ARCHIVE_EOF) break;
    if (read != ARCHIVE_OK) return fail("the package is damaged: " + archive_error(reader.get()));
    if (!any && archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) {
      return fail("the package is not gzip-compressed");
    }
    any = true;
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    if (name == "." || name == "./") continue;  // the root itself
    auto relative = safe_relative(name);
    if (!relative) return fail("the package holds an unsafe path: \"" + name + "\"");

    if (archive_entry_hardlink(entry) != nullptr) {  // a second name of a file already written
      auto target = safe_relative(archive_entry_hardlink(entry));
      if (!target) return fail("the package holds a hard link leaving the tree: \"" + name + "\"");
      archive_entry_copy_hardlink(entry, (into / *target).c_str());
    } else {
      switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
        case AE_IFDIR:
          break;
        case AE_IFLNK: {
          const char* target = archive_entry_symlink(entry);
          if (target == nullptr || !link_stays_inside(*relative, target)) {
            return fail("the package holds a link leaving the tree: \"" + name + "\"");
          }
          break;
        }
        default:
          return fail("the package holds an entry that is neither file, directory nor link: \"" + name + "\"");
      }
    }
    archive_entry_copy_pathname(entry, (into / *relative).c_str());
    // Owners are not carried over; set-id bits neither.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);

    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      return fail("could not write \"" + name + "\": " + archive_error(writer.get()));
    }
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int r = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return fail("the package is damaged: " + archive_error(reader.get()));
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
          return fail("could not write \"" + name + "\": " + archive_error(writer.get()));
        }
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return fail("could not write \"" + name + "\": " + archive_error(writer.get()));
    }
  }
  if (!any) return fail("the package is empty");
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return fail("could not finish: " + archive_error(writer.get()));

  // Each link passed the check on its own; together they might still lead out (a link to "."
  // and another through it to ".."), so every link is resolved as the system would.
  std::error_code error;
  const fs::path root = fs::canonical(into, error);
  if (error) return fail("could not read " + into.string() + ": " + error.message());
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (!it->is_symlink(error)) continue;
    const fs::path resolved = fs::weakly_canonical(it->path(), error);
    const auto inside = resolved.lexically_relative(root);
    if (error || inside.empty() || *inside.begin() == "..") {
      return fail("the package holds a link leaving the tree: \"" + it->path().lexically_relative(root).string() + "\"");
    }
  }
  if (error) return fail("could not read " + into.string() + ": " + error.message());
  return {};
}

Result<fs::path> replaceable_tree(const fs::path& install_dir) {
  std::error_code error;
  const fs::path root = fs::weakly_canonical(install_dir, error);
  if (error || root.empty() || root == root.root_path()) {
    return fail("the install directory " + install_dir.string() + " is not usable");
  }
  auto cannot = [](std::string why) {
    return fail("this installation cannot update itself: " + why + "; update it the way it was installed");
  };
  if (!fs::is_regular_file(root / kInstallMarker, error)) {
    return cannot(root.string() + " is not an application tree of its own (no " + std::string(kInstallMarker) + ")");
  }
  auto unwritable = [&](const fs::path& dir, int code) {
    return cannot(dir.string() + " is not writable (" + std::strerror(code) + ")");
  };
  // The new tree is unpacked beside the old one and exchanged with it in the parent...
  if (::faccessat(AT_FDCWD, root.parent_path().c_str(), W_OK, AT_EACCESS) != 0) {
    return unwritable(root.parent_path(), errno);
  }
  // ...and the old tree is removed afterwards: every folder of it must be ours or writable.
  if (!may_change(root)) return unwritable(root, errno);
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    std::error_code kind_error;
    if (it->is_directory(kind_error) && !it->is_symlink(kind_error) && !may_change(it->path())) {
      return unwritable(it->path(), errno);
    }
  }
  if (error) return fail("could not read " + root.string() + ": " + error.message());
  return root;
}

Result<void> clean_staging(const fs::path& install_root) {
  std::lock_guard lock(install_mutex());
  const std::string prefix = staging_prefix(install_root);
  std::error_code error;
  std::string failures;
  for (fs::directory_iterator it(install_root.parent_path(), error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::error_code kind_error;
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6 || it->is_symlink(kind_error) ||
        !it->is_directory(kind_error)) {
      continue;
    }
    if (auto removed = remove_tree(it->path()); !removed) {
      failures += (failures.empty() ? "" : "; ") + removed.error().message;
    }
  }
  if (error) return fail("could not read " + install_root.parent_path().string() + ": " + error.message());
  if (!failures.empty()) return fail(failures);
  return {};
}

Result<Installed> install_package(std::span<const unsigned char> package, const fs::path& install_dir,
                                  const fs::path& executable, const UnpackLimits& limits) {
  auto replaceable = replaceable_tree(install_dir);
  if (!replaceable) return std::unexpected(replaceable.error());
  const fs::path root = *replaceable;
  std::error_code error;
  const fs::path exe = fs::weakly_canonical(executable, error).lexically_relative(root);
  if (error || exe.empty() || *exe.begin() == "..") {
    return fail("the executable " + executable.string() + " is not inside " + root.string());
  }
  // What an interrupted install left goes first, so that it never adds up.
  Installed installed;
  if (auto cleaned = clean_staging(root); !cleaned) installed.leftover = cleaned.error().message;

  std::lock_guard lock(install_mutex());
  // A fresh directory beside the tree, so that the exchange stays on one file system.
  std::string pattern = (root.parent_path() / (staging_prefix(root) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("could not create a directory beside " + root.string() + ": " + std::strerror(errno));
  }
  const fs::path staging = pattern;
  auto abandon = [&](std::string message) -> Result<Installed> {
    (void)remove_tree(staging);
    return fail(std::move(message));
  };
  ::chmod(staging.c_str(), 0755);

  if (auto extracted = extract_package(package, staging, limits); !extracted) return abandon(extracted.error().message);
  if (!fs::is_regular_file(staging / kInstallMarker, error)) {
    return abandon("the package has no " + std::string(kInstallMarker));
  }
  const fs::path new_exe = staging / exe;
  if (!fs::is_regular_file(new_exe, error)) return abandon("the package has no " + exe.string());
  // The restart runs it: a program that cannot run must not replace one that can.
  const auto perms = fs::status(new_exe, error).permissions();
  if (error || (perms & fs::perms::owner_exec) == fs::perms::none || ::access(new_exe.c_str(), X_OK) != 0) {
    return abandon("the package's " + exe.string() + " is not executable");
  }

  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) != 0) {
    return abandon("could not put the new tree in place: " + std::string(std::strerror(errno)));
  }
  // The old tree now sits in the staging place; a later cleanup removes what stays behind.
  if (auto removed = remove_tree(staging); !removed) {
    installed.leftover = (installed.leftover ? *installed.leftover + "; " : std::string()) + removed.error().message;
  }
  return installed;
}

}  // namespace tolvane::shell
