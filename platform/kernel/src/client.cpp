// The test-side client: opens a device through the namespace and sends create, cleanup, close, read, write,
// flush and device-control requests the way a user-mode caller's requests arrive.
#include "kelo/kernel_client.h"

#include "kelo/kernel_named.h"
#include "request.h"

using kelo::kernel::detail::NewRequest;
using kelo::kernel::detail::RequestImpl;
using kelo::kernel::detail::RequestState;

namespace kelo::kernel {

namespace {

struct FileBox {
    FILE_OBJECT file{};
    std::u16string name;
    IO_SECURITY_CONTEXT security{};
};

// Applied to each wait separately. Close can use it three times, for the cleanup request, for the
// requests in flight and for the close request, so a driver that completes nothing holds Close for
// about 60 seconds.
constexpr auto kLimit = std::chrono::seconds(20);

// Requests of one file still in flight: the close request waits for them, as the platform's I/O manager sends
// close only once cleanup has run and the driver has completed or cancelled every request of the file.
struct InFlight {
    std::mutex lock;
    std::condition_variable cv;
    // Guarded by lock. FileRequest raises it before a request is sent and the request's onDone
    // lowers it, so it also covers a request that completes inside the send call.
    int count = 0;
};

} // namespace

// What one open file owns. Open fills it after the create request succeeded; named, top and file
// each carry a reference that Close drops.
struct DeviceFile::State {
    // The device the path resolved to, on which the open count is kept. Requests go to top
    // instead, the highest device of the stack at the time of the open; a filter attached later
    // does not see this file's requests.
    PDEVICE_OBJECT named = nullptr;
    PDEVICE_OBJECT top = nullptr;
    PFILE_OBJECT file = nullptr;
    OpenOptions options;
    // Cleanup and Close set their flag before they send, so a second call returns STATUS_SUCCESS
    // without sending the request again.
    bool cleaned = false;
    bool closed = false;
    bool cancelNext = false;   // IoCancelIrp of the next request before it is sent
    // Shared with the onDone callback of every counted request. A request that completes after
    // Close gave up waiting, when this State may be gone, still finds a live counter.
    std::shared_ptr<InFlight> inFlight = std::make_shared<InFlight>();
};

DeviceFile::DeviceFile(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Destroying a file that is still open sends cleanup and close from here, so the destructor can
// block for as long as Close can.
DeviceFile::~DeviceFile()
{
    if (!state_->closed) {
        Close();
    }
}

PFILE_OBJECT DeviceFile::FileObject() const { return state_->file; }
PDEVICE_OBJECT DeviceFile::TargetDevice() const { return state_->top; }
bool DeviceFile::IsOpen() const { return !state_->closed; }

// Builds a request for the file without sending it. Read, write, control and flush pass inFlight
// and are counted; create, cleanup and close pass none, because Close must not wait for requests
// that belong to the open and close sequence itself.
static std::shared_ptr<RequestImpl> FileRequest(PDEVICE_OBJECT top, PFILE_OBJECT file, UCHAR major, bool check, ULONG out,
                                                const std::shared_ptr<InFlight>& inFlight = nullptr)
{
    auto request = NewRequest(top, major, check, out);
    if (inFlight != nullptr) {
        {
            std::lock_guard<std::mutex> guard(inFlight->lock);
            inFlight->count++;
        }
        // The lambda holds its own shared_ptr copy, and notifies under the lock so that Close,
        // which waits on the same mutex, sees the new count when it wakes.
        request->State()->onDone = [inFlight] {
            std::lock_guard<std::mutex> guard(inFlight->lock);
            inFlight->count--;
            inFlight->cv.notify_all();
        };
    }
    PIRP irp = request->State()->irp;
    // The next stack location is the one the first driver will see as its current one, since the
    // request has not been sent yet. The callers fill their parameters in the same place.
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    irp->Tail.Overlay.OriginalFileObject = file;
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    return request;
}

// A device-control code's access bits name what the handle must have been granted: FILE_READ_ACCESS the right to
// read data, FILE_WRITE_ACCESS the right to write it.
static bool GrantsControlAccess(ACCESS_MASK granted, ULONG code)
{
    // Bits 14 and 15 of a control code hold the access. For 0x226004 the shift and mask give 1,
    // FILE_READ_ACCESS, so only read is needed; a result of 0 needs neither right and passes with
    // whatever access the file was opened with.
    const ULONG required = (code >> 14) & 3;
    // The test uses the access mask asked for at the open. GENERIC_ALL and MAXIMUM_ALLOWED count
    // as both read and write.
    const bool read = (granted & (GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED | FILE_READ_DATA)) != 0;
    const bool write = (granted & (GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED | FILE_WRITE_DATA)) != 0;
    return (!(required & FILE_READ_ACCESS) || read) && (!(required & FILE_WRITE_ACCESS) || write);
}

// A file's request goes down; one the program cancelled meanwhile (CancelIo from another thread, the thread's
// exit) arrives with Cancel set and no cancel routine.
static void SendFileRequest(DeviceFile::State& file, const std::shared_ptr<RequestImpl>& request)
{
    // The flag works once: it is cleared here, and the cancelled request is still delivered, so
    // the driver has to notice Cancel itself.
    if (file.cancelNext) {
        file.cancelNext = false;
        IoCancelIrp(request->State()->irp);
    }
    detail::SendNow(file.top, request);
}

// Applies to the next read, write, flush or control request that is really sent. A control code
// refused for lack of access leaves the flag set, and cleanup and close do not look at it.
void DeviceFile::CancelNextBeforeDelivery() { state_->cancelNext = true; }

// STATUS_IO_TIMEOUT here means that the wait ended, not that the request did. The driver may still
// hold the IRP, so whatever the IRP points to has to stay alive.
static NTSTATUS SendAndWait(PDEVICE_OBJECT top, const std::shared_ptr<RequestImpl>& request, std::chrono::milliseconds limit)
{
    detail::SendNow(top, request);
    if (!request->Wait(limit)) {
        return STATUS_IO_TIMEOUT;
    }
    return request->Status();
}

// Resolves the path, builds the file object, sends the create request to the top of the stack and
// hands out a DeviceFile only if the driver accepts. Resetting *file first closes a file it still
// held, which lets the same variable reopen an exclusive device, and leaves it null on every
// failure.
NTSTATUS DeviceFile::Open(std::u16string_view path, std::unique_ptr<DeviceFile>* file, const OpenOptions& options)
{
    file->reset();
    detail::OpenCheck check;
    // On success check.named and check.top each carry a reference. Every later path has to release
    // both or pass them to State.
    NTSTATUS status = detail::CheckOpen(path, options.caller, &check, options.restricted);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* box = new FileBox;
    box->name = check.remainder;
    PFILE_OBJECT fo = &box->file;
    fo->Type = IO_TYPE_FILE;
    fo->Size = sizeof(FILE_OBJECT);
    fo->DeviceObject = check.named;
    // Points into box->name, which must not change from here on. The remainder keeps its leading
    // backslash: opening \Device\X\sub gives the file name \sub, with a Length of 8 bytes. Opening
    // the device itself gives a null buffer and length 0.
    fo->FileName.Buffer = box->name.empty() ? nullptr : reinterpret_cast<PWCH>(&box->name[0]);
    fo->FileName.Length = static_cast<USHORT>(box->name.size() * sizeof(WCHAR));
    fo->FileName.MaximumLength = fo->FileName.Length;
    fo->ReadAccess = (options.access & (GENERIC_READ | FILE_READ_DATA)) != 0;
    fo->WriteAccess = (options.access & (GENERIC_WRITE | FILE_WRITE_DATA)) != 0;
    fo->SharedRead = (options.shareAccess & FILE_SHARE_READ) != 0;
    fo->SharedWrite = (options.shareAccess & FILE_SHARE_WRITE) != 0;
    box->security.DesiredAccess = options.access;
    box->security.FullCreateOptions = options.createOptions;
    detail::RegisterObject(fo, detail::ObjKind::File, [box] {
        detail::NoteFileProcess(&box->file, 0);
        delete box;
    });
    detail::NoteFileProcess(fo, options.process);

    auto request = FileRequest(check.top, fo, IRP_MJ_CREATE, false, 0);
    PIRP irp = request->State()->irp;
    irp->Flags = IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->Parameters.Create.SecurityContext = &box->security;
    // The create disposition sits in the top byte and the options in the lower 24 bits: FILE_OPEN,
    // which is 1, with options 0x40 gives 0x01000040.
    stack->Parameters.Create.Options = (static_cast<ULONG>(FILE_OPEN) << 24) | options.createOptions;
    stack->Parameters.Create.ShareAccess = static_cast<USHORT>(options.shareAccess);
    status = SendAndWait(check.top, request, kLimit);
    if (!NT_SUCCESS(status)) {
        // After a timeout the create request may still be with the driver and points at the file
        // object and its security context, so the file's reference is kept. With any other failure
        // the request is finished and the file can go.
        if (status != STATUS_IO_TIMEOUT) {
            ObDereferenceObject(fo);
        }
        ObDereferenceObject(check.top);
        ObDereferenceObject(check.named);
        return status;
    }
    // Counted only after the driver accepted the create, so a refused open does not keep an
    // exclusive device busy. Close takes the count back.
    detail::NoteOpen(check.named, +1);
    auto state = std::make_unique<State>();
    state->named = check.named;
    state->top = check.top;
    state->file = fo;
    state->options = options;
    file->reset(new DeviceFile(std::move(state)));
    return status;
}

// The flags of the top device decide how data travels: a system buffer for DO_BUFFERED_IO, an MDL
// over the user buffer for DO_DIRECT_IO, or the plain user pointer. The collect callback later
// copies the transferred bytes into output.
RequestPtr DeviceFile::ReadAsync(ULONG length, LONGLONG offset)
{
    auto request = FileRequest(state_->top, state_->file, IRP_MJ_READ, true, length, state_->inFlight);
    RequestState& st = *request->State();
    PIRP irp = st.irp;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->Parameters.Read.Length = length;
    stack->Parameters.Read.ByteOffset.QuadPart = offset;
    const ULONG flags = state_->top->Flags;
    if (flags & DO_BUFFERED_IO) {
        irp->AssociatedIrp.SystemBuffer = st.SetSystemBuffer({}, length);
        st.collect = [length](PIRP done, RequestState& s) {
            if (!NT_ERROR(done->IoStatus.Status)) {
                // Information comes from the driver and is capped at the length asked for: 64
                // reported for a 16-byte read yields 16 bytes. NT_ERROR lets warnings through, so
                // a STATUS_BUFFER_OVERFLOW still returns its data.
                const size_t n = std::min<ULONG_PTR>(done->IoStatus.Information, length);
                s.output.assign(s.system.begin(), s.system.begin() + static_cast<long>(n));
            }
        };
    } else {
        // Sized before the MDL or UserBuffer takes its address; a later resize could move the
        // storage under them.
        st.user.resize(length);
        if (flags & DO_DIRECT_IO) {
            // A read of zero bytes gets no MDL, so MdlAddress stays null for it.
            if (length != 0) {
                st.mdl = detail::AllocateMdlInternal(st.user.data(), length);
                irp->MdlAddress = st.mdl;
            }
        } else {
            irp->UserBuffer = length ? st.user.data() : nullptr;
        }
        // The caller's own buffer holds what was transferred, whatever the status (a cancelled direct read
        // reports its bytes); without direct I/O nothing comes back on an error.
        st.collect = [length, direct = (flags & DO_DIRECT_IO) != 0](PIRP done, RequestState& s) {
            if (direct || !NT_ERROR(done->IoStatus.Status)) {
                const size_t n = std::min<ULONG_PTR>(done->IoStatus.Information, length);
                s.output.assign(s.user.begin(), s.user.begin() + static_cast<long>(n));
            }
        };
    }
    irp->Flags = IRP_READ_OPERATION;
    SendFileRequest(*state_, request);
    return request;
}

// The data is taken by value and moved into the request, so the bytes live as long as the request
// and the caller's vector may go at once. There is no collect callback, since a write returns just
// its status and Information.
RequestPtr DeviceFile::WriteAsync(std::vector<uint8_t> data, LONGLONG offset)
{
    const auto length = static_cast<ULONG>(data.size());
    auto request = FileRequest(state_->top, state_->file, IRP_MJ_WRITE, false, 0, state_->inFlight);
    RequestState& st = *request->State();
    PIRP irp = st.irp;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->Parameters.Write.Length = length;
    stack->Parameters.Write.ByteOffset.QuadPart = offset;
    const ULONG flags = state_->top->Flags;
    if (flags & DO_BUFFERED_IO) {
        irp->AssociatedIrp.SystemBuffer = st.SetSystemBuffer(std::move(data), length);
    } else {
        st.user = std::move(data);
        if (flags & DO_DIRECT_IO) {
            if (length != 0) {
                st.mdl = detail::AllocateMdlInternal(st.user.data(), length);
                irp->MdlAddress = st.mdl;
            }
        } else {
            irp->UserBuffer = length ? st.user.data() : nullptr;
        }
    }
    irp->Flags = IRP_WRITE_OPERATION;
    SendFileRequest(*state_, request);
    return request;
}

// The low two bits of the code choose the transfer. Buffered codes share one system buffer, direct
// codes pass the input in a system buffer and the output through an MDL, and METHOD_NEITHER hands
// over both raw pointers.
RequestPtr DeviceFile::IoctlAsync(ULONG code, std::vector<uint8_t> input, ULONG outputLength, bool internal)
{
    const ULONG method = METHOD_FROM_CTL_CODE(code);
    const auto inputLength = static_cast<ULONG>(input.size());
    auto request = FileRequest(state_->top, state_->file,
                               internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL, method != METHOD_NEITHER,
                               outputLength, state_->inFlight);
    RequestState& st = *request->State();
    PIRP irp = st.irp;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    stack->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    stack->Parameters.DeviceIoControl.IoControlCode = code;
    if (method == METHOD_BUFFERED) {
        // Input and output share this buffer, so it has the larger of the two sizes: 8 bytes in
        // and 32 out make 32. A driver that writes output overwrites the input it has not read
        // yet.
        irp->AssociatedIrp.SystemBuffer = st.SetSystemBuffer(std::move(input), std::max(inputLength, outputLength));
        st.collect = [outputLength](PIRP done, RequestState& s) {
            if (!NT_ERROR(done->IoStatus.Status)) {
                const size_t n = std::min<ULONG_PTR>(done->IoStatus.Information, outputLength);
                s.output.assign(s.system.begin(), s.system.begin() + static_cast<long>(n));
            }
        };
    } else {
        if (method == METHOD_NEITHER) {
            st.input = std::move(input);
            stack->Parameters.DeviceIoControl.Type3InputBuffer = st.input.empty() ? nullptr : st.input.data();
        } else {
            irp->AssociatedIrp.SystemBuffer = st.SetSystemBuffer(std::move(input), inputLength);
        }
        st.user.resize(outputLength);
        if (method == METHOD_NEITHER) {
            irp->UserBuffer = outputLength ? st.user.data() : nullptr;
        } else if (outputLength != 0) {
            st.mdl = detail::AllocateMdlInternal(st.user.data(), outputLength);
            irp->MdlAddress = st.mdl;
        }
        st.collect = [outputLength](PIRP done, RequestState& s) {
            if (!NT_ERROR(done->IoStatus.Status)) {
                const size_t n = std::min<ULONG_PTR>(done->IoStatus.Information, outputLength);
                s.output.assign(s.user.begin(), s.user.begin() + static_cast<long>(n));
            }
        };
    }
    // Internal requests come from other drivers on the platform, so they skip the access check.
    // The refused request is already counted in flight, so it is completed like any other instead
    // of being dropped; otherwise Close would wait for it.
    if (!internal && !GrantsControlAccess(state_->options.access, code)) {
        // The I/O manager refuses the code before any driver sees it.
        irp->IoStatus.Status = STATUS_ACCESS_DENIED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return request;
    }
    SendFileRequest(*state_, request);
    return request;
}

RequestPtr DeviceFile::FlushAsync()
{
    auto request = FileRequest(state_->top, state_->file, IRP_MJ_FLUSH_BUFFERS, false, 0, state_->inFlight);
    SendFileRequest(*state_, request);
    return request;
}

// The limit ends the wait only. After STATUS_IO_TIMEOUT *data is untouched, and the request stays
// in flight until the driver finishes it or Close runs into its own limit.
NTSTATUS DeviceFile::Read(std::vector<uint8_t>* data, ULONG length, std::chrono::milliseconds limit)
{
    RequestPtr request = ReadAsync(length);
    if (!request->Wait(limit)) {
        return STATUS_IO_TIMEOUT;
    }
    if (data != nullptr) {
        // The request is this call's alone: its output is moved, not copied.
        *data = static_cast<detail::RequestImpl&>(*request).TakeOutput();
    }
    return request->Status();
}

NTSTATUS DeviceFile::Write(const std::vector<uint8_t>& data, ULONG_PTR* written, std::chrono::milliseconds limit)
{
    // WriteAsync takes its vector by value, so this passes a copy and the caller's data stays
    // intact.
    RequestPtr request = WriteAsync(data);
    if (!request->Wait(limit)) {
        return STATUS_IO_TIMEOUT;
    }
    if (written != nullptr) {
        *written = request->Information();
    }
    return request->Status();
}

NTSTATUS DeviceFile::Ioctl(ULONG code, const std::vector<uint8_t>& input, ULONG outputLength, std::vector<uint8_t>* output,
                           std::chrono::milliseconds limit)
{
    RequestPtr request = IoctlAsync(code, input, outputLength);
    if (!request->Wait(limit)) {
        return STATUS_IO_TIMEOUT;
    }
    if (output != nullptr) {
        *output = request->Output();
    }
    return request->Status();
}

NTSTATUS DeviceFile::Cleanup()
{
    if (state_->cleaned || state_->closed) {
        return STATUS_SUCCESS;
    }
    state_->cleaned = true;
    auto request = FileRequest(state_->top, state_->file, IRP_MJ_CLEANUP, false, 0);
    return SendAndWait(state_->top, request, kLimit);
}

// The order matters: cleanup first, which tells the driver to cancel what it holds, then the wait
// for the counted requests, then the close request, and last the references. The returned status
// is that of the close request; the one from cleanup is dropped.
NTSTATUS DeviceFile::Close()
{
    if (state_->closed) {
        return STATUS_SUCCESS;
    }
    Cleanup();
    state_->closed = true;
    {
        detail::HostWaitScope waiting;
        std::unique_lock<std::mutex> lock(state_->inFlight->lock);
        // wait_for releases the mutex while it sleeps, so onDone can lower the count. If requests
        // are still left at the limit, this reports them and the close request is sent all the
        // same.
        if (!state_->inFlight->cv.wait_for(lock, kLimit, [&] { return state_->inFlight->count == 0; })) {
            const int left = state_->inFlight->count;
            lock.unlock();
            detail::Report(Check::FileRequestsAtClose,
                           detail::Format("file %p of device %p: %d request(s) still pending after its cleanup; the "
                                          "close waits for them (the driver must complete or cancel them)",
                                          (void*)state_->file, (void*)state_->top, left),
                           0, state_->file);
        }
    }
    auto request = FileRequest(state_->top, state_->file, IRP_MJ_CLOSE, false, 0);
    const NTSTATUS status = SendAndWait(state_->top, request, kLimit);
    // The count falls only after the close request, so an exclusive device cannot be opened again
    // while its driver is still closing this file.
    detail::NoteOpen(state_->named, -1);
    ObDereferenceObject(state_->top);
    ObDereferenceObject(state_->named);
    ObDereferenceObject(state_->file);
    return status;
}

} // namespace kelo::kernel
