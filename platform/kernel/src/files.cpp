// Kernel files: NT paths (\??\C:\..., \SystemRoot\...) mapped into the test's host folder, with dispositions,
// share-access checks, mode 0600 files and 0700 folders, and positioned synchronous reads and writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "internal.h"
#include "kelo/kernel_secure.h"

using kelo::kernel::Check;
using kelo::kernel::detail::Format;
using kelo::kernel::detail::HandleObject;
using kelo::kernel::detail::Report;
using kelo::kernel::detail::U16;
using kelo::kernel::detail::Upper;

namespace {

// The access one open was granted and the sharing it allows others. Later opens of the same path
// are checked against it.
struct OpenRec {
    bool read, write;
    ULONG share;
};

// Guards gRoot and gOpen. The destructor of FileHandle takes it too, so the last reference to a
// handle must not be dropped while it is held.
std::mutex& gLock = *new std::mutex;
std::string& gRoot = *new std::string;
// Host path to the opens of that path, several at a time. The pointers lead into FileHandle
// objects, which take their entry out when they are destroyed.
std::multimap<std::string, OpenRec*>& gOpen = *new std::multimap<std::string, OpenRec*>;

struct FileHandle : HandleObject {
    // Stays -1 for a directory, which is tracked by its path alone and never opened on the host.
    int fd = -1;
    bool directory = false;
    std::string path;
    OpenRec rec{};
    // Used when a read or write gives no offset of its own. A transfer at an explicit offset moves
    // it as well.
    LONGLONG position = 0;
    const char* Kind() const override { return "file"; }
    ~FileHandle() override
    {
        if (fd >= 0) {
            ::close(fd);
        }
        std::lock_guard<std::mutex> guard(gLock);
        // Looks for this handle's own record among all opens of the path, by address, since other
        // opens may have equal contents. A handle that failed before it was registered finds
        // nothing here.
        for (auto it = gOpen.lower_bound(path); it != gOpen.end() && it->first == path; ++it) {
            if (it->second == &rec) {
                gOpen.erase(it);
                break;
            }
        }
    }
};

// The host path of an NT path, or "" with the status that refuses it.
std::string MapPath(std::u16string_view ntPath, NTSTATUS* status)
{
    *status = STATUS_SUCCESS;
    std::u16string p = kelo::kernel::detail::NormalizeName(ntPath);
    std::u16string rest;
    std::string base;
    const std::u16string upper = Upper(p);
    if (upper.compare(0, 4, u"\\??\\") == 0 && p.size() >= 6 && p[5] == u':' &&
        ((p[4] >= u'A' && p[4] <= u'Z') || (p[4] >= u'a' && p[4] <= u'z'))) {
        // Clearing bit 0x20 turns a lower-case ASCII letter into upper case (0x63 'c' to 0x43
        // 'C'), so both spellings share one folder.
        base = std::string(1, static_cast<char>(p[4] & ~0x20));
        rest = p.substr(6);
    } else if (upper.compare(0, 12, u"\\SYSTEMROOT\\") == 0 || upper == u"\\SYSTEMROOT") {
        base = "SystemRoot";
        // The prefix without its closing separator is 11 characters long, so rest begins with a
        // backslash, or is empty for the bare name, just as after a drive.
        rest = p.substr(11);
    } else {
        *status = STATUS_OBJECT_PATH_NOT_FOUND;
        return {};
    }
    std::string out = base;
    size_t i = 0;
    while (i < rest.size()) {
        // Can only fail on the first pass, for a path such as C:name that has no separator after
        // the drive.
        if (rest[i] != u'\\') {
            *status = STATUS_OBJECT_NAME_INVALID;
            return {};
        }
        const size_t next = rest.find(u'\\', i + 1);
        // For "\Temp\a.txt" the first pass has i = 0 and next = 5 and takes 4 characters, "Temp";
        // the second starts at 5, finds no further separator and takes "a.txt".
        const std::u16string part = rest.substr(i + 1, next == std::u16string::npos ? std::u16string::npos : next - i - 1);
        if (part.empty() && next == std::u16string::npos) {
            break; // trailing separator
        }
        // Refusing ".." and "/" keeps the result below its base folder, as the host would act on
        // both. An embedded NUL would cut the path short in the host calls, and an empty part here
        // means a doubled separator.
        if (part.empty() || part == u"." || part == u".." || part.find_first_of(u"/:*?\"<>|") != std::u16string::npos ||
            part.find(u'\0') != std::u16string::npos) {
            *status = STATUS_OBJECT_NAME_INVALID;
            return {};
        }
        out += "/" + kelo::kernel::ToUtf8(part);
        if (next == std::u16string::npos) {
            break;
        }
        i = next;
    }
    return out;
}

// Generic and specific rights are reduced to one flag, and GENERIC_ALL counts for reading and
// writing alike. An open that asks for neither, such as for attributes only, has both flags false.
bool WantsWrite(ACCESS_MASK a)
{
    return (a & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
}

bool WantsRead(ACCESS_MASK a) { return (a & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0; }

// Needs gLock held. Sharing must agree in both directions: a new writer fails if an existing open
// does not share writing, and a new reader that shares nothing fails against an existing reader,
// even one that shares reading.
bool ShareConflict(const std::string& path, const OpenRec& mine)
{
    for (auto it = gOpen.lower_bound(path); it != gOpen.end() && it->first == path; ++it) {
        const OpenRec& other = *it->second;
        if ((mine.write && !(other.share & FILE_SHARE_WRITE)) || (mine.read && !(other.share & FILE_SHARE_READ)) ||
            (other.write && !(mine.share & FILE_SHARE_WRITE)) || (other.read && !(mine.share & FILE_SHARE_READ))) {
            return true;
        }
    }
    return false;
}

// Null both for a handle that is not live and for a live one of another kind. The returned
// reference keeps the descriptor open during the caller's operation, even if the handle is closed
// meanwhile.
std::shared_ptr<FileHandle> FileOf(HANDLE handle, const char* use)
{
    return std::dynamic_pointer_cast<FileHandle>(kelo::kernel::detail::LookupHandle(handle, use));
}

} // namespace

namespace kelo::kernel {

// An empty folder name unsets the root; ZwCreateFile then finds no path and HostPath returns an
// empty string.
void SetFileRoot(const std::string& hostFolder)
{
    std::lock_guard<std::mutex> guard(gLock);
    gRoot = hostFolder;
    if (!gRoot.empty()) {
        std::string partial;
        // Creates every prefix in turn and runs one step past the end for the last: "/tmp/t" makes
        // "/tmp" at i = 4 and "/tmp/t" at i = 6. Results are ignored because a prefix may exist
        // already.
        for (size_t i = 0; i <= gRoot.size(); i++) {
            if (i == gRoot.size() || gRoot[i] == '/') {
                if (!partial.empty()) {
                    ::mkdir(partial.c_str(), 0700);
                }
            }
            if (i < gRoot.size()) {
                partial.push_back(gRoot[i]);
            }
        }
    }
}

std::string FileRoot()
{
    std::lock_guard<std::mutex> guard(gLock);
    return gRoot;
}

// Only translates: the file need not exist, and nothing is created. A refused path or an unset
// root gives an empty string.
std::string HostPath(std::u16string_view ntPath)
{
    NTSTATUS status;
    const std::string rel = MapPath(ntPath, &status);
    std::lock_guard<std::mutex> guard(gLock);
    return NT_SUCCESS(status) && !gRoot.empty() ? gRoot + "/" + rel : std::string();
}

namespace detail {
void ResetFiles()
{
    std::lock_guard<std::mutex> guard(gLock);
    // Only the setting goes; the files stay on disk. Entries in gOpen are left to the destructors
    // of their handles.
    gRoot.clear();
}
} // namespace detail
} // namespace kelo::kernel

// Maps the NT path below the root, checks the parent folder, applies the disposition, then
// registers the open and returns a handle. Allocation size, file attributes and extended
// attributes are ignored.
NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Report(Check::IrqlRule, Format("ZwCreateFile at IRQL %u", KeGetCurrentIrql()));
    }
    *FileHandle = nullptr;
    IoStatusBlock->Information = 0;
    // Every refusal below goes through this, leaving a null handle and Information 0, both set
    // above.
    auto fail = [IoStatusBlock](NTSTATUS s) {
        IoStatusBlock->Status = s;
        return s;
    };
    // Names relative to an open directory are not supported, so a RootDirectory is refused.
    if (ObjectAttributes == nullptr || ObjectAttributes->ObjectName == nullptr || ObjectAttributes->RootDirectory != nullptr) {
        return fail(STATUS_OBJECT_PATH_SYNTAX_BAD);
    }
    if (!kelo::kernel::detail::ValidFileDescriptor(ObjectAttributes->SecurityDescriptor)) {
        return fail(STATUS_INVALID_PARAMETER);
    }
    NTSTATUS status;
    const std::string rel = MapPath(U16(ObjectAttributes->ObjectName), &status);
    if (!NT_SUCCESS(status)) {
        return fail(status);
    }
    const std::string root = kelo::kernel::FileRoot();
    if (root.empty()) {
        return fail(STATUS_OBJECT_PATH_NOT_FOUND);
    }
    ::mkdir((root + "/" + rel.substr(0, rel.find('/'))).c_str(), 0700); // the drive's folder
    const std::string path = root + "/" + rel;
    // Only the top folder, such as "C", is made on demand. C:\Temp\a.txt is refused until C:\Temp
    // has been created, as a missing parent would be on the platform.
    const std::string parent = path.substr(0, path.rfind('/'));
    struct stat st{};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    struct stat pst{};
    if (::stat(parent.c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode)) {
        return fail(STATUS_OBJECT_PATH_NOT_FOUND);
    }
    // The leading :: is needed because the parameter FileHandle hides the type of the same name.
    auto handle = std::make_shared<::FileHandle>();
    handle->path = path;
    handle->rec = OpenRec{WantsRead(DesiredAccess), WantsWrite(DesiredAccess), ShareAccess};
    ULONG information = FILE_OPENED;
    // A missing directory is made only by FILE_CREATE and FILE_OPEN_IF. For an existing one, every
    // disposition except FILE_CREATE just opens it.
    if (CreateOptions & FILE_DIRECTORY_FILE) {
        if (exists && !S_ISDIR(st.st_mode)) {
            return fail(STATUS_OBJECT_NAME_COLLISION);
        }
        if (!exists) {
            if (CreateDisposition != FILE_CREATE && CreateDisposition != FILE_OPEN_IF) {
                return fail(STATUS_OBJECT_NAME_NOT_FOUND);
            }
            if (::mkdir(path.c_str(), 0700) != 0) {
                return fail(STATUS_ACCESS_DENIED);
            }
            information = FILE_CREATED;
        } else if (CreateDisposition == FILE_CREATE) {
            return fail(STATUS_OBJECT_NAME_COLLISION);
        }
        handle->directory = true;
    } else {
        if (exists && S_ISDIR(st.st_mode)) {
            return fail(STATUS_FILE_IS_A_DIRECTORY);
        }
        // An open for neither reading nor writing still needs a host mode and gets O_RDONLY; the
        // flags in rec keep ZwReadFile refusing it.
        int flags = handle->rec.write ? (handle->rec.read ? O_RDWR : O_WRONLY) : O_RDONLY;
        switch (CreateDisposition) {
        case FILE_OPEN:
            if (!exists) {
                return fail(STATUS_OBJECT_NAME_NOT_FOUND);
            }
            break;
        case FILE_CREATE:
            if (exists) {
                return fail(STATUS_OBJECT_NAME_COLLISION);
            }
            // The file may have appeared since the stat above. O_EXCL makes the host decide, and
            // its EEXIST becomes the same collision status below.
            flags |= O_CREAT | O_EXCL;
            information = FILE_CREATED;
            break;
        case FILE_OPEN_IF:
            flags |= O_CREAT;
            information = exists ? FILE_OPENED : FILE_CREATED;
            break;
        case FILE_OVERWRITE:
            if (!exists) {
                return fail(STATUS_OBJECT_NAME_NOT_FOUND);
            }
            flags |= O_TRUNC;
            information = FILE_OVERWRITTEN;
            break;
        // Both empty an existing file in place. They differ in the result reported and in that
        // superseding also renews the mode and the recorded security descriptor.
        case FILE_OVERWRITE_IF:
        case FILE_SUPERSEDE:
            flags |= O_CREAT | O_TRUNC;
            information = exists ? (CreateDisposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN) : FILE_CREATED;
            break;
        default:
            return fail(STATUS_INVALID_PARAMETER);
        }
        {
            // Checked before the open, because O_TRUNC would already have emptied a file that
            // others have open. The inner block matters on failure: the guard is gone before the
            // handle's destructor takes the same lock.
            std::lock_guard<std::mutex> guard(gLock);
            if (ShareConflict(path, handle->rec)) {
                return fail(STATUS_SHARING_VIOLATION);
            }
        }
        // POSIX leaves O_TRUNC without write access unspecified, so the descriptor is opened for
        // both. rec.write stays false, and ZwWriteFile still refuses the handle.
        if ((flags & O_TRUNC) && !handle->rec.write) {
            flags = (flags & ~O_ACCMODE) | O_RDWR;
        }
        handle->fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
        if (handle->fd < 0) {
            return fail(errno == EEXIST ? STATUS_OBJECT_NAME_COLLISION : STATUS_ACCESS_DENIED);
        }
        // The mode given to open applies only to a new file and is reduced by the umask, so it is
        // set explicitly here, also for a superseded file. An overwritten file keeps its mode and
        // descriptor.
        if (information == FILE_CREATED || information == FILE_SUPERSEDED) {
            ::fchmod(handle->fd, 0600);
            kelo::kernel::detail::RecordFileSddl(path, ObjectAttributes->SecurityDescriptor);
        }
    }
    {
        std::lock_guard<std::mutex> guard(gLock);
        // The address stays valid because rec lives inside the shared handle object, whose
        // destructor removes this entry.
        gOpen.emplace(path, &handle->rec);
    }
    *FileHandle = kelo::kernel::detail::InsertHandle(handle);
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = information;
    return STATUS_SUCCESS;
}

NTSTATUS ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                    PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions)
{
    return ZwCreateFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, nullptr, 0, ShareAccess, FILE_OPEN,
                        OpenOptions, nullptr, 0);
}

// Completes before it returns; Event, ApcRoutine, ApcContext and Key are not used. An invalid
// handle leaves IoStatusBlock untouched.
NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Report(Check::IrqlRule, Format("ZwWriteFile at IRQL %u", KeGetCurrentIrql()));
    }
    auto file = FileOf(FileHandle, "ZwWriteFile");
    if (!file) {
        return STATUS_INVALID_HANDLE;
    }
    if (file->directory || !file->rec.write) {
        IoStatusBlock->Status = STATUS_ACCESS_DENIED;
        IoStatusBlock->Information = 0;
        return STATUS_ACCESS_DENIED;
    }
    LONGLONG offset = file->position;
    if (ByteOffset != nullptr) {
        // A HighPart of -1 marks the special offsets: LowPart then selects the end of the file or
        // the handle's own position. Any other value is a plain byte offset.
        if (ByteOffset->HighPart == -1 && ByteOffset->LowPart == FILE_WRITE_TO_END_OF_FILE) {
            struct stat st{};
            ::fstat(file->fd, &st);
            offset = st.st_size;
        } else if (!(ByteOffset->HighPart == -1 && ByteOffset->LowPart == FILE_USE_FILE_POINTER_POSITION)) {
            offset = ByteOffset->QuadPart;
        }
    }
    const ssize_t written = ::pwrite(file->fd, Buffer, Length, offset);
    if (written < 0) {
        IoStatusBlock->Status = STATUS_UNEXPECTED_IO_ERROR;
        IoStatusBlock->Information = 0;
        return STATUS_UNEXPECTED_IO_ERROR;
    }
    // pwrite does not move the host's file offset, so the position is kept here. Appending 20
    // bytes to a 100-byte file writes at 100 and leaves it at 120.
    file->position = offset + written;
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = static_cast<ULONG_PTR>(written);
    return STATUS_SUCCESS;
}

NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key)
{
    auto file = FileOf(FileHandle, "ZwReadFile");
    if (!file) {
        return STATUS_INVALID_HANDLE;
    }
    if (file->directory || !file->rec.read) {
        IoStatusBlock->Status = STATUS_ACCESS_DENIED;
        return STATUS_ACCESS_DENIED;
    }
    LONGLONG offset = file->position;
    if (ByteOffset != nullptr && !(ByteOffset->HighPart == -1 && ByteOffset->LowPart == FILE_USE_FILE_POINTER_POSITION)) {
        offset = ByteOffset->QuadPart;
    }
    const ssize_t got = ::pread(file->fd, Buffer, Length, offset);
    if (got < 0) {
        IoStatusBlock->Status = STATUS_UNEXPECTED_IO_ERROR;
        return STATUS_UNEXPECTED_IO_ERROR;
    }
    IoStatusBlock->Information = static_cast<ULONG_PTR>(got);
    // Reading 50 bytes at 90 of a 100-byte file succeeds with 10 and moves to 100; the next read
    // gets nothing and reports the end of the file. A read of length 0 succeeds anywhere.
    if (got == 0 && Length != 0) {
        IoStatusBlock->Status = STATUS_END_OF_FILE;
        return STATUS_END_OF_FILE;
    }
    file->position = offset + got;
    IoStatusBlock->Status = STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

NTSTATUS ZwFlushBuffersFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock)
{
    auto file = FileOf(FileHandle, "ZwFlushBuffersFile");
    if (!file) {
        return STATUS_INVALID_HANDLE;
    }
    // A directory handle has no descriptor, so there is nothing to flush and the call simply
    // succeeds.
    if (file->fd >= 0) {
        ::fsync(file->fd);
    }
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = 0;
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation, ULONG Length,
                                FILE_INFORMATION_CLASS FileInformationClass)
{
    auto file = FileOf(FileHandle, "ZwQueryInformationFile");
    if (!file) {
        return STATUS_INVALID_HANDLE;
    }
    if (FileInformationClass == FileStandardInformation && Length >= sizeof(FILE_STANDARD_INFORMATION)) {
        // Zeroed first, so a directory, which has no descriptor to ask, reports both sizes as 0.
        struct stat st{};
        if (file->fd >= 0) {
            ::fstat(file->fd, &st);
        }
        auto* info = static_cast<PFILE_STANDARD_INFORMATION>(FileInformation);
        std::memset(info, 0, sizeof(*info));
        info->EndOfFile.QuadPart = st.st_size;
        // The allocation size is simply the file's length, not rounded up to clusters.
        info->AllocationSize.QuadPart = st.st_size;
        info->NumberOfLinks = 1;
        info->Directory = file->directory;
        IoStatusBlock->Status = STATUS_SUCCESS;
        IoStatusBlock->Information = sizeof(*info);
        return STATUS_SUCCESS;
    }
    if (FileInformationClass == FilePositionInformation && Length >= sizeof(FILE_POSITION_INFORMATION)) {
        static_cast<PFILE_POSITION_INFORMATION>(FileInformation)->CurrentByteOffset.QuadPart = file->position;
        IoStatusBlock->Status = STATUS_SUCCESS;
        IoStatusBlock->Information = sizeof(FILE_POSITION_INFORMATION);
        return STATUS_SUCCESS;
    }
    return Length == 0 ? STATUS_INFO_LENGTH_MISMATCH : STATUS_INVALID_INFO_CLASS;
}
